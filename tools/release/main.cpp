// halvora-release: the signing side of releases. Makes release keys, adds
// signed files to a channel's manifest.json and signs the manifest.
//
// Exit status: 0 done, 1 failed (the reason on standard error), 2 bad usage.
#include <fcntl.h>
#include <unistd.h>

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
#include "base/time.h"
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
      -url <url> [-name <name>] [-channel <channel>] [-version <version>]
      [-published-at <RFC 3339 time>] <file>
      hash and sign <file> and add its entry to the manifest, replacing an
      entry of the same name, os and arch. A missing manifest is created
      (then -version is required; -channel defaults to "stable",
      -published-at to now). Sign the manifest again afterwards.
  sign -key <private-key-file> [-keyid <id>] <manifest.json>
      check the manifest and write its signature file <manifest.json>.sig
      (-keyid defaults to a digest of the public key)

Options take one or two dashes, as -name value or -name=value.
)";

// Manifests are small; anything larger than this is not one.
constexpr size_t kMaxManifest = 16u << 20;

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

int BadUsage(std::string_view what) {
  Print(stderr, "halvora-release: " + std::string(what) + "\n\n");
  Print(stderr, kUsage);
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
    base::Time now = base::Time::Now();
    return release::Manifest{.V = 1, .Channel = "stable", .PublishedAt = base::Time::Unix(now.UnixSeconds(), 0)};
  }
  auto m = base::json::Decode<release::Manifest>(*data);
  if (!m) return base::Fail(base::Wrap(m.error(), path));
  if (m->V != 1) return base::Fail(base::Error(path + ": unsupported manifest version " + std::to_string(m->V)));
  return m;
}

int Add(const Args& a) {
  if (auto miss = Missing(a, {"key", "manifest", "os", "arch", "url"})) return BadUsage("add: " + *miss);
  if (a.rest.size() != 1) return BadUsage("add: want one file");
  const std::string path = a.rest[0];
  const std::string manifestPath = *a.get("manifest");

  auto signer = Signer::Load(*a.get("key"));
  if (!signer) return Failed(signer.error());
  auto m = LoadManifest(manifestPath, a);
  if (!m) return Failed(m.error());
  if (auto c = a.get("channel")) m->Channel = *c;
  if (auto v = a.get("version")) m->Version = *v;
  if (auto t = a.get("published-at")) {
    auto when = base::ParseTime(*t);
    if (!when) return Failed(when.error());
    m->PublishedAt = *when;
  }
  if (m->Channel.empty()) return Failed(base::Error(manifestPath + ": empty channel"));
  if (auto v = release::ParseVersion(m->Version); !v) return Failed(v.error());

  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Failed(base::PathError("open", path, errno));
  auto hashed = release::HashReader(release::FdReader(fd.get(), path));
  if (!hashed) return Failed(hashed.error());
  auto sig = signer->Sign(release::FileMessage(hashed->SHA256));
  if (!sig) return Failed(sig.error());

  release::File entry{.Name = a.get("name").value_or(base::BaseName(path)),
                      .OS = *a.get("os"),
                      .Arch = *a.get("arch"),
                      .URL = *a.get("url"),
                      .Size = hashed->Size,
                      .SHA256 = release::EncodeHex(hashed->SHA256),
                      .Sig = *sig};
  if (entry.Name.empty()) return BadUsage("add: empty -name");
  bool replaced = false;
  for (release::File& f : m->Files) {
    if (f.Name == entry.Name && f.OS == entry.OS && f.Arch == entry.Arch) {
      f = entry;
      replaced = true;
      break;
    }
  }
  if (!replaced) m->Files.push_back(entry);

  std::string out = base::json::Encode(*m) + "\n";
  if (base::Error err = base::WriteFileAtomic(manifestPath, out, {.prefix = ".manifest-", .mode = 0644}))
    return Failed(err);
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
    Print(stdout, kUsage);
    return 0;
  }

  struct Command {
    std::set<std::string> options;
    int (*run)(const Args&);
  };
  const std::map<std::string_view, Command> commands = {
      {"keygen", {{}, Keygen}},
      {"pub", {{}, Pub}},
      {"add", {{"key", "manifest", "name", "os", "arch", "url", "channel", "version", "published-at"}, Add}},
      {"sign", {{"key", "keyid"}, Sign}},
  };
  auto it = commands.find(cmd);
  if (it == commands.end()) return BadUsage("unknown command " + std::string(cmd));

  Args args;
  std::span<char* const> rest(argv + 2, static_cast<size_t>(argc - 2));
  if (auto err = Parse(rest, it->second.options, args)) return BadUsage(std::string(cmd) + ": " + *err);
  if (args.help) {
    Print(stdout, kUsage);
    return 0;
  }
  return it->second.run(args);
}

}  // namespace
}  // namespace releasetool

int main(int argc, char** argv) { return releasetool::Main(argc, argv); }
