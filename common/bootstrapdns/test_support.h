// Small helpers of the package's tests: running a program and a temporary folder.
#pragma once

#include <string>
#include <vector>

namespace veyra::bootstrapdns::testsupport {

struct RunResult {
  int status = -1;  // exit status; -1 when the program could not be started or ended by a signal
  std::string out;  // standard output and standard error together
};

// Runs argv[0] (looked up on PATH when it has no slash) without a shell and waits for it.
RunResult RunProgram(const std::vector<std::string>& argv);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace veyra::bootstrapdns::testsupport
