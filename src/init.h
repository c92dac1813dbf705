// The init command: a new project directory with a first wexil.yml made from a fixed template.
#ifndef WEXIL_INIT_H_
#define WEXIL_INIT_H_

#include <string>

namespace wexil {

// Creates the directory `name` (one level, mode 0755) and writes name/wexil.yml into it, printing
// progress. Ends the process on failure: status 1 when the directory cannot be made, 2 through
// check() when the file cannot be written.
void runInit(const std::string& domain, const std::string& name, const std::string& region);

// The project-file template filled with the three values. A value is placed between the
// template's double quotes as it is, except that a double quote, a backslash or a control
// character is written as a YAML double-quoted escape, so that every value reads back unchanged.
std::string generateConfig(const std::string& domain, const std::string& name,
                           const std::string& region);

// Creates or empties the file `path` (mode 0644) and writes all of `content`; any failure goes to
// check().
void writeFile(const std::string& path, const std::string& content);

}  // namespace wexil

#endif  // WEXIL_INIT_H_
