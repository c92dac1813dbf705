#include "config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

#include <re2/re2.h>
#include <yaml.h>

#include "console.h"
#include "site_files.h"

namespace wexil {

namespace {

// The project file is read with libyaml, the reference C implementation of YAML 1.1. It is
// strict where users expect it (an unclosed quote is a syntax error, which yaml-cpp accepts),
// reports problems with their line, and loads nesting of any depth without recursion.

// The short form of the tag that a YAML 1.1 reader resolves a plain scalar to, so that the
// mismatch report names "!!int" for 5, "!!bool" for yes, and so on.
std::string ResolvePlain(const std::string& v) {
  static const RE2 kBool(
      "y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF");
  static const RE2 kInt("[-+]?(0b[01_]+|0x[0-9a-fA-F_]+|0o[0-7_]+|0[0-7_]*|[1-9][0-9_]*)");
  static const RE2 kFloat(
      "[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");
  static const RE2 kTimestamp(
      "[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}"
      "([Tt ][0-9]{1,2}:[0-9]{1,2}:[0-9]{1,2}(\\.[0-9]*)?(Z|[-+][0-9]{1,2}(:[0-9]{2})?)?)?");
  if (v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL") return "!!null";
  if (RE2::FullMatch(v, kBool)) return "!!bool";
  if (RE2::FullMatch(v, kInt) && v.back() != '_') return "!!int";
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

// The value of a plain scalar that resolves to "!!int" (YAML 1.1: sign, "_" separators, 0b, 0x,
// 0o and leading-0 octal forms); false when it does not fit in 64 bits.
bool ParseYamlInt(std::string v, int64_t* out) {
  std::erase(v, '_');
  bool negative = false;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    negative = v[0] == '-';
    v.erase(0, 1);
  }
  int base = 10;
  if (v.rfind("0b", 0) == 0) base = 2, v.erase(0, 2);
  else if (v.rfind("0x", 0) == 0) base = 16, v.erase(0, 2);
  else if (v.rfind("0o", 0) == 0) base = 8, v.erase(0, 2);
  else if (v.size() > 1 && v[0] == '0') base = 8, v.erase(0, 1);
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude, base);
  if (ec != std::errc() || end != v.data() + v.size()) return false;
  const uint64_t limit = static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0);
  if (magnitude > limit) return false;
  *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// The line (counted from 1) on which libyaml met the problem of a failed load. The scanner,
// parser and composer mark the problem's place; the reader names only the byte offset of the
// octet it could not decode, so its line is counted up to that offset with libyaml's own line
// breaks (LF, CR, CR LF, NEL, LS, PS) when the input is UTF-8. Without a place (out of
// memory, or a reader error in UTF-16 input) there is no line.
std::optional<size_t> ProblemLine(const yaml_parser_t& parser, std::string_view text) {
  switch (parser.error) {
    case YAML_SCANNER_ERROR:
    case YAML_PARSER_ERROR:
    case YAML_COMPOSER_ERROR:
      return parser.problem_mark.line + 1;
    case YAML_READER_ERROR: {
      if (parser.encoding != YAML_UTF8_ENCODING) return std::nullopt;
      const std::string_view before = text.substr(0, std::min(parser.problem_offset, text.size()));
      size_t line = 1;
      for (size_t i = 0; i < before.size(); ++i) {
        if (before[i] == '\n') {
          ++line;
        } else if (before[i] == '\r') {
          if (i + 1 < before.size() && before[i + 1] == '\n') ++i;
          ++line;
        } else if (before.substr(i, 2) == "\xC2\x85" || before.substr(i, 3) == "\xE2\x80\xA8" ||
                   before.substr(i, 3) == "\xE2\x80\xA9") {
          ++line;
        }
      }
      return line;
    }
    default:
      return std::nullopt;
  }
}

// A loaded libyaml document, freed with the object.
class Document {
 public:
  Document() = default;
  ~Document() {
    if (loaded_) yaml_document_delete(&doc_);
  }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Loads the first document of `text`; on a syntax error returns the reader's description.
  Status Load(std::string_view text) {
    if (Status s = CheckDepth(text); !s.ok()) return s;
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return Status::Error("yaml: out of memory");
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    Status result;
    if (yaml_parser_load(&parser, &doc_)) {
      loaded_ = true;
    } else {
      std::string text_out = "yaml: ";
      if (std::optional<size_t> line = ProblemLine(parser, text)) {
        text_out += "line " + std::to_string(*line) + ": ";
      }
      text_out += parser.problem ? parser.problem : "unknown problem parsing YAML content";
      result = Status::Error(text_out);
    }
    yaml_parser_delete(&parser);
    return result;
  }

