#include "flags.h"

#include <cstdio>

#include "utf8.h"

namespace wexil {

void FlagSet::String(std::string* value, const std::string& name, const std::string& def,
                     const std::string& usage) {
  *value = def;
  flags_[name] = Flag{false, value, nullptr, def, usage};
}

void FlagSet::Bool(bool* value, const std::string& name, bool def, const std::string& usage) {
  *value = def;
  flags_[name] = Flag{true, nullptr, value, def ? "true" : "false", usage};
}

FlagSet::Outcome FlagSet::Fail(std::string message) {
  error_ = std::move(message);
  return Outcome::kError;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') return Outcome::kOk;  // the rest is not looked at
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) return Outcome::kOk;  // "--" ends the options
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + s);

    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return Outcome::kHelp;
      return Fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.is_bool) {
      if (!has_value) {
        *f.boolean = true;
      } else if (value == "1" || value == "t" || value == "T" || value == "TRUE" ||
                 value == "true" || value == "True") {
        *f.boolean = true;
      } else if (value == "0" || value == "f" || value == "F" || value == "FALSE" ||
                 value == "false" || value == "False") {
        *f.boolean = false;
      } else {
        return Fail("invalid boolean value " + goQuote(value) + " for -" + name + ": parse error");
      }
    } else {
      if (!has_value) {
        if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + name);
        value = args[++i];
      }
      *f.str = value;
    }
  }
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {  // std::map: ascending byte order
    std::string entry = "  -" + name;
    if (!f.is_bool) entry += " string";
    if (entry.size() <= 4) {
      entry += "\t";
    } else {
      entry += "\n    \t";
    }
    for (char c : f.usage) {
      entry += c;
      if (c == '\n') entry += "    \t";
    }
    bool is_zero = f.is_bool ? f.def == "false" : f.def.empty();
    if (!is_zero) entry += " (default " + goQuote(f.def) + ")";
    out += entry + "\n";
  }
  return out;
}

namespace {

// Printable as Go's strconv.IsPrint sees it, for the characters that a command line can carry:
// controls, the non-ASCII spaces, format characters and noncharacters are not printable.
bool IsPrint(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
      (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF)
    return false;
  if ((c >= 0xFFF9 && c <= 0xFFFB) || (c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF))
    return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;  // private use
  if (c >= 0xF0000) return false;                 // private use planes
  return true;
}

}  // namespace

std::string goQuote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t n = DecodeUtf8(s, i, &c);
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrint(c)) {
          out.append(s.substr(i, n));
        } else if (c < 0x80) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
          out += buf;
        } else if (c <= 0xFFFF) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
          out += buf;
        }
    }
    i += n;
  }
  return out + "\"";
}

}  // namespace wexil
