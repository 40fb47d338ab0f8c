/*
 * FlagSet records each option with a pointer to the caller's variable and writes the default there
 * at once. Parse then walks the arguments in order, writing each value through that pointer and
 * marking the option as given, and keeps whatever follows the options as rest(). Options must be
 * registered before Parse, and each target must outlive the FlagSet. Usage() and Given() only read
 * what registration and Parse recorded.
 */
#include "launcher/main/flags.h"

#include <algorithm>

#include "base/strings.h"

namespace launcher {

// The default is stored at registration, so the target holds it even when Parse never sees the
// option or stops early with an error.
void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), std::move(usage), std::move(def), false, target, nullptr, false});
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  // A boolean keeps its default as the text "true" or "false" only for Usage(), which compares it
  // against "false".
  flags_.push_back({std::move(name), std::move(usage), def ? "true" : "false", true, nullptr, target, false});
}

// The search is linear and stops at the first match, so if a name is registered twice, only the
// first entry is ever set.
FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

// A name that was never registered counts as not given.
bool FlagSet::Given(std::string_view name) const {
  for (const auto& f : flags_)
    if (f.name == name) return f.given;
  return false;
}

namespace {

bool ParseBool(std::string_view s, bool& out) {
  // These exact spellings are the only ones accepted; "yes", "on" or "maybe" make Parse fail.
  static const char* const yes[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const no[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* y : yes)
    if (s == y) return out = true, true;
  for (const char* n : no)
    if (s == n) return out = false, true;
  return false;
}

}  // namespace

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" or any argument not starting with a dash ends the options, and i stays on it so
    // it becomes the first element of rest().
    if (a.size() < 2 || a[0] != '-') break;
    int dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      // The "--" is consumed here and is not kept in rest().
      if (a.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string_view name = a.substr(static_cast<size_t>(dashes));
    // This rejects "---data" (a third dash) and "-=x" (no name before the '=').
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "bad flag syntax: " + std::string(a);
      return Outcome::Error;
    }
    bool hasValue = false;
    std::string_view value;
    // The value runs from the first '=' to the end, so "-data=" gives an empty value that still
    // counts as given, and "-a=b=c" gives "b=c".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Flag* f = find(name);
    if (!f) {
      // find runs first, so a registered "h" or "help" option is parsed like any other and does
      // not ask for help.
      if (name == "h" || name == "help") return Outcome::Help;
      error_ = "flag provided but not defined: -" + std::string(name);
      return Outcome::Error;
    }
    // A boolean never takes the next argument: "-no-tunnels false" sets true and leaves "false" as
    // the first element of rest().
    if (f->isBool) {
      bool v = true;
      if (hasValue && !ParseBool(value, v)) {
        error_ = "invalid boolean value " + base::Quote(value) + " for -" + f->name + ": parse error";
        return Outcome::Error;
      }
      *f->boolean = v;
    } else {
      if (!hasValue) {
        if (i + 1 >= args.size()) {
          error_ = "flag needs an argument: -" + f->name;
          return Outcome::Error;
        }
        // The next argument is taken as it is, even if it starts with a dash, so "-data -x" sets
        // data to "-x".
        value = args[++i];
      }
      *f->str = std::string(value);
    }
    // Repeating an option overwrites the target, so the last occurrence wins.
    f->given = true;
  }
  rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return Outcome::Ok;
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  // Sorting pointers leaves flags_ in registration order and lists the options by name.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (!f->isBool) out += " string";
    out += "\n    \t" + f->usage;
    if (f->isBool) {
      // A boolean shows its default only when it is not "false", and a text option only when the
      // default is non-empty.
      if (f->def != "false") out += " (default " + f->def + ")";
    } else if (!f->def.empty()) {
      out += " (default " + base::Quote(f->def) + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace launcher
