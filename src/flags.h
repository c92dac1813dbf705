// Named option sets with text options and switches, parsed by the rules of Go's flag package
// (single or double leading dash, "name=value", a text option taking the next argument, parsing
// stopping at the first non-option), and their usage listings.
#ifndef WEXIL_FLAGS_H_
#define WEXIL_FLAGS_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace wexil {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Defines a text option; `*value` receives the default now and the parsed value later.
  void String(std::string* value, const std::string& name, const std::string& def,
              const std::string& usage);
  // Defines a switch (off by default).
  void Bool(bool* value, const std::string& name, bool def, const std::string& usage);

  enum class Outcome { kOk, kHelp, kError };
  // Parses `args` (the arguments after the command word). On kError, error() holds the message
  // line (without line break); on kHelp nothing is held. The caller writes the message and
  // Usage() to standard error and ends the process with status 2 in both cases.
  Outcome Parse(const std::vector<std::string>& args);
  bool parsed() const { return parsed_; }
  const std::string& error() const { return error_; }
  // The usage listing: "Usage of NAME:" and one entry per option in byte order of the names.
  std::string Usage() const;

 private:
  struct Flag {
    bool is_bool;
    std::string* str;
    bool* boolean;
    std::string def;
    std::string usage;
  };
  Outcome Fail(std::string message);

  std::string name_;
  std::map<std::string, Flag> flags_;
  bool parsed_ = false;
  std::string error_;
};

// The text in double quotes with Go's escapes: a backslash before " and \, control characters
// and other non-printable characters as escape sequences, invalid UTF-8 bytes as \xNN.
std::string goQuote(std::string_view s);

}  // namespace wexil

#endif  // WEXIL_FLAGS_H_
