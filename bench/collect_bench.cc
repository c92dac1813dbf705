// Runs the site file collection once over a tree and prints how many files it listed, so that a
// script can time it as a process beside `find`. Usage: collect_bench ROOT [PATTERN...]
#include <cstdio>
#include <string>
#include <vector>

#include "site_files.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ROOT [PATTERN...]\n", argv[0]);
    return 2;
  }
  std::vector<std::string> patterns(argv + 2, argv + argc);
  std::vector<std::string> files;
  wexil::Status status = wexil::CollectSiteFiles(
      patterns, &files, [](const std::string& line) { std::fputs(line.c_str(), stderr); },
      argv[1]);
  if (!status.ok()) {
    std::fprintf(stderr, "%s %s\n", std::string(wexil::kInvalidExcludeRegexMessage).c_str(),
                 status.message().c_str());
    return 1;
  }
  std::printf("%zu\n", files.size());
  return 0;
}
