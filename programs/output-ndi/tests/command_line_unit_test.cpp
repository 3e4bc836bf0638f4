// The adapter's command line, its console lines, the start-failure codes and the error response:
// everything the program says before or without a control connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestova/output_ndi/command_line.hpp"
#include "kestova/output_ndi/console_output.hpp"
#include "kestova/output_ndi/control_protocol.hpp"
#include "kestova/output_ndi/host_controller.hpp"

namespace kestova::output_ndi {
namespace {

struct ParseCase {
  std::vector<std::string> arguments;
  std::string error;
  std::string configPath;
  std::string command;
  std::uint32_t runSeconds;
  bool help;
};

constexpr const char* kRunSecondsError = "--run-seconds must be an integer from 1 to 86400";

TEST(ParseArguments, TableOfArgumentLists) {
  const ParseCase cases[] = {
      {{}, "", "", "", 0, false},
      {{"--config", "a.json"}, "", "a.json", "", 0, false},
      // A value is the next argument whatever it holds.
      {{"--config", "--help"}, "", "--help", "", 0, false},
      {{"--command", "--config"}, "", "", "--config", 0, false},
      // The last of a repeated option wins.
      {{"--config", "a", "--config", "b"}, "", "b", "", 0, false},
      {{"--config"}, "--config requires a value", "", "", 0, false},
      {{"--command"}, "--command requires a value", "", "", 0, false},
      {{"--run-seconds"}, "--run-seconds requires a value", "", "", 0, false},
      // An empty command means host mode.
      {{"--command", ""}, "", "", "", 0, false},
      {{"--headless", "--config", "c"}, "", "c", "", 0, false},
      // Parsing goes on after --help; the entry shows the usage text whatever follows.
      {{"--help", "x"}, "unknown option: x", "", "", 0, true},
      {{"-h"}, "", "", "", 0, true},
      {{"/?"}, "", "", "", 0, true},
      // Parsing stops at the first error: the later --help is never seen.
      {{"x", "--help"}, "unknown option: x", "", "", 0, false},
      {{"--Config", "a"}, "unknown option: --Config", "", "", 0, false},
      {{"--config=a"}, "unknown option: --config=a", "", "", 0, false},
      // Argument bytes are echoed unchanged, valid UTF-8 or not.
      {{"\xff"}, "unknown option: \xff", "", "", 0, false},
      {{"--command", "st\xc3\xa4tus"}, "", "", "st\xc3\xa4tus", 0, false},
      {{"--command", "\xff"}, "", "", "\xff", 0, false},
      // Run seconds: strtol's reading, whole argument, range 1..86400 checked before narrowing.
      {{"--run-seconds", "1"}, "", "", "", 1, false},
      {{"--run-seconds", "86400"}, "", "", "", 86400, false},
      {{"--run-seconds", " 7"}, "", "", "", 7, false},
      {{"--run-seconds", "+7"}, "", "", "", 7, false},
      {{"--run-seconds", "007"}, "", "", "", 7, false},
      {{"--run-seconds", "0"}, kRunSecondsError, "", "", 0, false},
      {{"--run-seconds", "86401"}, kRunSecondsError, "", "", 0, false},
      {{"--run-seconds", "5x"}, kRunSecondsError, "", "", 0, false},
      {{"--run-seconds", "5 "}, kRunSecondsError, "", "", 0, false},
      {{"--run-seconds", ""}, kRunSecondsError, "", "", 0, false},
      {{"--run-seconds", " "}, kRunSecondsError, "", "", 0, false},
      {{"--run-seconds", "-1"}, kRunSecondsError, "", "", 0, false},
      {{"--run-seconds", "0x10"}, kRunSecondsError, "", "", 0, false},
      // Values that a 32-bit narrowing would turn into 1 or 86400.
      {{"--run-seconds", "4294967297"}, kRunSecondsError, "", "", 0, false},
      {{"--run-seconds", "-4294967295"}, kRunSecondsError, "", "", 0, false},
      {{"--run-seconds", "4295053696"}, kRunSecondsError, "", "", 0, false},
      {{"--run-seconds", "99999999999999999999999"}, kRunSecondsError, "", "", 0, false},
      {{"--run-seconds", "-99999999999999999999999"}, kRunSecondsError, "", "", 0, false},
      // An error after a good value keeps what was read before it.
      {{"--config", "c", "--run-seconds", "0", "--command", "status"}, kRunSecondsError, "c", "",
       0, false},
  };
  for (const ParseCase& c : cases) {
    std::string label;
    for (const std::string& argument : c.arguments) {
      label += "[" + argument + "]";
    }
    SCOPED_TRACE(label);
    const CommandLineOptions options = parseArguments(c.arguments);
    EXPECT_EQ(options.error, c.error);
    EXPECT_EQ(options.configPath, c.configPath);
    EXPECT_EQ(options.command, c.command);
    EXPECT_EQ(options.runSeconds, c.runSeconds);
    EXPECT_EQ(options.help, c.help);
  }
}

TEST(ParseArguments, UsageNamesTheProgramWithoutExtension) {
  EXPECT_EQ(usageText() + "\n",
            "Usage:\n"
            "  kestova-output-ndi --config <path>\n"
            "  kestova-output-ndi --command status\n"
            "  kestova-output-ndi --command start\n"
            "  kestova-output-ndi --command stop\n"
            "  kestova-output-ndi --command configure --config <path>\n");
}

TEST(ConsoleOutput, TerminalGetsCheckedTextFilesGetTheBytes) {
  struct Case {
    std::string text;
    bool terminal;
    std::string expected;
  };
  const Case cases[] = {
      {"plain\n", true, "plain\n"},
      {"plain\n", false, "plain\n"},
      {"\xe6\x97\xa5\xe6\x9c\xac\n", true, "\xe6\x97\xa5\xe6\x9c\xac\n"},
      // One bad byte replaces the whole line, line feed included.
      {"unknown option: \xff\n", true, "(invalid UTF-8)"},
      {"unknown option: \xff\n", false, "unknown option: \xff\n"},
      // Overlong and surrogate forms are not UTF-8 for a terminal either.
      {"\xc0\x80\n", true, "(invalid UTF-8)"},
      {"\xed\xa0\x80\n", true, "(invalid UTF-8)"},
      {"", true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(consoleBytes(c.text, c.terminal), c.expected) << c.text << " " << c.terminal;
  }
}

TEST(ClassifyStartError, FirstMatchingSubstringWins) {
  const std::pair<std::string, std::string> cases[] = {
      {"NDI sender \xe3\x81\xae\xe4\xbd\x9c\xe6\x88\x90\xe3\x81\xab\xe5\xa4\xb1\xe6\x95\x97",
       "NDI_SENDER_CREATE_FAILED"},
      {"NDI 6 Runtime could not be loaded", "NDI_RUNTIME_LOAD_FAILED"},
      {"the NDI Runtime is too old", "NDI_RUNTIME_LOAD_FAILED"},
      {"NDIlib_v6_load is missing", "NDI_RUNTIME_LOAD_FAILED"},
      // The sender test comes first, so a text naming both is a sender failure.
      {"NDI Runtime: NDI sender refused", "NDI_SENDER_CREATE_FAILED"},
      // Byte-wise and case-sensitive.
      {"ndi sender", "START_FAILED"},
      {"NDI  Runtime", "START_FAILED"},
      {"NDI source name must not be empty", "START_FAILED"},
      {"adapter threads could not be started: Resource temporarily unavailable", "START_FAILED"},
      {"", "START_FAILED"},
  };
  for (const auto& [text, code] : cases) {
    EXPECT_EQ(classifyStartError(text), code) << text;
  }
}

TEST(ErrorResponse, BytesAndEscapes) {
  EXPECT_EQ(buildErrorResponse("INVALID_COMMAND", "control request must be a JSON object"),
            "{\"ok\":false,\"error\":{\"code\":\"INVALID_COMMAND\",\"message\":\"control request "
            "must be a JSON object\"}}");
  // The adapter's own escapes: short forms for five controls, \u00xx lower-case for the rest.
  EXPECT_EQ(buildErrorResponse("C", "a\"b\\c\x01\t\n\r\b\f\x1f\x7f"),
            "{\"ok\":false,\"error\":{\"code\":\"C\",\"message\":\"a\\\"b\\\\c\\u0001\\t\\n\\r\\b\\f"
            "\\u001f\x7f\"}}");
  EXPECT_EQ(buildErrorResponse("C", std::string("nul\0end", 7)),
            "{\"ok\":false,\"error\":{\"code\":\"C\",\"message\":\"nul\\u0000end\"}}");
  // Non-ASCII UTF-8 passes unchanged; bytes that are not UTF-8 never reach a response.
  EXPECT_EQ(buildErrorResponse("C", "\xe6\x97\xa5"),
            "{\"ok\":false,\"error\":{\"code\":\"C\",\"message\":\"\xe6\x97\xa5\"}}");
  EXPECT_EQ(buildErrorResponse("C", "bad \xff path"),
            "{\"ok\":false,\"error\":{\"code\":\"C\",\"message\":\"bad \xef\xbf\xbd path\"}}");
}

}  // namespace
}  // namespace kestova::output_ndi
