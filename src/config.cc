#include "config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "console.h"

namespace wexil {

namespace {

// The short form of the tag that a YAML 1.1 reader resolves a scalar to. yaml-cpp leaves plain
// scalars untagged ("?"), so the resolution rules of YAML 1.1 are applied here: the mismatch
// report names "!!int" for 5, "!!bool" for yes, and so on, as users of YAML tools expect.
std::string ResolvedTag(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  if (n.IsNull()) return "!!null";
  if (n.IsSequence()) return "!!seq";
  if (n.IsMap()) return "!!map";
  static const std::string kLong = "tag:yaml.org,2002:";
  if (tag.rfind(kLong, 0) == 0) return "!!" + tag.substr(kLong.size());
  if (tag != "?") return tag == "!" ? "!!str" : tag;  // quoted scalars are texts
  const std::string& v = n.Scalar();
  static const RE2 kBool(
      "y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF");
  static const RE2 kInt("[-+]?(0b[01_]+|0x[0-9a-fA-F_]+|0o[0-7_]+|0[0-7_]*|[1-9][0-9_]*)");
  static const RE2 kFloat(
      "[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");
  static const RE2 kTimestamp(
      "[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}"
      "([Tt ][0-9]{1,2}:[0-9]{1,2}:[0-9]{1,2}(\\.[0-9]*)?(Z|[-+][0-9]{1,2}(:[0-9]{2})?)?)?");
  if (RE2::FullMatch(v, kBool)) return "!!bool";
  if (RE2::FullMatch(v, kInt) && v.find_first_of("0123456789") != std::string::npos &&
      v.back() != '_')
    return "!!int";
  if (RE2::FullMatch(v, kFloat)) return "!!float";
  if (RE2::FullMatch(v, kTimestamp)) return "!!timestamp";
  return "!!str";
}

// The value as the mismatch line shows it: more than 10 characters are cut to 7 and "...".
std::string ShownValue(const std::string& v) {
  size_t chars = 0, cut = std::string::npos;
  for (size_t i = 0; i < v.size(); ++i) {
    if ((static_cast<unsigned char>(v[i]) & 0xC0) == 0x80) continue;
    if (chars == 7) cut = i;
    ++chars;
  }
  return chars > 10 ? v.substr(0, cut) + "..." : v;
}

class Reader {
 public:
  // A scalar read into a text field.
  void Text(const YAML::Node& n, std::string* out) {
    if (!n || n.IsNull()) {
      out->clear();
    } else if (n.IsScalar()) {
      *out = n.Scalar();
    } else {
      Mismatch(n, "string");
    }
  }

  void List(const YAML::Node& n, std::vector<std::string>* out) {
    out->clear();
    if (!n || n.IsNull()) return;
    if (!n.IsSequence()) return Mismatch(n, "[]string");
    for (const auto& item : n) {
      std::string s;
      Text(item, &s);
      out->push_back(std::move(s));
    }
  }

  void Contact(const YAML::Node& n, contactDetailsType* c) {
    *c = contactDetailsType{};
    if (!n || n.IsNull()) return;
    if (!n.IsMap()) return Mismatch(n, "contactDetailsType");
    static const std::pair<const char*, std::string contactDetailsType::*> kFields[] = {
        {"address1", &contactDetailsType::Address1},
        {"address2", &contactDetailsType::Address2},
        {"city", &contactDetailsType::City},
        {"contactType", &contactDetailsType::ContactType},
        {"countryCode", &contactDetailsType::CountryCode},
        {"email", &contactDetailsType::Email},
        {"firstName", &contactDetailsType::FirstName},
        {"lastName", &contactDetailsType::LastName},
        {"phoneNumber", &contactDetailsType::PhoneNumber},
        {"state", &contactDetailsType::State},
        {"zipCode", &contactDetailsType::ZipCode},
    };
    for (const auto& kv : n) {
      if (!kv.first.IsScalar()) continue;
      for (const auto& [key, field] : kFields) {
        if (kv.first.Scalar() == key) Text(kv.second, &(c->*field));
      }
    }
  }

  void Config(const YAML::Node& n, configType* c) {
    if (!n || n.IsNull()) return;
    if (!n.IsMap()) return Mismatch(n, "configType");
    for (const auto& kv : n) {
      if (!kv.first.IsScalar()) continue;
      const std::string& key = kv.first.Scalar();
      if (key == "domain") Text(kv.second, &c->Domain);
      else if (key == "name") Text(kv.second, &c->Name);
      else if (key == "region") Text(kv.second, &c->Region);
      else if (key == "domainContact") Contact(kv.second, &c->DomainContact);
      else if (key == "exclude") List(kv.second, &c->Exclude);
    }
  }

  const std::string& errors() const { return errors_; }

 private:
  void Mismatch(const YAML::Node& n, const char* type) {
    errors_ += "\n  line " + std::to_string(n.Mark().line + 1) + ": cannot unmarshal " +
               ResolvedTag(n);
    if (n.IsScalar()) errors_ += " `" + ShownValue(n.Scalar()) + "`";
    errors_ += std::string(" into ") + type;
  }
  std::string errors_;
};

// YAML text must be UTF-8; the first offending byte is reported as YAML readers do.
Status CheckUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char b = s[i];
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0) return Status::Error("yaml: invalid leading UTF-8 octet");
    if (i + len > s.size()) return Status::Error("yaml: incomplete UTF-8 octet sequence");
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
        return Status::Error("yaml: invalid trailing UTF-8 octet");
    }
    i += len;
  }
  return Status::OK();
}

}  // namespace

Status parseConfig(std::string_view yaml, configType* config) {
  if (Status s = CheckUtf8(yaml); !s.ok()) return s;
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    std::string text = "yaml: ";
    if (!e.mark.is_null()) text += "line " + std::to_string(e.mark.line + 1) + ": ";
    return Status::Error(text + e.msg);
  } catch (const std::exception& e) {
    return Status::Error(std::string("yaml: ") + e.what());
  }
  configType read;
  Reader reader;
  try {
    reader.Config(doc, &read);
  } catch (const YAML::Exception& e) {
    return Status::Error(std::string("yaml: ") + e.msg);
  }
  if (!reader.errors().empty()) return Status::Error("yaml: unmarshal errors:" + reader.errors());
  *config = std::move(read);
  return Status::OK();
}

Status readWholeFile(const std::string& path, std::string* content) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::Error("open " + path + ": " + std::strerror(errno));
  content->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Status::Error("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    content->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return Status::OK();
}

configType getConfig() {
  std::string yamlFile;
  dieOnError(readWholeFile(kConfigFileName, &yamlFile), "Error reading wexil.yml");
  configType config;
  dieOnError(parseConfig(yamlFile, &config), "Error parsing wexil.yml");
  return config;
}

}  // namespace wexil
