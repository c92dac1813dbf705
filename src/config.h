// The project file, wexil.yml: its two records and its lenient reading.
#ifndef WEXIL_CONFIG_H_
#define WEXIL_CONFIG_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"

namespace wexil {

// The registrant contact given to the registrar when the tool registers the domain.
struct contactDetailsType {
  std::string Address1;
  std::string Address2;
  std::string City;
  std::string ContactType;
  std::string CountryCode;
  std::string Email;
  std::string FirstName;
  std::string LastName;
  std::string PhoneNumber;
  std::string State;
  std::string ZipCode;
  bool operator==(const contactDetailsType&) const = default;
};

// One Cache-Control rule of the publishing settings: paths that `Match` finds (an unanchored
// RE2 search, as the exclusion patterns) get `Value` as their Cache-Control; "" sends none.
struct cacheControlRuleType {
  std::string Match;
  std::string Value;
  bool operator==(const cacheControlRuleType&) const = default;
};

// Opt-in publishing settings, under the key "publish". At their defaults (no "publish" key)
// every file is uploaded, one after another, and nothing is compared or deleted.
struct publishType {
  int Parallel = 1;             // files in flight at once, 1 to kMaxParallel
  bool SkipUnchanged = false;   // upload only files whose object differs (size and ETag)
  bool DeleteRemoved = false;   // delete objects whose file is gone (never excluded keys)
  int64_t MaxDelete = 256;      // more deletions than this end the run before any is made
  std::vector<cacheControlRuleType> CacheControl;  // first match wins
  bool operator==(const publishType&) const = default;
  bool IsDefault() const { return *this == publishType{}; }
};

inline constexpr int kMaxParallel = 64;

// The project settings.
struct configType {
  std::string Domain;
  std::string Name;
  std::string Region;
  contactDetailsType DomainContact;
  std::vector<std::string> Exclude;  // regular expressions of paths not to upload
  publishType Publish;
  bool operator==(const configType&) const = default;
};

// The project file's name, looked up in the current working directory.
inline constexpr const char kConfigFileName[] = "wexil.yml";

// Reads the YAML text `yaml` into `*config` (which must start empty) by the lenient rules:
// unknown keys are ignored, missing and null values leave fields empty, any scalar gives its text
// as written. Returns the YAML reader's error text on a syntax error ("yaml: line N: ...") or on
// type mismatches ("yaml: unmarshal errors:" and one line per mismatch, in file order), or, for
// well-typed publishing settings out of their range, "invalid publish settings:" and one line per
// fault, in file order ("\n  line N: parallel must be from 1 to 64, not 0"); on error,
// `*config` is left as it was.
Status parseConfig(std::string_view yaml, configType* config);

// Reads the whole file at `path` into `*content`. The error text is "open PATH: REASON" or
// "read PATH: REASON", with the system's description of the error.
Status readWholeFile(const std::string& path, std::string* content);

// Reads wexil.yml from the current directory. Returns only on success; otherwise ends the process
// with "Error reading wexil.yml" or "Error parsing wexil.yml" and the error text, status 1.
configType getConfig();

}  // namespace wexil

#endif  // WEXIL_CONFIG_H_