  // libyaml's scanner slows down with the square of the nesting depth (100,000 "[" take half a
  // minute), so the first document's events are walked once before loading and nesting beyond
  // kMaxDepth is refused, as other YAML readers refuse it. Syntax errors are left to Load().
  static Status CheckDepth(std::string_view text) {
    constexpr int kMaxDepth = 10000;
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return Status::Error("yaml: out of memory");
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    Status result;
    int depth = 0;
    for (;;) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) break;
      yaml_event_type_t type = event.type;
      size_t line = event.start_mark.line;
      yaml_event_delete(&event);
      if (type == YAML_SEQUENCE_START_EVENT || type == YAML_MAPPING_START_EVENT) {
        if (++depth > kMaxDepth) {
          result = Status::Error("yaml: line " + std::to_string(line + 1) +
                                 ": exceeded max depth of " + std::to_string(kMaxDepth));
          break;
        }
      } else if (type == YAML_SEQUENCE_END_EVENT || type == YAML_MAPPING_END_EVENT) {
        --depth;
      } else if (type == YAML_DOCUMENT_END_EVENT || type == YAML_STREAM_END_EVENT) {
        break;
      }
    }
    yaml_parser_delete(&parser);
    return result;
  }

  // The root node, or nullptr for a stream without a document.
  yaml_node_t* root() { return loaded_ ? yaml_document_get_root_node(&doc_) : nullptr; }
  yaml_node_t* node(int index) { return yaml_document_get_node(&doc_, index); }

 private:
  yaml_document_t doc_{};
  bool loaded_ = false;
};

std::string ScalarText(const yaml_node_t* n) {
  return std::string(reinterpret_cast<const char*>(n->data.scalar.value), n->data.scalar.length);
}

bool IsNull(const yaml_node_t* n) {
  return n == nullptr ||
         (n->type == YAML_SCALAR_NODE && n->data.scalar.style == YAML_PLAIN_SCALAR_STYLE &&
          ResolvePlain(ScalarText(n)) == "!!null");
}

// The short tag of a node: the resolved tag of a plain scalar, "!!str" for a quoted or block
// scalar, "!!seq" and "!!map" for collections, or an explicit tag in its short form.
std::string ShortTag(const yaml_node_t* n) {
  switch (n->type) {
    case YAML_SEQUENCE_NODE: return "!!seq";
    case YAML_MAPPING_NODE: return "!!map";
    default: break;
  }
  std::string tag = n->tag ? reinterpret_cast<const char*>(n->tag) : "";
  static const std::string kLong = "tag:yaml.org,2002:";
  if (n->data.scalar.style == YAML_PLAIN_SCALAR_STYLE && tag == kLong + "str")
    return ResolvePlain(ScalarText(n));
  if (tag.rfind(kLong, 0) == 0) return "!!" + tag.substr(kLong.size());
  return tag.empty() ? "!!str" : tag;
}

class Reader {
 public:
  explicit Reader(Document* doc) : doc_(doc) {}

  void Text(const yaml_node_t* n, std::string* out) {
    if (IsNull(n)) {
      out->clear();
    } else if (n->type == YAML_SCALAR_NODE) {
      *out = ScalarText(n);
    } else {
      Mismatch(n, "string");
    }
  }

  void List(const yaml_node_t* n, std::vector<std::string>* out) {
    out->clear();
    if (IsNull(n)) return;
    if (n->type != YAML_SEQUENCE_NODE) return Mismatch(n, "[]string");
    for (yaml_node_item_t* it = n->data.sequence.items.start; it < n->data.sequence.items.top;
         ++it) {
      std::string s;
      Text(doc_->node(*it), &s);
      out->push_back(std::move(s));
    }
  }

  // Calls `field(key, value)` for each pair of a mapping whose key is a scalar, in file order.
  template <class Fn>
  void Pairs(const yaml_node_t* n, Fn field) {
    for (yaml_node_pair_t* p = n->data.mapping.pairs.start; p < n->data.mapping.pairs.top; ++p) {
      const yaml_node_t* key = doc_->node(p->key);
      if (key && key->type == YAML_SCALAR_NODE) field(ScalarText(key), doc_->node(p->value));
    }
  }

  void Contact(const yaml_node_t* n, contactDetailsType* c) {
    *c = contactDetailsType{};
    if (IsNull(n)) return;
    if (n->type != YAML_MAPPING_NODE) return Mismatch(n, "contactDetailsType");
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
    Pairs(n, [&](const std::string& key, const yaml_node_t* value) {
      for (const auto& [name, field] : kFields) {
        if (key == name) Text(value, &(c->*field));
      }
    });
  }

  // A plain scalar that resolves to "!!int"; anything else is a mismatch. Null keeps *out.
  void Int(const yaml_node_t* n, int64_t* out) {
    if (IsNull(n)) return;
    if (n->type == YAML_SCALAR_NODE && ShortTag(n) == "!!int" &&
        ParseYamlInt(ScalarText(n), out)) {
      return;
    }
    Mismatch(n, "int");
  }

