// Test helpers: a temporary folder removed at the end of the test, and where the built
// programs are.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace brennoak::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// build/bin/<name>, from BRENNOAK_BIN_DIR that ctest sets.
std::filesystem::path bin_path(const std::string& name);

// A file of the source tree the tests were built from, from BRENNOAK_SOURCE_DIR that ctest
// sets (the working folder's when it is not set).
std::filesystem::path source_path(const std::string& relative);

// True when the program is on PATH.
bool have_program(const std::string& name);

struct CommandResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};
// Runs argv (no shell) with optional standard input, capturing both outputs.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& input = {});

}  // namespace brennoak::testing
