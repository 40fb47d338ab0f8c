# Helpers shared by the benchmark scripts (sourced, not run).
# BUILD must name the build folder before this file is sourced.

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
: "${BUILD:?BUILD must name the build folder}"
BIN=$BUILD/bench

# Re-runs the calling script in a network namespace of its own (loopback up),
# so that fixed ports never collide and no traffic leaves the machine.
in_own_netns() {
  if [[ ${BENCH_NETNS:-} != $$ ]]; then
    exec unshare -n -- env BENCH_NETNS_PENDING=1 "$0" "$@"
  fi
}
if [[ ${BENCH_NETNS_PENDING:-} == 1 ]]; then
  unset BENCH_NETNS_PENDING
  export BENCH_NETNS=$$
  ip link set lo up
fi

# Every background process a script starts is ended, by its pid, on exit;
# only those still running as this shell's jobs, so that no pid that has
# meanwhile gone to another process is ever signalled.
BENCH_PIDS=()
bench_cleanup() {
  local p running
  running=" $(jobs -pr | tr '\n' ' ') "
  for p in "${BENCH_PIDS[@]}"; do
    [[ $running == *" $p "* ]] && kill "$p" 2>/dev/null || true
  done
  for p in "${BENCH_PIDS[@]}"; do
    [[ $running == *" $p "* ]] && wait "$p" 2>/dev/null || true
  done
  [[ -n ${BENCH_TMP:-} && -d $BENCH_TMP ]] && rm -rf "$BENCH_TMP"
  return 0
}
trap bench_cleanup EXIT

bench_tmp() {
  BENCH_TMP=$(mktemp -d /tmp/halvora-bench.XXXXXX)
}

# Starts a program in the background with its standard output in out; waits
# (up to 60 s) for its line "ready". The pid is in BG_PID.
start_ready() {
  local out=$1
  shift
  "$@" >"$out" 2>"$out.err" &
  BG_PID=$!
  BENCH_PIDS+=("$BG_PID")
  local i
  for ((i = 0; i < 600; i++)); do
    grep -qx ready "$out" 2>/dev/null && return 0
    kill -0 "$BG_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "bench: $1 did not get ready:" >&2
  cat "$out" "$out.err" >&2
  return 1
}

# The value of key in a file of key=value lines.
kv() { sed -n "s/^$2=//p" "$1" | head -n1; }

# The median of the numbers given as arguments.
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else printf "%.6g\n", (a[NR/2]+a[NR/2+1])/2}'; }

# a / b with the given number of decimals.
ratio() { awk -v a="$1" -v b="$2" -v d="${3:-2}" 'BEGIN { if (b == 0) print "n/a"; else printf "%.*f\n", d, a / b }'; }

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.4f\n", b - a }'; }

# Release file names for this machine.
bench_arch() {
  case $(uname -m) in
    x86_64) echo amd64 ;;
    aarch64) echo arm64 ;;
    *) uname -m ;;
  esac
}

# Publishes version $3 of the agent file $2 into release folder $1 (channel
# stable), served at URL $4, signed with the build's dev key.
publish_agent() {
  local root=$1 file=$2 version=$3 url=$4
  local dir=$root/stable/$version
  mkdir -p "$dir"
  cp "$file" "$dir/halvora-agent"
  rm -f "$root/stable/manifest.json" "$root/stable/manifest.json.sig"
  "$BUILD/tools/release/halvora-release" add -key "$BUILD/dev-keys/release.key" -manifest "$root/stable/manifest.json" \
    -os linux -arch "$(bench_arch)" -url "$url/stable/$version/halvora-agent" -releases "$url" -name halvora-agent \
    -channel stable -version "$version" "$dir/halvora-agent" >/dev/null
  "$BUILD/tools/release/halvora-release" sign -key "$BUILD/dev-keys/release.key" "$root/stable/manifest.json" >/dev/null
}

# One line naming the machine, for the results.
machine_line() {
  local cpu
  cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)
  echo "$(nproc) cores, ${cpu:-unknown CPU}, kernel $(uname -r), $(date -u '+%Y-%m-%d %H:%M UTC')"
}