  // A plain scalar that resolves to "!!bool" (yes, true, on, ...); anything else is a mismatch.
  // Null keeps *out.
  void Bool(const yaml_node_t* n, bool* out) {
    if (IsNull(n)) return;
    if (n->type == YAML_SCALAR_NODE && ShortTag(n) == "!!bool") {
      const char c = ScalarText(n)[0];
      *out = c == 'y' || c == 'Y' || c == 't' || c == 'T' ||
             ((c == 'o' || c == 'O') && (ScalarText(n)[1] == 'n' || ScalarText(n)[1] == 'N'));
      return;
    }
    Mismatch(n, "bool");
  }

  void CacheControlRule(const yaml_node_t* n, cacheControlRuleType* r) {
    *r = cacheControlRuleType{};
    if (IsNull(n)) return;
    if (n->type != YAML_MAPPING_NODE) return Mismatch(n, "cacheControlRuleType");
    Pairs(n, [&](const std::string& key, const yaml_node_t* value) {
      if (key == "match") {
        Text(value, &r->Match);
        if (!IsNull(value) && value->type == YAML_SCALAR_NODE) {
          if (std::string why = PatternErrorText(r->Match); !why.empty()) {
            Invalid(value, "cacheControl match " + why);
          }
        }
      } else if (key == "value") {
        Text(value, &r->Value);
        if (r->Value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
          Invalid(value, "cacheControl value must be one line");
        }
      }
    });
  }

  void Publish(const yaml_node_t* n, publishType* p) {
    *p = publishType{};
    if (IsNull(n)) return;
    if (n->type != YAML_MAPPING_NODE) return Mismatch(n, "publishType");
    Pairs(n, [&](const std::string& key, const yaml_node_t* value) {
      if (key == "parallel") {
        int64_t v = p->Parallel;
        Int(value, &v);
        if (v < 1 || v > kMaxParallel) {
          Invalid(value, "parallel must be from 1 to " + std::to_string(kMaxParallel) +
                             ", not " + std::to_string(v));
        } else {
          p->Parallel = static_cast<int>(v);
        }
      } else if (key == "skipUnchanged") {
        Bool(value, &p->SkipUnchanged);
      } else if (key == "deleteRemoved") {
        Bool(value, &p->DeleteRemoved);
      } else if (key == "maxDelete") {
        Int(value, &p->MaxDelete);
        if (p->MaxDelete < 0) {
          Invalid(value, "maxDelete must be 0 or more, not " + std::to_string(p->MaxDelete));
        }
      } else if (key == "cacheControl") {
        p->CacheControl.clear();
        if (IsNull(value)) return;
        if (value->type != YAML_SEQUENCE_NODE) return Mismatch(value, "[]cacheControlRuleType");
        for (yaml_node_item_t* it = value->data.sequence.items.start;
             it < value->data.sequence.items.top; ++it) {
          cacheControlRuleType r;
          CacheControlRule(doc_->node(*it), &r);
          p->CacheControl.push_back(std::move(r));
        }
      }
    });
  }

  void Config(const yaml_node_t* n, configType* c) {
    if (IsNull(n)) return;
    if (n->type != YAML_MAPPING_NODE) return Mismatch(n, "configType");
    Pairs(n, [&](const std::string& key, const yaml_node_t* value) {
      if (key == "domain") Text(value, &c->Domain);
      else if (key == "name") Text(value, &c->Name);
      else if (key == "region") Text(value, &c->Region);
      else if (key == "domainContact") Contact(value, &c->DomainContact);
      else if (key == "exclude") List(value, &c->Exclude);
      else if (key == "publish") Publish(value, &c->Publish);
    });
  }

  const std::string& errors() const { return errors_; }
  const std::string& invalid() const { return invalid_; }

 private:
  void Mismatch(const yaml_node_t* n, const char* type) {
    errors_ += "\n  line " + std::to_string(n->start_mark.line + 1) + ": cannot unmarshal " +
               ShortTag(n);
    if (n->type == YAML_SCALAR_NODE) errors_ += " `" + ShownValue(ScalarText(n)) + "`";
    errors_ += std::string(" into ") + type;
  }

  // A well-typed value that the publishing settings do not allow.
  void Invalid(const yaml_node_t* n, const std::string& why) {
    invalid_ += "\n  line " + std::to_string(n->start_mark.line + 1) + ": " + why;
  }

  Document* doc_;
  std::string errors_;
  std::string invalid_;
};

}  // namespace

Status parseConfig(std::string_view yaml, configType* config) {
  Document doc;
  if (Status s = doc.Load(yaml); !s.ok()) return s;
  configType read;
  Reader reader(&doc);
  reader.Config(doc.root(), &read);
  if (!reader.errors().empty()) return Status::Error("yaml: unmarshal errors:" + reader.errors());
  if (!reader.invalid().empty()) {
    return Status::Error("invalid publish settings:" + reader.invalid());
  }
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
