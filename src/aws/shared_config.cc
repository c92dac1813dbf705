#include "aws/shared_config.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace wexil::aws {
namespace {

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Reads a whole file; false when it cannot be opened or read.
bool ReadAll(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return false;
  *out = ss.str();
  return true;
}

}  // namespace

bool ParseIni(const std::string& text, IniFile* out, std::string* error) {
  std::istringstream in(text);
  std::string raw;
  std::string section;
  bool have_section = false;
  std::string last_key;  // the key that indented lines continue
  int lineno = 0;
  while (std::getline(in, raw)) {
    ++lineno;
    std::string line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    bool indented = raw[0] == ' ' || raw[0] == '\t';
    if (indented && have_section && !last_key.empty()) {
      // Continuation of the last key: a nested "key = value" or more text of its value.
      auto eq = line.find('=');
      auto& sec = (*out)[section];
      if (eq != std::string::npos) {
        sec[last_key + "." + Trim(line.substr(0, eq))] = Trim(line.substr(eq + 1));
      } else {
        std::string& v = sec[last_key];
        v += (v.empty() ? "" : "\n") + line;
      }
      continue;
    }
    if (line[0] == '[') {
      if (line.back() != ']') {
        *error = "line " + std::to_string(lineno) + ": unterminated section header";
        return false;
      }
      section = Trim(line.substr(1, line.size() - 2));
      have_section = true;
      last_key.clear();
      (*out)[section];
      continue;
    }
    auto eq = line.find_first_of("=:");
    if (eq == std::string::npos) {
      *error = "line " + std::to_string(lineno) + ": expected \"key = value\"";
      return false;
    }
    if (!have_section) {
      *error = "line " + std::to_string(lineno) + ": key outside of any [section]";
      return false;
    }
    last_key = Trim(line.substr(0, eq));
    if (last_key.empty()) {
      *error = "line " + std::to_string(lineno) + ": empty key";
      return false;
    }
    (*out)[section][last_key] = Trim(line.substr(eq + 1));
  }
  return true;
}

std::string ExpandHome(const std::string& path) {
  if (path == "~" || path.rfind("~/", 0) == 0) return Env("HOME") + path.substr(1);
  return path;
}

Profile SharedConfig::GetProfile(const std::string& name) const {
  Profile p;
  p.name = name;
  auto merge = [&](const IniFile& file, const std::string& section,
                   std::map<std::string, std::string>* apart) {
    auto it = file.find(section);
    if (it == file.end()) return;
    p.found = true;
    for (const auto& [k, v] : it->second) {
      p.values[k] = v;
      (*apart)[k] = v;
    }
  };
  // The config file names its sections "profile NAME", except the default one.
  if (name == "default") merge(config, "default", &p.config_values);
  merge(config, "profile " + name, &p.config_values);
  merge(credentials, name, &p.credentials_values);  // the credentials file wins
  return p;
}

Outcome<SharedConfig> LoadSharedConfig() {
  SharedConfig cfg;
  std::string cred = Env("AWS_SHARED_CREDENTIALS_FILE");
  std::string conf = Env("AWS_CONFIG_FILE");
  cfg.credentials_path = ExpandHome(cred.empty() ? "~/.aws/credentials" : cred);
  cfg.config_path = ExpandHome(conf.empty() ? "~/.aws/config" : conf);
  cfg.profile_name = Env("AWS_PROFILE");
  if (cfg.profile_name.empty()) cfg.profile_name = "default";
  for (auto [path, ini] : {std::pair{&cfg.credentials_path, &cfg.credentials},
                           std::pair{&cfg.config_path, &cfg.config}}) {
    std::string text;
    if (!ReadAll(*path, &text)) continue;  // absent or unreadable: skipped
    std::string err;
    if (!ParseIni(text, ini, &err)) {
      // The cause names the line only: the line itself may hold a secret.
      return ServiceError::Local("SharedConfigLoadError",
                                 "failed to load shared config file, " + *path, err);
    }
  }
  if (!Env("AWS_PROFILE").empty() && !cfg.SelectedProfile().found) {
    return ServiceError::Local("ProfileNotFound",
                               "The config profile (" + cfg.profile_name + ") could not be found");
  }
  return cfg;
}

}  // namespace wexil::aws
