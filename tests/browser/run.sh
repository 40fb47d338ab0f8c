#!/bin/sh
# Runs the pairing page's browser tests in a network namespace of their own:
# the page server takes its fixed port there, and nothing the browser asks
# for can leave the machine.
#   run.sh PAGE_HOST_EXE OUT_DIR
set -eu
here=$(cd "$(dirname "$0")" && pwd)
export PAGE_HOST="$1" BROWSER_TEST_OUT="$2"
export CHROMIUM="${CHROMIUM:-/usr/bin/chromium}"
export PATH="$PATH:/usr/sbin:/sbin"

if ! command -v node >/dev/null 2>&1 || [ ! -x "$CHROMIUM" ]; then
  echo "browser_test: node or chromium is not installed; skipped" >&2
  exit 77
fi
if [ ! -f "$here/node_modules/playwright-core/package.json" ]; then
  echo "browser_test: $here/node_modules is missing; run 'npm ci' there (./dev does)" >&2
  exit 1
fi

if [ "$(id -u)" -eq 0 ]; then
  set -- unshare --net
else
  set -- unshare --net --map-root-user
fi
exec "$@" sh -c 'ip link set lo up && exec node --test --test-reporter=tap "$1"' sh "$here/page.test.mjs"
