// The shared AWS files: the credentials file (~/.aws/credentials, or AWS_SHARED_CREDENTIALS_FILE)
// and the config file (~/.aws/config, or AWS_CONFIG_FILE, whose sections are "[profile NAME]",
// and "[default]" for the default profile). Both are INI files.
#ifndef WEXIL_AWS_SHARED_CONFIG_H_
#define WEXIL_AWS_SHARED_CONFIG_H_

#include <map>
#include <optional>
#include <string>

#include "aws/error.h"

namespace wexil::aws {

// Section name -> key -> value. Keys are kept as written (lower case by convention); the
// indented lines of a nested block ("s3 =" followed by indented "key = value" lines) are stored
// as "s3.key".
using IniFile = std::map<std::string, std::map<std::string, std::string>>;

// Parses INI text. Returns false with *error ("line N: ...") when the text is not an INI file:
// a line that is neither blank, a comment ("#" or ";"), a "[section]" header, "key = value", nor
// an indented continuation; or a key before the first section.
bool ParseIni(const std::string& text, IniFile* out, std::string* error);

// The settings of one profile, merged from both files (the credentials file wins), and the
// section of each file apart (for the static keys, which are taken from one file at a time).
struct Profile {
  std::string name;
  bool found = false;  // the profile has a section in either file
  std::map<std::string, std::string> values;
  std::map<std::string, std::string> credentials_values;  // its section of the credentials file
  std::map<std::string, std::string> config_values;       // its section of the config file
  std::string Get(const std::string& key) const { return Lookup(values, key); }
  static std::string Lookup(const std::map<std::string, std::string>& values,
                            const std::string& key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  }
};

struct SharedConfig {
  std::string credentials_path;
  std::string config_path;
  IniFile credentials;  // empty when the file is absent or unreadable
  IniFile config;
  std::string profile_name;  // AWS_PROFILE, else "default"

  // The selected profile (profile_name).
  Profile SelectedProfile() const { return GetProfile(profile_name); }
  Profile GetProfile(const std::string& name) const;
};

// Reads both files afresh. A file that is absent or cannot be read is skipped; a file that
// exists but cannot be parsed fails with code "SharedConfigLoadError". A profile that
// AWS_PROFILE names and neither file holds fails with code "ProfileNotFound" and the message
// "The config profile (NAME) could not be found", as the AWS CLI says it: credentials from
// any other source would act as another identity than the one asked for.
Outcome<SharedConfig> LoadSharedConfig();

// "~" or "~/..." expanded with HOME.
std::string ExpandHome(const std::string& path);

}  // namespace wexil::aws

#endif  // WEXIL_AWS_SHARED_CONFIG_H_
