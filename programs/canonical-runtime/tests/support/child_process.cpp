/*
 * Runs a program as a child process with its output captured in files, so a test can wait for it,
 * signal it and read what it wrote. The files need no reader while the child runs, and each read
 * starts from their beginning, also after the child has ended. The process handle stays empty when
 * the start fails, and the methods that use it check for that first.
 */
#include "child_process.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kestova::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  // The process id separates test processes and the counter separates objects within one: process
  // 4242 gets kestova-test-4242-0, then kestova-test-4242-1.
  path_ = fs::temp_directory_path() /
          ("kestova-test-" + std::to_string(platform::currentProcessId()) + "-" +
           std::to_string(counter++));
  // Process ids are reused, so an earlier run may have left a folder of the same name; its files
  // must not leak into this test.
  fs::remove_all(path_);
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string binDir() {
  const char* dir = std::getenv("KESTOVA_BIN_DIR");
  return dir ? dir : "";
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  // A file that is missing or empty adds nothing to the stream, so both read as an empty string.
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  // A final newline adds no empty line ("a\nb\n" gives two), but an unfinished last line is
  // returned too, so a line the child is still writing can show up cut short.
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

ChildProcess::ChildProcess(const std::string& program, std::vector<std::string> arguments,
                           const fs::path& folder, const std::string& name,
                           std::vector<std::pair<std::string, std::string>> environment)
    : stdoutPath_(folder / (name + ".stdout")), stderrPath_(folder / (name + ".stderr")) {
  platform::ProcessOptions options;
  options.executable = (fs::path(binDir()) / program).string();
  options.arguments = std::move(arguments);
  options.workingDirectory = folder.string();
  options.standardInput = platform::ChildStdio::null();
  options.standardOutput = platform::ChildStdio::file(stdoutPath_.string());
  options.standardError = platform::ChildStdio::file(stderrPath_.string());
  options.environment = std::move(environment);
  options.killWithParent = true;
  process_ = platform::Process::start(options, nullptr, nullptr);
}

ChildProcess::~ChildProcess() { kill(); }

int ChildProcess::pid() const { return process_ ? process_->pid() : -1; }

std::optional<int> ChildProcess::waitForExit(std::int64_t timeoutMs) {
  if (!process_) {
    return std::nullopt;
  }
  return process_->waitForExit(timeoutMs);
}

bool ChildProcess::running() { return process_ && !process_->exitCode().has_value(); }

bool ChildProcess::signal(platform::Process::Signal signal) {
  return process_ && process_->sendSignal(signal);
}

void ChildProcess::kill() {
  // Checking the exit code makes a second call harmless, as when a test kills the child and the
  // destructor follows.
  if (process_ && !process_->exitCode()) {
    process_->terminate(137);
    process_->waitForExit(5000);
  }
}

std::string ChildProcess::hangReport() const {
  std::string report = "--- standard output:\n" + standardOutput() + "--- standard error:\n" +
                       standardError() + "--- threads:\n";
  if (!process_) {
    return report + "(not started)\n";
  }
  std::string debugger;
  if (const char* path = std::getenv("PATH")) {
    std::istringstream folders(path);
    // The first match in PATH order wins, and an empty entry means the current folder:
    // "/opt/bin::/usr/bin" tries /opt/bin/gdb, ./gdb, then /usr/bin/gdb.
    for (std::string folder; std::getline(folders, folder, ':') && debugger.empty();) {
      const fs::path candidate = fs::path(folder.empty() ? "." : folder) / "gdb";
      std::error_code ignored;
      if (fs::is_regular_file(candidate, ignored)) {
        debugger = candidate.string();
      }
    }
  }
  if (debugger.empty()) {
    return report + "(gdb is not installed)\n";
  }
  const fs::path stacksPath = stdoutPath_.parent_path() / (stdoutPath_.stem().string() + ".stacks");
  platform::ProcessOptions options;
  options.executable = debugger;
  // -nx skips the user's gdb start-up files, and -batch makes gdb exit after the command instead
  // of waiting for input.
  options.arguments = {"-nx", "-batch", "-p", std::to_string(pid()), "-ex",
                       "thread apply all bt"};
  options.standardInput = platform::ChildStdio::null();
  options.standardOutput = platform::ChildStdio::file(stacksPath.string());
  options.standardError = platform::ChildStdio::file(stacksPath.string() + ".err");
  options.killWithParent = true;
  std::optional<platform::Process> gdb = platform::Process::start(options, nullptr, nullptr);
  if (!gdb) {
    return report + "(gdb did not start)\n";
  }
  // Reading the stacks of a large program takes seconds on a loaded machine; a debugger that
  // hangs itself must not hold the test.
  if (!gdb->waitForExit(120'000)) {
    gdb->terminate(137);
    gdb->waitForExit(5000);
    report += "(gdb did not finish)\n";
  }
  // gdb's own errors are included, so a refused attach explains itself; after a timeout this still
  // adds the stacks written so far.
  return report + readText(stacksPath) + readText(stacksPath.string() + ".err");
}

bool ChildProcess::waitForOutput(const std::string& needle, std::int64_t timeoutMs) const {
  // Each poll searches the whole output again, so text written before the call counts, and so does
  // text that arrives in pieces.
  return eventually([&] { return standardOutput().find(needle) != std::string::npos; }, timeoutMs);
}

}  // namespace kestova::testing
