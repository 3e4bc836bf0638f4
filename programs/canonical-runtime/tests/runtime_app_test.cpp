// The whole run of the runtime in-process, with the input side replaced through its hook.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "child_process.hpp"
#include "kestova/canonical/runtime_app.hpp"
#include "media_peers.hpp"

using namespace kestova::canonical;
using kestova::testing::freePort;
using kestova::testing::readText;
using kestova::testing::TempDir;

// Each row makes the hooked accept loop throw something different, then checks the exit code, the
// state document and the summary that the run leaves behind.
TEST(RuntimeLifecycle, WhateverEscapesAThreadEndsTheRunFailedWithItsFinalDocument) {
  struct Row {
    const char* name;
    std::function<void()> escape;
  };
  // An int does not derive from std::exception, so a handler for that type alone would let the
  // second row through.
  const Row rows[] = {
      {"a standard exception", [] { throw std::runtime_error("boom"); }},
      {"any other thrown value", [] { throw 7; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh directory for each row keeps the second row from reading documents left by the
    // first.
    TempDir dir;
    // The test never creates the stop file, so the run has to end through the throw.
    const std::vector<std::string> arguments = {
        "--input-endpoint", std::to_string(freePort()), "--live-endpoint",
        std::to_string(freePort()), "--disable-high-quality", "--state-path",
        dir / "state.json", "--summary-path", dir / "summary.json",
        "--stop-file", dir / "stop"};
    RuntimeHooks hooks;
    hooks.acceptInputLoop = [&row](CanonicalRuntime&, kestova::platform::SocketHandle) {
      row.escape();
    };
    EXPECT_EQ(runCanonicalRuntime(arguments, RuntimeEnvironment{}, hooks), 4);
    const nlohmann::json document = nlohmann::json::parse(readText(dir / "state.json"));
    EXPECT_EQ(document["core"]["state"], "failed");
    EXPECT_EQ(document["core"]["exitReason"], "internal_error");
    // Live is the only route given an endpoint and High Quality is disabled, yet all four must
    // read failed.
    for (const char* route : {"live", "highQuality", "programThru", "lowLatency"}) {
      EXPECT_EQ(document["outputs"][route]["state"], "failed") << route;
    }
    // Compared as raw text, so the summary must match the last state document byte for byte, not
    // just in its fields.
    EXPECT_EQ(readText(dir / "summary.json"), readText(dir / "state.json"));
  }
}
