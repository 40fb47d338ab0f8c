// The command line's option parser.
//
// Rules: options come first; one or two dashes; "-name=value" or "-name value";
// a boolean may stand alone or take "=true"/"=false"; parsing stops at the
// first argument that is not an option, or after "--"; "-h"/"-help" ask for
// help unless defined.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace launcher {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(std::string name, std::string* target, std::string def, std::string usage);
  void Bool(std::string name, bool* target, bool def, std::string usage);

  enum class Outcome { Ok, Help, Error };
  // Parses args (without the program name). On Error, error() has the text.
  Outcome Parse(const std::vector<std::string>& args);
  const std::string& error() const { return error_; }
  // The arguments left after the options.
  const std::vector<std::string>& rest() const { return rest_; }
  // "Usage of <program>:" and every option with its help text and default.
  std::string Usage() const;
  // true when the option was given on the command line.
  bool Given(std::string_view name) const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string def;
    bool isBool = false;
    std::string* str = nullptr;
    bool* boolean = nullptr;
    bool given = false;
  };
  Flag* find(std::string_view name);

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
  std::string error_;
};

}  // namespace launcher
