#pragma once
// Running the project's programs as real child processes in system tests: standard output and
// error go to files in a test folder, and the helpers wait on them with deadlines.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestova/platform/process.hpp"

namespace kestova::testing {

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The folder of the built programs (KESTOVA_BIN_DIR).
std::string binDir();

std::string readText(const std::filesystem::path& path);
std::vector<std::string> splitLines(const std::string& text);

// Polls until the predicate holds; false on timeout.
template <class Predicate>
bool eventually(Predicate predicate, std::int64_t timeoutMs, std::int64_t stepMs = 10);

class ChildProcess {
 public:
  // Starts `program` from the build's bin folder; its output goes to <name>.stdout / .stderr in
  // `folder`.
  ChildProcess(const std::string& program, std::vector<std::string> arguments,
               const std::filesystem::path& folder, const std::string& name,
               std::vector<std::pair<std::string, std::string>> environment = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return process_.has_value(); }
  int pid() const;
  std::optional<int> waitForExit(std::int64_t timeoutMs);
  bool running();
  bool signal(platform::Process::Signal signal);
  void kill();

  std::string standardOutput() const { return readText(stdoutPath_); }
  std::string standardError() const { return readText(stderrPath_); }
  std::vector<std::string> outputLines() const { return splitLines(standardOutput()); }
  std::vector<std::string> errorLines() const { return splitLines(standardError()); }
  bool waitForOutput(const std::string& needle, std::int64_t timeoutMs) const;

  // What a child that did not end in time was doing, for the test's failure message: its
  // standard output and error so far and the stack of every thread (from gdb when it is
  // installed; the attach pauses the child only while the stacks are read).
  std::string hangReport() const;

 private:
  std::optional<platform::Process> process_;
  std::filesystem::path stdoutPath_;
  std::filesystem::path stderrPath_;
};

}  // namespace kestova::testing

#include "child_process_impl.hpp"
