// halvora-release: the signing side of releases. Makes release keys, adds
// signed files to a channel's manifest.json and signs the manifest.
//
// Exit status: 0 done, 1 failed (the reason on standard error), 2 bad usage.
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"
#include "halvora/settings.h"
#include "shared/netutil/netutil.h"
#include "shared/release/release.h"
#include "tools/release/signer.h"

namespace releasetool {
namespace {

constexpr std::string_view kUsage =
    R"(usage: halvora-release <command> [options] [arguments]

commands:
  keygen <private-key-file>
      make an Ed25519 release key; writes the private key (PKCS#8 PEM, mode
      0600; an existing file is never replaced) and prints the public key text
  pub <private-key-file>
      print the public key text ("halvora-ed25519:...") of a private key
  add -key <private-key-file> -manifest <manifest.json> -os <os> -arch <arch>
      -url <url> [-releases <url>] [-product <product>] [-name <name>]
      [-channel <channel>] [-version <version>] [-published-at <RFC 3339 time>]
      <file>
      hash and sign <file> and add its entry to the manifest, replacing the
      entry that launchers on that os and arch would pick. A missing manifest
      is created (then -version is required; -channel defaults to "stable").
      A -version other than the manifest's starts a new file list, published
      now unless -published-at says otherwise: add every platform's file
      again. Sign the manifest again afterwards.
      The file is checked as launchers will check it: its name (the agent is
      halvora-agent, or halvora-agent.exe for windows; a -product file starts
      with that product's prefix, such as tailscale-setup- for tailscale),
      its -url under the release host (-releases, as launchers are given it;
      default %RELEASES%), and its size (1 byte to 200 MiB).
  sign -key <private-key-file> [-keyid <id>] <manifest.json>
      check the manifest and write its signature file <manifest.json>.sig
      (-keyid defaults to a digest of the public key)

Options take one or two dashes, as -name value or -name=value.
)";

// Manifests are small; anything larger than this is not one.
constexpr size_t kMaxManifest = 16u << 20;

// The sizes of file that launchers download.
constexpr int64_t kMinFileSize = 1;
constexpr int64_t kMaxFileSize = int64_t{200} << 20;

// Launchers pick the agent from a channel's manifest by this name prefix
// and store it under the one name of their os.
constexpr std::string_view kAgentPrefix = "halvora-agent";

// The other products whose files launchers fetch, each from a manifest of
// its own on channel "stable", by the name prefix they ask for.
const std::map<std::string_view, std::string_view> kProducts = {{"tailscale", "tailscale-setup-"}};

struct Args {
  std::map<std::string, std::string> opts;
  std::vector<std::string> rest;
  bool help = false;

