#pragma once
// A stand-in smartctl for tests: a shell script in a private temporary folder
// that logs its arguments and answers by rules on its argument line.

#include <sys/stat.h>

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/fixture_tree.h"

namespace vantorix::testing {

class FakeSmartctl {
 public:
  struct Rule {
    std::string pattern;  // a shell case pattern matched against "$*"
    std::string action;   // shell commands, e.g. "cat FILE; exit 4"
  };

  // Answers "--scan --json" with an empty device list unless a rule says otherwise.
  FakeSmartctl(std::initializer_list<Rule> rules) {
    path_ = folder_.path() / "smartctl";
    log_ = folder_.path() / "calls.log";
    std::ofstream script(path_);
    script << "#!/bin/sh\necho \"$*\" >> '" << log_.string() << "'\ncase \"$*\" in\n";
    for (const Rule& rule : rules) script << "  " << rule.pattern << ") " << rule.action << ";;\n";
    script << "  --scan*) echo '{\"devices\":[]}'; exit 0;;\n";
    script << "  *) echo '{\"smartctl\":{\"exit_status\":2}}'; exit 2;;\nesac\n";
    script.close();
    ::chmod(path_.c_str(), 0755);
  }

  static std::string Answer(const std::string& fixture, int exit_code) {
    return "cat '" + std::string(VANTORIX_FIXTURES_DIR) + "/smartctl/" + fixture + "'; exit " +
           std::to_string(exit_code);
  }

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& folder() const { return folder_.path(); }

  std::vector<std::string> Calls() const {
    std::ifstream in(log_);
    std::vector<std::string> calls;
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }

 private:
  TempFolder folder_;
  std::filesystem::path path_;
  std::filesystem::path log_;
};

}  // namespace vantorix::testing
