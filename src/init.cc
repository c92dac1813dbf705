#include "init.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "config.h"
#include "console.h"

namespace wexil {

namespace {

const char kConfigTemplate[] =
    "domain: \"{{.domain}}\"\n"
    "name: \"{{.name}}\"\n"
    "region: \"{{.region}}\"\n"
    "\n"
    "# This section's only used if you use wexil to register a domain.  Which fields\n"
    "# are required depends on what TLD you register.  See \n"
    "# https://docs.aws.amazon.com/Route53/latest/DeveloperGuide/domain-register-values-specify.html\n"
    "# for details.\n"
    "domainContact:\n"
    "  address1: 'fillmein'\n"
    "  address2: ''\n"
    "  city: 'fillmein'\n"
    "  contactType: 'PERSON'\n"
    "  countryCode: 'fillmein'\n"
    "  email: 'fillmein'\n"
    "  firstName: 'fillmein'\n"
    "  lastName: 'fillmein'\n"
    "  phoneNumber: 'fillmein'\n"
    "  state: 'fillmein'\n"
    "  zipCode: 'fillmein'\n"
    "\n"
    "# A list of regexes to be run against paths in the current directory.  Any file path matching "
    "any of these regexes will not be synced to s3\n"
    "exclude:\n"
    "  - \"wexil\\\\.yml\"\n"
    "  - \"^\\\\.git\"\n"
    "  - \"\\\\.DS_Store\"\n";

// The value as the inside of a YAML double-quoted scalar. Besides the C0 controls, U+0085 (next
// line), U+2028 (line separator) and U+2029 (paragraph separator) are escaped: YAML counts them
// as line breaks, which a reader folds into a space, taking the blanks around them too.
std::string QuoteInside(const std::string& v) {
  static const std::pair<std::string_view, std::string_view> kBreaks[] = {
      {"\xC2\x85", "\\N"}, {"\xE2\x80\xA8", "\\L"}, {"\xE2\x80\xA9", "\\P"}};
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(v[i]);
    bool escaped = false;
    for (const auto& [bytes, escape] : kBreaks) {
      if (v.compare(i, bytes.size(), bytes) == 0) {
        out += escape;
        i += bytes.size() - 1;
        escaped = true;
        break;
      }
    }
    if (escaped) continue;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

}  // namespace

std::string generateConfig(const std::string& domain, const std::string& name,
                           const std::string& region) {
  const std::pair<std::string, std::string> data[] = {
      {"{{.domain}}", QuoteInside(domain)},
      {"{{.name}}", QuoteInside(name)},
      {"{{.region}}", QuoteInside(region)},
  };
  // One pass over the template, so that a value that itself holds a placeholder stays as it is.
  std::string tmpl = kConfigTemplate, out;
  for (size_t i = 0; i < tmpl.size();) {
    bool replaced = false;
    for (const auto& [placeholder, value] : data) {
      if (tmpl.compare(i, placeholder.size(), placeholder) == 0) {
        out += value;
        i += placeholder.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += tmpl[i++];
  }
  return out;
}

void writeFile(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) check(Status::Error("open " + path + ": " + std::strerror(errno)));
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      check(Status::Error("write " + path + ": " + std::strerror(err)));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) check(Status::Error("close " + path + ": " + std::strerror(errno)));
}

void runInit(const std::string& domain, const std::string& name, const std::string& region) {
  log("Initializing...");
  if (::mkdir(name.c_str(), 0755) != 0) {
    fatal("mkdir " + name + ": " + std::strerror(errno));
  }
  std::string config = generateConfig(domain, name, region);
  writeFile(name + "/" + kConfigFileName, config);
  logln("done");
  logln("You'll need to edit wexil.yml to fill in contact details if you want to use wexil "
        "register domain names.");
}

}  // namespace wexil