  std::optional<std::string> get(const std::string& name) const {
    auto it = opts.find(name);
    if (it == opts.end()) return std::nullopt;
    return it->second;
  }
};

void Print(FILE* f, std::string_view text) { std::fwrite(text.data(), 1, text.size(), f); }

int Failed(const base::Error& err) {
  Print(stderr, "halvora-release: " + err.message() + "\n");
  return 1;
}

// The usage text with the build's release host filled in.
std::string Usage() {
  std::string u(kUsage);
  const std::string_view mark = "%RELEASES%";
  u.replace(u.find(mark), mark.size(), halvora::settings::kReleasesURL);
  return u;
}

int BadUsage(std::string_view what) {
  Print(stderr, "halvora-release: " + std::string(what) + "\n\n");
  Print(stderr, Usage());
  return 2;
}

// Every option takes a value; parsing stops at the first non-option or "--".
std::optional<std::string> Parse(std::span<char* const> argv, const std::set<std::string>& known, Args& out) {
  size_t i = 0;
  for (; i < argv.size(); ++i) {
    std::string_view a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a.size() < 2 || a[0] != '-') break;
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    std::string name(a.substr(0, a.find('=')));
    if (name == "h" || name == "help") {
      out.help = true;
      return std::nullopt;
    }
    if (name.empty() || !known.contains(name)) return "unknown option " + std::string(argv[i]);
    if (size_t eq = a.find('='); eq != std::string_view::npos) {
      out.opts[name] = std::string(a.substr(eq + 1));
    } else {
      if (i + 1 >= argv.size()) return "option -" + name + " needs a value";
      out.opts[name] = argv[++i];
    }
  }
  for (; i < argv.size(); ++i) out.rest.emplace_back(argv[i]);
  return std::nullopt;
}

std::optional<std::string> Missing(const Args& a, std::initializer_list<const char*> required) {
  for (const char* r : required) {
    if (!a.get(r) || a.get(r)->empty()) return "missing -" + std::string(r);
  }
  return std::nullopt;
}

base::Result<std::string> PublicText(const Signer& s) {
  auto pub = s.Public();
  if (!pub) return base::Fail(pub.error());
  return release::FormatPublicKey(*pub);
}

int Keygen(const Args& a) {
  if (a.rest.size() != 1) return BadUsage("keygen: want one private key file");
  auto s = Signer::Generate();
  if (!s) return Failed(s.error());
  auto text = PublicText(*s);
  if (!text) return Failed(text.error());
  if (base::Error err = s->Save(a.rest[0])) return Failed(err);
  Print(stdout, *text + "\n");
  return 0;
}

int Pub(const Args& a) {
  if (a.rest.size() != 1) return BadUsage("pub: want one private key file");
  auto s = Signer::Load(a.rest[0]);
  if (!s) return Failed(s.error());
  auto text = PublicText(*s);
  if (!text) return Failed(text.error());
  Print(stdout, *text + "\n");
  return 0;
}

// The manifest at path, or a new one when there is none.
base::Result<release::Manifest> LoadManifest(const std::string& path, const Args& a) {
  auto data = base::ReadFile(path, kMaxManifest);
  if (!data) {
    if (!base::IsNotExist(data.error())) return base::Fail(data.error());
    if (!a.get("version")) return base::Fail(base::Error(path + " does not exist: give -version to create it"));
    return release::Manifest{.V = 1, .Channel = "stable"};
  }
  auto m = base::json::Decode<release::Manifest>(*data);
  if (!m) return base::Fail(base::Wrap(m.error(), path));
  if (m->V != 1) return base::Fail(base::Error(path + ": unsupported manifest version " + std::to_string(m->V)));
  return m;
}

// Which files of a manifest launchers look at: the agent's, or a product's.
struct Kind {
  std::string product;  // "" for the agent
  std::string prefix;   // the name prefix launchers pick a file by
};

base::Result<Kind> KindOf(const Args& a) {
  std::string product = a.get("product").value_or("");
  if (product.empty()) return Kind{"", std::string(kAgentPrefix)};
  auto it = kProducts.find(product);
  if (it == kProducts.end()) {
    std::string known;
    for (const auto& [name, prefix] : kProducts) known += (known.empty() ? "" : ", ") + std::string(name);
    return base::Fail(base::Error(
        fmt::format("unknown product {}: launchers fetch the files of {} (and the agent, without -product)",
                    base::Quote(product), known)));
  }
  return Kind{product, std::string(it->second)};
}

// The channels launchers read such a manifest on.
base::Error CheckChannel(const Kind& k, const std::string& channel) {
  if (k.product.empty()) {
    if (channel == "stable" || channel == "beta") return {};
    return base::Error("the agent's channel is stable or beta, not " + base::Quote(channel));
  }
  if (channel == "stable") return {};
  return base::Error("a " + k.product + " manifest's channel is stable, not " + base::Quote(channel));
}

// The name must be one that launchers on os pick and can store.
base::Error CheckName(const Kind& k, const std::string& name, const std::string& os) {
  if (k.product.empty()) {
    const std::string want = std::string(kAgentPrefix) + (os == "windows" ? ".exe" : "");
    if (name == want) return {};
    return base::Error(fmt::format("the agent file for {} is named {}, not {} (-name)", os, want, base::Quote(name)));
  }
  if (!base::HasPrefix(name, k.prefix))
    return base::Error(fmt::format("a {} file's name starts with {}, not {} (-name)", k.product, k.prefix,
                                   base::Quote(name)));
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos)
    return base::Error("bad file name " + base::Quote(name));
  return {};
}

