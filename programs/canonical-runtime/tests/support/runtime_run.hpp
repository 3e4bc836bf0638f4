#pragma once
// One run of kestova-canonical-runtime as a child process in its own folder, with numeric
// endpoints, its state document and its stop file.

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "media_peers.hpp"

namespace kestova::testing {

// One run of the runtime in its own folder, with numeric endpoints.
class RuntimeRun {
 public:
  explicit RuntimeRun(std::vector<std::string> outputs,
                      std::vector<std::pair<std::string, std::string>> environment = {})
      : inputPort_(freePort()) {
    std::vector<std::string> arguments = {"--input-endpoint", std::to_string(inputPort_),
                                          "--state-path",     dir_ / "state/state.json",
                                          "--summary-path",   dir_ / "summary.json",
                                          "--stop-file",      dir_ / "stop"};
    arguments.insert(arguments.end(), outputs.begin(), outputs.end());
    arguments_ = std::move(arguments);
    environment_ = std::move(environment);
  }

  void start() {
    process_ = std::make_unique<ChildProcess>("kestova-canonical-runtime", arguments_, dir_.path(),
                                              "runtime", environment_);
    ASSERT_TRUE(process_->started());
  }

  ChildProcess& process() { return *process_; }
  std::uint16_t inputPort() const { return inputPort_; }
  std::string statePath() const { return dir_ / "state/state.json"; }
  const TempDir& dir() const { return dir_; }

  void touchStop() { std::ofstream(dir_ / "stop") << "stop\n"; }

  // The state document; a reader sees a whole document at every moment once the first one is
  // written (the runtime publishes it only after its start-up barriers).
  nlohmann::json document() const {
    eventually([&] { return std::filesystem::exists(statePath()); }, 15000);
    return nlohmann::json::parse(readText(statePath()));
  }

  bool waitForDocument(const std::function<bool(const nlohmann::json&)>& predicate, std::int64_t timeoutMs) {
    return eventually(
        [&] {
          const std::string text = readText(statePath());
          return !text.empty() && predicate(nlohmann::json::parse(text));
        },
        timeoutMs, 25);
  }

  int stopByFile() {
    touchStop();
    const auto code = process_->waitForExit(20000);
    EXPECT_TRUE(code.has_value()) << "the runtime did not stop";
    return code.value_or(-1);
  }

 private:
  TempDir dir_;
  std::uint16_t inputPort_;
  std::vector<std::string> arguments_;
  std::vector<std::pair<std::string, std::string>> environment_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace kestova::testing
