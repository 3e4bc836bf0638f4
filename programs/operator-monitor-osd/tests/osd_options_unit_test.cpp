// The OSD's command line: every option required, first occurrence wins, the strict window handle
// and the pipe and summary checks, each failure with its message.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "kestova/operator_monitor_osd/osd_options.hpp"

namespace kestova::osd {
namespace {

std::vector<std::string> withHandle(const std::string& handle) {
  return {"operator-monitor-osd", "--pipe-name", "\\\\.\\pipe\\osd-test", "--stop-event",
          "Local\\stop",          "--ready-event", "Local\\ready",        "--summary-path",
          "/tmp/summary.json",    "--target-hwnd", handle};
}

// The message of what parseOsdOptions throws, or "" when it succeeds.
std::string failureOf(const std::vector<std::string>& arguments, std::uint64_t* handle = nullptr) {
  try {
    const OsdOptions options = parseOsdOptions(arguments);
    if (handle != nullptr) *handle = options.targetHwnd;
    return "";
  } catch (const std::exception& failure) {
    return failure.what();
  }
}

TEST(OsdOptions, AllOptionsAreReadInAnyOrder) {
  const std::vector<std::string> arguments = {
      "osd", "--target-hwnd", "0x200001", "extra", "--summary-path", "s.json", "--ready-event",
      "R",   "--stop-event",  "S",        "--pipe-name", "\\\\.\\pipe\\p"};
  const OsdOptions options = parseOsdOptions(arguments);
  EXPECT_EQ(options.pipeName, "\\\\.\\pipe\\p");
  EXPECT_EQ(options.targetHwnd, 0x200001u);
  EXPECT_EQ(options.stopEventName, "S");
  EXPECT_EQ(options.readyEventName, "R");
  EXPECT_EQ(options.summaryPath, "s.json");
}

TEST(OsdOptions, WindowHandleNotations) {
  struct Case {
    const char* text;
    const char* message;  // "" when accepted
    std::uint64_t value;
  };
  const Case cases[] = {
      {"2097153", "", 2097153},
      {"0x200001", "", 0x200001},
      {"0X1a", "", 0x1a},
      {"017", "", 15},  // leading 0: octal, as C reads it
      {"18446744073709551615", "", 18446744073709551615ull},
      {"0x100000000", "", 0x100000000ull},  // no X window, which the run reports, not the parse
      {"", "invalid stoull argument", 0},
      {"abc", "invalid stoull argument", 0},
      {"-", "invalid stoull argument", 0},
      {"x12", "invalid stoull argument", 0},
      {"18446744073709551616", "stoull argument out of range", 0},
      {"0x1ffffffffffffffff", "stoull argument out of range", 0},
      {"0", "invalid target HWND", 0},
      {"0x0", "invalid target HWND", 0},
      {"0x", "invalid target HWND", 0},
      {"08", "invalid target HWND", 0},
      {"12a", "invalid target HWND", 0},
      {"12 ", "invalid target HWND", 0},
      // A sign or white space never passes, so "-18446744073709551615" cannot wrap round to 1.
      {"-1", "invalid target HWND", 0},
      {"-18446744073709551615", "invalid target HWND", 0},
      {"+5", "invalid target HWND", 0},
      {" 5", "invalid target HWND", 0},
  };
  for (const Case& c : cases) {
    std::uint64_t value = 0;
    EXPECT_EQ(failureOf(withHandle(c.text), &value), c.message) << '"' << c.text << '"';
    if (std::string(c.message).empty()) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
}

TEST(OsdOptions, MissingOptionsAndTheirOrder) {
  const std::vector<std::string> full = withHandle("5");
  // Dropping any option (with its value) fails the same way.
  for (std::size_t drop = 1; drop < full.size(); drop += 2) {
    std::vector<std::string> arguments = full;
    arguments.erase(arguments.begin() + static_cast<long>(drop),
                    arguments.begin() + static_cast<long>(drop) + 2);
    EXPECT_EQ(failureOf(arguments), "missing required command-line argument") << full[drop];
  }
  // An option as the very last argument has no value: it does not count.
  std::vector<std::string> trailing = full;
  trailing.erase(trailing.end() - 2, trailing.end());
  trailing.push_back("--target-hwnd");
  EXPECT_EQ(failureOf(trailing), "missing required command-line argument");
  EXPECT_EQ(failureOf({"osd"}), "missing required command-line argument");
  EXPECT_EQ(failureOf({"osd", "--pipe-name"}), "missing required command-line argument");
  // Names are case-sensitive.
  std::vector<std::string> upper = full;
  upper[1] = "--Pipe-Name";
  EXPECT_EQ(failureOf(upper), "missing required command-line argument");
  // The options are all looked up before the handle is checked.
  std::vector<std::string> badHandleNoPipe = withHandle("0");
  badHandleNoPipe.erase(badHandleNoPipe.begin() + 1, badHandleNoPipe.begin() + 3);
  EXPECT_EQ(failureOf(badHandleNoPipe), "missing required command-line argument");
  // The handle is checked before the pipe name.
  std::vector<std::string> badBoth = withHandle("0");
  badBoth[2] = "pipe";
  EXPECT_EQ(failureOf(badBoth), "invalid target HWND");
}

TEST(OsdOptions, FirstOccurrenceWins) {
  std::vector<std::string> arguments = withHandle("7");
  arguments.insert(arguments.end(), {"--target-hwnd", "9", "--pipe-name", "bad"});
  std::uint64_t value = 0;
  EXPECT_EQ(failureOf(arguments, &value), "");
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(parseOsdOptions(arguments).pipeName, "\\\\.\\pipe\\osd-test");
}

TEST(OsdOptions, PipeNameAndSummaryPathChecks) {
  struct Case {
    const char* pipe;
    const char* summary;
    bool accepted;
  };
  const Case cases[] = {
      {"\\\\.\\pipe\\", "s", true},  // the bare prefix passes; the server then fails to start
      {"\\\\.\\pipe\\x", "s", true},
      {"\\\\.\\PIPE\\x", "s", false},
      {"\\\\.\\pipe", "s", false},
      {"pipe-name", "s", false},
      {"", "s", false},
      {"\\\\.\\pipe\\x", "", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = withHandle("5");
    arguments[2] = c.pipe;
    arguments[8] = c.summary;
    EXPECT_EQ(failureOf(arguments), c.accepted ? "" : "invalid OSD process argument")
        << c.pipe << " / " << c.summary;
  }
}

}  // namespace
}  // namespace kestova::osd