// Launchers download a file only from below the release host they are given.
base::Error CheckFileURL(const std::string& url, const std::string& releases) {
  if (base::Error err = netutil::CheckURL(releases)) return base::Wrap(err, "-releases");
  if (base::HasPrefix(url, releases + "/")) return {};
  return base::Error(fmt::format("-url {} is not under the release host {} (-releases)",
                                 base::Quote(base::RedactURL(url)), base::RedactURL(releases)));
}

base::Error CheckSize(const std::string& path, int64_t size) {
  if (size >= kMinFileSize && size <= kMaxFileSize) return {};
  return base::Error(fmt::format("{}: size {} out of range ({} to {} bytes)", path, size, kMinFileSize, kMaxFileSize));
}

int Add(const Args& a) {
  if (auto miss = Missing(a, {"key", "manifest", "os", "arch", "url"})) return BadUsage("add: " + *miss);
  if (a.rest.size() != 1) return BadUsage("add: want one file");
  const std::string path = a.rest[0];
  const std::string manifestPath = *a.get("manifest");
  const std::string name = a.get("name").value_or(base::BaseName(path));
  if (name.empty()) return BadUsage("add: empty -name");

  auto kind = KindOf(a);
  if (!kind) return Failed(kind.error());
  auto signer = Signer::Load(*a.get("key"));
  if (!signer) return Failed(signer.error());
  auto m = LoadManifest(manifestPath, a);
  if (!m) return Failed(m.error());
  if (auto c = a.get("channel")) m->Channel = *c;
  if (base::Error err = CheckChannel(*kind, m->Channel)) return Failed(err);

  // A release is one version's files. Entries of another version would be
  // offered as this one, so a new version starts with none of them.
  bool newVersion = false;
  std::string dropped;  // what a new version left out, for the note below
  if (auto v = a.get("version")) {
    auto want = release::ParseVersion(*v);
    if (!want) return Failed(want.error());
    auto had = release::ParseVersion(m->Version);
    newVersion = !had || had->Compare(*want) != 0;
    if (newVersion && !m->Files.empty()) {
      dropped = fmt::format("version {} starts a new file list ({} file{} of {} dropped)", *v, m->Files.size(),
                            m->Files.size() == 1 ? "" : "s", m->Version);
    }
    if (newVersion) m->Files.clear();
    m->Version = *v;
  }
  if (auto t = a.get("published-at")) {
    auto when = base::ParseTime(*t);
    if (!when) return Failed(when.error());
    m->PublishedAt = *when;
  } else if (newVersion) {
    m->PublishedAt = base::Time::Unix(base::Time::Now().UnixSeconds(), 0);
  }
  if (auto v = release::ParseVersion(m->Version); !v) return Failed(v.error());

  const std::string os = *a.get("os"), arch = *a.get("arch"), url = *a.get("url");
  if (base::Error err = CheckName(*kind, name, os)) return Failed(err);
  if (base::Error err = CheckFileURL(url, a.get("releases").value_or(std::string(halvora::settings::kReleasesURL))))
    return Failed(err);

  // Not blocking on a FIFO: only a regular file has a size to check.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return Failed(base::PathError("open", path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return Failed(base::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Failed(base::Error(path + ": not a regular file"));
  if (base::Error err = CheckSize(path, st.st_size)) return Failed(err);
  auto hashed = release::HashReader(release::FdReader(fd.get(), path));
  if (!hashed) return Failed(hashed.error());
  // What was hashed is what gets signed: the file may have changed since.
  if (base::Error err = CheckSize(path, hashed->Size)) return Failed(err);
  auto sig = signer->Sign(release::FileMessage(hashed->SHA256));
  if (!sig) return Failed(sig.error());

  release::File entry{.Name = name,
                      .OS = os,
                      .Arch = arch,
                      .URL = url,
                      .Size = hashed->Size,
                      .SHA256 = release::EncodeHex(hashed->SHA256),
                      .Sig = *sig};
  // Launchers on this os and arch want exactly one file by the prefix: this
  // one takes the place of any other.
  auto picked = [&](const release::File& f) {
    return f.OS == os && f.Arch == arch && base::HasPrefix(f.Name, kind->prefix);
  };
  auto at = std::find_if(m->Files.begin(), m->Files.end(), picked);
  if (at == m->Files.end()) {
    m->Files.push_back(entry);
  } else {
    *at = entry;
    m->Files.erase(std::remove_if(at + 1, m->Files.end(), picked), m->Files.end());
  }

  std::string out = base::json::Encode(*m) + "\n";
  if (base::Error err = base::WriteFileAtomic(manifestPath, out, {.prefix = ".manifest-", .mode = 0644}))
    return Failed(err);
  if (!dropped.empty()) Print(stderr, "halvora-release: " + manifestPath + ": " + dropped + "\n");
  if (::access((manifestPath + ".sig").c_str(), F_OK) == 0)
    Print(stderr, "halvora-release: " + manifestPath + " changed: sign it again\n");
  return 0;
}

int Sign(const Args& a) {
  if (auto miss = Missing(a, {"key"})) return BadUsage("sign: " + *miss);
  if (a.rest.size() != 1) return BadUsage("sign: want one manifest file");
  const std::string path = a.rest[0];

  auto signer = Signer::Load(*a.get("key"));
  if (!signer) return Failed(signer.error());
  auto pub = signer->Public();
  if (!pub) return Failed(pub.error());
  auto data = base::ReadFile(path, kMaxManifest);
  if (!data) return Failed(data.error());
  auto sig = signer->Sign(release::ManifestMessage(*data));
  if (!sig) return Failed(sig.error());
  std::string out =
      base::json::Encode(release::Signature{.KeyID = a.get("keyid").value_or(KeyID(*pub)), .Sig = *sig}) + "\n";

  // Check exactly as the launcher will, so a manifest that it would refuse
  // (bad JSON, another format version, a bad version text) is never signed.
  if (auto m = release::VerifyManifest({*pub}, *data, out); !m) return Failed(base::Wrap(m.error(), path));
  if (base::Error err = base::WriteFileAtomic(path + ".sig", out, {.prefix = ".manifest-sig-", .mode = 0644}))
    return Failed(err);
  return 0;
}

int Main(int argc, char** argv) {
  if (argc < 2) return BadUsage("missing command");
  std::string_view cmd = argv[1];
  if (cmd == "help" || cmd == "-h" || cmd == "-help" || cmd == "--help") {
    Print(stdout, Usage());
    return 0;
  }

  struct Command {
    std::set<std::string> options;
    int (*run)(const Args&);
  };
  const std::map<std::string_view, Command> commands = {
      {"keygen", {{}, Keygen}},
      {"pub", {{}, Pub}},
      {"add",
       {{"key", "manifest", "name", "os", "arch", "url", "releases", "product", "channel", "version", "published-at"},
        Add}},
      {"sign", {{"key", "keyid"}, Sign}},
  };
  auto it = commands.find(cmd);
  if (it == commands.end()) return BadUsage("unknown command " + std::string(cmd));

  Args args;
  std::span<char* const> rest(argv + 2, static_cast<size_t>(argc - 2));
  if (auto err = Parse(rest, it->second.options, args)) return BadUsage(std::string(cmd) + ": " + *err);
  if (args.help) {
    Print(stdout, Usage());
    return 0;
  }
  return it->second.run(args);
}

}  // namespace
}  // namespace releasetool

int main(int argc, char** argv) { return releasetool::Main(argc, argv); }
