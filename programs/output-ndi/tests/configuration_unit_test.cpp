// The configuration file: its strict checks and their (code, message), the fixed forms written
// from it, and a save that never leaves a broken file behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "child_process.hpp"
#include "kestova/output_ndi/configuration.hpp"

namespace kestova::output_ndi {
namespace {

namespace fs = std::filesystem;

// A valid file in the program's own pretty form.
const std::string kPretty =
    "{\n"
    "  \"sourceName\": \"KESTOVA Program\",\n"
    "  \"profile\": \"live\",\n"
    "  \"runtimeDirectory\": \"/run/kestova\",\n"
    "  \"endpointOverride\": null,\n"
    "  \"autoStart\": true,\n"
    "  \"verbose\": false\n"
    "}\n";

// A file with every setting, where `extra` is inserted after the opening brace and `drop` names
// a key to leave out.
std::string settingsText(const std::string& extra = "", const std::string& drop = "",
                         const std::string& endpointOverride = "null",
                         const std::string& runtimeDirectory = "\"/run/kestova\"") {
  // The values are raw JSON text, so a string value carries its own quotes and a caller can pass
  // null, false or {} as they are. To give a key another value, a test drops it here and puts its
  // own version in `extra`. Without the drop the key would appear twice, and the reader would
  // refuse the text as a duplicate before any setting is checked.
  const std::pair<std::string, std::string> members[] = {
      {"sourceName", "\"A\""},         {"profile", "\"live\""},
      {"runtimeDirectory", runtimeDirectory}, {"endpointOverride", endpointOverride},
      {"autoStart", "false"},          {"verbose", "true"},
  };
  // One call can drop at most one of the six members, so at least five follow and the comma that
  // ends `extra` has a member after it.
  std::string out = "{" + extra;  // `extra` ends in a comma when it is not empty
  bool first = true;
  for (const auto& [key, value] : members) {
    // The default empty `drop` matches no key, which keeps all six members.
    if (key == drop) {
      continue;
    }
    // The std::string in the middle makes both plus signs string concatenations; adding a literal
    // to a plain character pointer would not compile. The second member, for example, is added as
    // ,"profile":"live" with its leading comma.
    out += (first ? "" : ",") + std::string("\"") + key + "\":" + value;
    first = false;
  }
  return out + "}";
}

// Binary mode keeps carriage returns and line feeds as they are on disk, so comparisons are byte
// for byte. A file that cannot be opened gives an empty string, which then differs from the
// non-empty text a test expects.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The function must return void because ASSERT_TRUE leaves by a plain return. A failed assertion
// ends only this helper: the calling test is marked failed but carries on. The stream is flushed
// and closed by its destructor on return, so the next load or save sees the written bytes.
void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

// One refused text with the exact pair expected for it. The name is used only to label a failure.
struct TextCase {
  const char* name;
  std::string text;
  std::string code;
  std::string message;
};

// The rows fix an order of checks: JSON faults, then the root type, then unknown keys, then the
// settings. Presence and type are checked setting by setting, not in two passes: {"sourceName":1}
// is reported as a wrong type although five other keys are missing. With both profile and
// autoStart absent, profile is the one named.
TEST(ParseConfigurationText, RefusesEachFaultWithItsCodeAndMessage) {
  const std::string bom = "\xEF\xBB\xBF";
  // Offsets are zero-based. In the duplicate key row the second "verbose" fills bytes 16 to 24, so
  // byte 25 is just after its closing quote. In the trailing comma row the last brace is cut off,
  // the comma takes its place at size - 1, and the new brace lands at size, the offset expected.
  // For the two bytes C0 80, find gives the first one, so adding 3 passes both bytes and the
  // closing quote.
  const TextCase cases[] = {
      {"empty", "", "INVALID_JSON", "unexpected end of JSON at byte 0"},
      {"bom alone", bom, "INVALID_JSON", "unexpected end of JSON at byte 0"},
      {"offsets count after the bom", bom + "[1,]", "INVALID_JSON",
       "unexpected JSON token at byte 3"},
      {"bom not at the start", " " + bom + "{}", "INVALID_JSON", "unexpected JSON token at byte 1"},
      {"duplicate key", "{\"verbose\":true,\"verbose\":true}", "INVALID_JSON",
       "duplicate JSON object key at byte 25"},
      {"trailing comma", settingsText().substr(0, settingsText().size() - 1) + ",}",
       "INVALID_JSON",
       "JSON object key must be a string at byte " + std::to_string(settingsText().size())},
      {"root array", "[]", "INVALID_CONFIG_SCHEMA", "configuration root must be a JSON object"},
      {"root string", "\"live\"", "INVALID_CONFIG_SCHEMA",
       "configuration root must be a JSON object"},
      {"key of the wrong case", settingsText("\"Verbose\":true,"), "UNKNOWN_SETTING",
       "unknown configuration setting: Verbose"},
      {"smallest unknown key named", settingsText("\"b2\":1,\"a1\":1,"), "UNKNOWN_SETTING",
       "unknown configuration setting: a1"},
      {"unknown key before missing ones", "{\"zz\":1}", "UNKNOWN_SETTING",
       "unknown configuration setting: zz"},
      {"empty object", "{}", "MISSING_REQUIRED_SETTING", "missing required setting: sourceName"},
      {"no profile and no autoStart", "{\"sourceName\":\"A\",\"runtimeDirectory\":\"r\"}",
       "MISSING_REQUIRED_SETTING", "missing required setting: profile"},
      {"no runtimeDirectory", settingsText("", "runtimeDirectory"), "MISSING_REQUIRED_SETTING",
       "missing required setting: runtimeDirectory"},
      {"no autoStart", settingsText("", "autoStart"), "MISSING_REQUIRED_SETTING",
       "missing required setting: autoStart"},
      {"no verbose", settingsText("", "verbose"), "MISSING_REQUIRED_SETTING",
       "missing required setting: verbose"},
      {"no endpointOverride although runtimeDirectory is set", settingsText("", "endpointOverride"),
       "MISSING_REQUIRED_SETTING", "missing required setting: endpointOverride"},
      {"sourceName a number", "{\"sourceName\":1}", "INVALID_SETTING_TYPE",
       "sourceName must be a string"},
      {"runtimeDirectory null", settingsText("", "", "null", "null"), "INVALID_SETTING_TYPE",
       "runtimeDirectory must be a string"},
      {"autoStart as a string", settingsText("\"autoStart\":\"true\",", "autoStart"),
       "INVALID_SETTING_TYPE", "autoStart must be true or false"},
      {"verbose as a number", settingsText("\"verbose\":1,", "verbose"), "INVALID_SETTING_TYPE",
       "verbose must be true or false"},
      {"endpointOverride a boolean", settingsText("", "", "false"), "INVALID_SETTING_TYPE",
       "endpointOverride must be a string or null"},
      {"endpointOverride an object", settingsText("", "", "{}"), "INVALID_SETTING_TYPE",
       "endpointOverride must be a string or null"},
      {"empty sourceName", settingsText("\"sourceName\":\"\",", "sourceName"),
       "MISSING_REQUIRED_SETTING", "sourceName must not be empty"},
      {"profile of the wrong case", settingsText("\"profile\":\"Live\",", "profile"),
       "INVALID_PROFILE", "profile must be live or high-quality"},
      {"no route at all", settingsText("", "", "null", "\"\""), "MISSING_REQUIRED_SETTING",
       "runtimeDirectory or endpointOverride must be provided"},
      {"empty override and no directory", settingsText("", "", "\"\"", "\"\""),
       "MISSING_REQUIRED_SETTING", "runtimeDirectory or endpointOverride must be provided"},
      {"raw invalid UTF-8 is refused by the reader first", settingsText("", "", "\"\xC0\x80\""),
       "INVALID_JSON",
       "JSON string is not valid UTF-8 at byte " +
           // just after the closing quote of the value
           std::to_string(settingsText("", "", "\"\xC0\x80\"").find("\xC0\x80") + 3)},
  };
  for (const auto& c : cases) {
    AdapterConfiguration configuration;
    // A marker that must survive the call: a refused text must not leave its settings half copied
    // into the caller's configuration.
    configuration.sourceName = "untouched";
    std::string code;
    std::string message;
    // EXPECT rather than ASSERT, so one wrong row does not hide the results of the rows after it.
    EXPECT_FALSE(parseConfigurationText(c.text, configuration, code, message)) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
    EXPECT_EQ(configuration.sourceName, "untouched") << c.name;
  }
}

TEST(LoadConfigurationFile, TheShippedExampleLoads) {
  AdapterConfiguration configuration;
  std::string code;
  std::string message;
  // ASSERT stops the test here, since the profile of a configuration that failed to load would
  // mean nothing. The code and message are printed to show why the load was refused.
  ASSERT_TRUE(loadConfigurationFile(fs::path(KESTOVA_EXAMPLES_DIR) / "kestova-output-ndi.json",
                                    configuration, code, message))
      << code << ": " << message;
  // This ties the test to the content of the example file: changing the profile there means
  // changing it here.
  EXPECT_EQ(configuration.profile, "high-quality");
}

// Key order, white space and a leading byte order mark must not change the result. A null and an
// empty endpointOverride both read as the empty string, so later code has a single form for no
// override.
TEST(ParseConfigurationText, ReadsEverySettingWhateverTheLayout) {
  struct Case {
    const char* name;
    std::string text;
    AdapterConfiguration expected;
  };
  // The expected settings are given by position: sourceName, profile, runtimeDirectory,
  // endpointOverride, autoStart, verbose. The literal for the accented name is split in two
  // because a hex escape takes every hex digit that follows, and the c of "cran" is one.
  const Case cases[] = {
      {"pretty form", kPretty, {"KESTOVA Program", "live", "/run/kestova", "", true, false}},
      {"with a bom", "\xEF\xBB\xBF" + kPretty,
       {"KESTOVA Program", "live", "/run/kestova", "", true, false}},
      {"one line, other order, override only",
       "{\"verbose\":true,\"endpointOverride\":\"5000\",\"autoStart\":false,"
       "\"runtimeDirectory\":\"\",\"profile\":\"high-quality\",\"sourceName\":\"\\u00c9cran \\\"1\\\"\"}",
       {"\xC3\x89" "cran \"1\"", "high-quality", "", "5000", false, true}},
      {"empty override means none", settingsText("", "", "\"\""),
       {"A", "live", "/run/kestova", "", false, true}},
  };
  for (const auto& c : cases) {
    AdapterConfiguration configuration;
    // Both outputs start with old text to prove that a successful parse clears them, so a caller
    // may reuse the same strings from an earlier failure.
    std::string code = "stale";
    std::string message = "stale";
    ASSERT_TRUE(parseConfigurationText(c.text, configuration, code, message))
        << c.name << ": " << code << ": " << message;
    EXPECT_EQ(code, "") << c.name;
    EXPECT_EQ(message, "") << c.name;
    EXPECT_EQ(configuration.sourceName, c.expected.sourceName) << c.name;
    EXPECT_EQ(configuration.profile, c.expected.profile) << c.name;
    EXPECT_EQ(configuration.runtimeDirectory, c.expected.runtimeDirectory) << c.name;
    EXPECT_EQ(configuration.endpointOverride, c.expected.endpointOverride) << c.name;
    EXPECT_EQ(configuration.autoStart, c.expected.autoStart) << c.name;
    EXPECT_EQ(configuration.verbose, c.expected.verbose) << c.name;
  }
}

TEST(ValidateAdapterOptions, ChecksInOrderAndClearsTheOutputsOnSuccess) {
  // Settings that do not come from the reader (a configure request merged in memory) can still
  // carry bytes the reader would have refused.
  struct Case {
    const char* name;
    AdapterConfiguration configuration;
    std::string code;
    std::string message;
  };
  // The rows with several faults fix the order. The first has an empty name, a bad profile and no
  // route, and the name is reported; the next has a bad profile and no route, and the profile is
  // reported. The last three are valid except for their bytes: C0 80 is an overlong zero, ED A0 80
  // encodes the surrogate U+D800, and E3 81 is two bytes of a three-byte sequence.
  const Case cases[] = {
      {"valid", {"A", "live", "r", "", false, false}, "", ""},
      {"valid with override only", {"A", "high-quality", "", "x", false, false}, "", ""},
      {"empty name before bad profile", {"", "x", "", "", false, false},
       "MISSING_REQUIRED_SETTING", "sourceName must not be empty"},
      {"bad profile before missing route", {"A", "LIVE", "", "", false, false}, "INVALID_PROFILE",
       "profile must be live or high-quality"},
      {"overlong nul in the name", {"\xC0\x80", "live", "r", "", false, false}, "INVALID_SETTING",
       "configuration strings must be valid UTF-8"},
      {"surrogate in the directory", {"A", "live", "\xED\xA0\x80", "", false, false},
       "INVALID_SETTING", "configuration strings must be valid UTF-8"},
      {"cut sequence in the override", {"A", "live", "", "x\xE3\x81", false, false},
       "INVALID_SETTING", "configuration strings must be valid UTF-8"},
  };
  for (const auto& c : cases) {
    std::string code = "stale";
    std::string message = "stale";
    // An empty expected code stands for success, so the same field gives the expected return
    // value.
    EXPECT_EQ(validateAdapterOptions(c.configuration, code, message), c.code.empty()) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
  }
}

TEST(ConfigurationForms, SerializedFileConfigureRequestAndRuntimeOptions) {
  // The tab, quotes, control byte and backslash make each output below go through its escaping,
  // and the non-empty override takes the branch that writes a string instead of null.
  const AdapterConfiguration withOverride{"A\t\"1\"\x01", "high-quality", "C:\\run", "5000", false,
                                          true};
  EXPECT_EQ(serializeConfiguration(withOverride),
            "{\n"
            "  \"sourceName\": \"A\\t\\\"1\\\"\\u0001\",\n"
            "  \"profile\": \"high-quality\",\n"
            "  \"runtimeDirectory\": \"C:\\\\run\",\n"
            "  \"endpointOverride\": \"5000\",\n"
            "  \"autoStart\": false,\n"
            "  \"verbose\": true\n"
            "}\n");
  // The reverse of reading: an empty override is written as null. kPretty serves both as input to
  // the reader and as expected output here, so the two directions cannot drift apart unnoticed.
  EXPECT_EQ(serializeConfiguration({"KESTOVA Program", "live", "/run/kestova", "", true, false}),
            kPretty);

  // autoStart is true here yet absent from the expected text: the request carries the other five
  // settings and leaves this one out. It is also a single line with no line feed at the end,
  // unlike the file form.
  EXPECT_EQ(buildConfigureRequest({"A", "live", "r", "", true, true}),
            "{\"command\":\"configure\",\"sourceName\":\"A\",\"profile\":\"live\","
            "\"runtimeDirectory\":\"r\",\"endpointOverride\":null,\"verbose\":true}");
  EXPECT_EQ(buildConfigureRequest(withOverride),
            "{\"command\":\"configure\",\"sourceName\":\"A\\t\\\"1\\\"\\u0001\","
            "\"profile\":\"high-quality\",\"runtimeDirectory\":\"C:\\\\run\","
            "\"endpointOverride\":\"5000\",\"verbose\":true}");

  const AdapterOptions high = toAdapterOptions(withOverride);
  EXPECT_EQ(high.sourceName, withOverride.sourceName);
  EXPECT_EQ(high.profile, "high-quality");
  EXPECT_EQ(high.runtimeDirectory, "C:\\run");
  EXPECT_EQ(high.endpointOverride, "5000");
  // The queue size follows from the profile alone in these two cases: 96 * 1024 * 1024 = 100663296
  // bytes for high-quality, and 24 * 1024 * 1024 = 25165824 for live, a quarter of that.
  EXPECT_EQ(high.queueCapacityBytes, 100663296u);
  EXPECT_TRUE(high.verbose);
  const AdapterOptions live = toAdapterOptions({"B", "live", "r", "", true, false});
  EXPECT_EQ(live.queueCapacityBytes, 25165824u);
  EXPECT_FALSE(live.verbose);
}

TEST(ConfigurationForms, WhatIsWrittenReadsBackAsTheSameSettings) {
  // Each row has just one route, the directory in the first and the override in the second,
  // because reading back would refuse settings with neither. The length 13 counts the bytes of the
  // odd name: five single ones, three for the first character beyond ASCII, four for the next, and
  // the final 7F.
  const AdapterConfiguration cases[] = {
      {"A", "live", "r", "", false, false},
      {std::string("\x01\x1f\"\\/\xE3\x81\x82\xF0\x9F\x98\x80\x7f", 13), "high-quality", "",
       "kestova-live-egress-1234abcd", true, true},
  };
  for (const auto& original : cases) {
    AdapterConfiguration read;
    std::string code;
    std::string message;
    ASSERT_TRUE(parseConfigurationText(serializeConfiguration(original), read, code, message))
        << message;
    // Comparing the two serialized texts covers all six settings at once, since each of them
    // appears in the file form.
    EXPECT_EQ(serializeConfiguration(read), serializeConfiguration(original));
  }
}

// GoogleTest builds a new fixture object for each test, so tests do not share a folder or the
// files in it.
class ConfigurationFileTest : public ::testing::Test {
 protected:
  kestova::testing::TempDir dir_;
  // The name must be relative: joining an absolute path with / would replace the folder and lead
  // outside it.
  fs::path at(const std::string& name) const { return dir_.path() / name; }
};

TEST_F(ConfigurationFileTest, LoadRefusesWhatIsNoReadableFileAndWhatIsTooLong) {
  fs::create_directories(at("folder"));
  // The padding is white space after the closing brace, which JSON allows, so these files differ
  // from a valid one only in length. 65536 bytes in total is the largest size accepted.
  writeFile(at("exact.json"), kPretty + std::string(65536 - kPretty.size(), ' '));
  writeFile(at("bom-exact.json"),
            "\xEF\xBB\xBF" + kPretty + std::string(65536 - 3 - kPretty.size(), '\n'));
  // One byte more than the limit, with the same valid settings at the front, so only the length
  // can be the reason for the refusal.
  writeFile(at("over.json"), kPretty + std::string(65537 - kPretty.size(), ' '));
  // The text is 17 bytes long, 0 to 16, so the error at byte 17 points to the end of the input,
  // where a comma or brace was due.
  writeFile(at("bad.json"), "{\"sourceName\":\"A\"");
  struct Case {
    const char* name;
    fs::path path;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"exactly 64 KiB", at("exact.json"), "", ""},
      {"exactly 64 KiB with a bom", at("bom-exact.json"), "", ""},
      {"one byte over", at("over.json"), "INVALID_JSON",
       "configuration JSON exceeds the 64 KiB limit"},
      {"missing", at("missing.json"), "CONFIG_FILE_NOT_FOUND",
       "configuration file cannot be opened"},
      {"directory", at("folder"), "CONFIG_FILE_NOT_FOUND", "configuration file cannot be opened"},
      // An endless device must be refused, not read until memory runs out.
      {"endless device", "/dev/zero", "CONFIG_FILE_NOT_FOUND",
       "configuration file cannot be opened"},
      {"broken text", at("bad.json"), "INVALID_JSON",
       "JSON object is missing ',' or '}' at byte 17"},
  };
  for (const auto& c : cases) {
    AdapterConfiguration configuration;
    std::string code;
    std::string message;
    EXPECT_EQ(loadConfigurationFile(c.path, configuration, code, message), c.code.empty())
        << c.name;
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
    // Only the rows that load have settings to look at; they all hold the text of kPretty, hence
    // the one expected name.
    if (c.code.empty()) {
      EXPECT_EQ(configuration.sourceName, "KESTOVA Program") << c.name;
    }
  }
}

TEST_F(ConfigurationFileTest, LoadThenSaveGivesThePrettyFormWhateverTheInputLayout) {
  struct Case {
    const char* name;
    std::string text;
    std::string endpointLine;
  };
  const Case cases[] = {
      {"one line with an empty override", "{\"verbose\":false,\"autoStart\":true,"
       "\"endpointOverride\":\"\",\"runtimeDirectory\":\"/run/kestova\",\"profile\":\"live\","
       "\"sourceName\":\"KESTOVA Program\"}", "null"},
      {"bom, tabs and carriage returns", "\xEF\xBB\xBF{\r\n\t\"sourceName\" : \"KESTOVA Program\","
       "\r\n\t\"profile\":\"live\",\"runtimeDirectory\":\"/run/kestova\",\r\n\t"
       "\"endpointOverride\":null,\"autoStart\":true,\"verbose\":false\r\n}\r\n", "null"},
  };
  for (const auto& c : cases) {
    writeFile(at("c.json"), c.text);
    AdapterConfiguration configuration;
    std::string code;
    std::string message;
    ASSERT_TRUE(loadConfigurationFile(at("c.json"), configuration, code, message)) << message;
    // The strings are filled again after the load so that the empty values checked below can come
    // only from the save.
    code = "stale";
    message = "stale";
    ASSERT_TRUE(saveConfigurationFile(at("c.json"), configuration, code, message)) << message;
    EXPECT_EQ(code, "");
    EXPECT_EQ(message, "");
    // Both inputs hold the same settings as kPretty in another layout, so one expected text serves
    // both. The empty override of the first row comes back as null.
    EXPECT_EQ(readFile(at("c.json")), kPretty) << c.name;
    // The temporary name is the file name with .tmp added; a successful save must not leave it
    // behind.
    EXPECT_FALSE(fs::exists(at("c.json.tmp"))) << c.name;
  }
}

// These differ from kPretty in everything but the override, so the old and the new content of a
// file cannot be mistaken for each other.
const AdapterConfiguration kNewSettings{"New", "high-quality", "/run/other", "", false, true};

TEST_F(ConfigurationFileTest, SaveCreatesMissingDirectories) {
  std::string code;
  std::string message;
  // Two levels, a and a/b, are missing here, so creating just the last one would not be enough.
  ASSERT_TRUE(saveConfigurationFile(at("a/b/c.json"), kNewSettings, code, message)) << message;
  EXPECT_EQ(readFile(at("a/b/c.json")), serializeConfiguration(kNewSettings));

  // A plain file where a directory must go cannot be turned into one.
  writeFile(at("plain"), "x");
  EXPECT_FALSE(saveConfigurationFile(at("plain/sub/c.json"), kNewSettings, code, message));
  EXPECT_EQ(code, "CONFIG_SAVE_FAILED");
  EXPECT_EQ(message, "configuration directory cannot be created");
  // The failed save must not have removed or emptied the file that stood in its way.
  EXPECT_EQ(readFile(at("plain")), "x");
}

TEST_F(ConfigurationFileTest, FailedSaveLeavesTheOldFileByteForByte) {
  struct Case {
    const char* name;
    // A plain function pointer, to which a lambda converts only if it captures nothing; that is
    // why the file is handed in as a parameter.
    void (*prepare)(const fs::path& file);
    fs::path saveAs;  // relative to the folder; empty: the file itself
    std::string message;
  };
  // In the first row += adds text to the path without a separator, giving c.json.tmp/inner, where
  // / would have gone below c.json. The inner folder also keeps c.json.tmp from being empty, so a
  // simple remove cannot clear it away.
  const Case cases[] = {
      // Something else holds the temporary name: nothing can be written at all.
      {"temporary name taken by a directory",
       [](const fs::path& file) { fs::create_directories(fs::path(file) += ".tmp/inner"); }, "",
       "configuration file cannot be opened for writing"},
      // A stale temporary that is a link must not redirect the write elsewhere.
      {"temporary name taken by a link",
       [](const fs::path& file) {
         // The target comes first and the link second. The target does not exist, so a write that
         // followed the link would create it, and the test looks for exactly that afterwards.
         fs::create_symlink(file.parent_path() / "elsewhere", fs::path(file) += ".tmp");
       },
       "", "configuration file cannot be opened for writing"},
      {"path names a directory",
       [](const fs::path& file) { fs::create_directories(file.parent_path() / "dir.json"); },
       "dir.json", "configuration file cannot be opened for writing"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each row, not the one of the fixture, so that the obstacle set up for one
    // row cannot affect the next.
    kestova::testing::TempDir dir;
    const fs::path file = dir.path() / "c.json";
    writeFile(file, kPretty);
    // The obstacle is set up after the old file is written and before the save, so the save meets
    // both.
    c.prepare(file);
    std::string code;
    std::string message;
    const fs::path target = c.saveAs.empty() ? file : dir.path() / c.saveAs;
    EXPECT_FALSE(saveConfigurationFile(target, kNewSettings, code, message)) << c.name;
    EXPECT_EQ(code, "CONFIG_SAVE_FAILED") << c.name;
    EXPECT_EQ(message, c.message) << c.name;
    // In the row that saves to dir.json this file is not the target, and it must still be
    // unchanged.
    EXPECT_EQ(readFile(file), kPretty) << c.name;
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere")) << c.name;
  }
}

// Replacing a file by a rename onto the given path would put a plain file where the link was and
// leave the real file old. The save therefore has to follow the links to the end first and work
// beside the file found there.
TEST_F(ConfigurationFileTest, SaveThroughSymbolicLinksReplacesTheFileTheyNameAndKeepsThem) {
  fs::create_directories(at("real"));
  writeFile(at("real/c.json"), kPretty);
  // A relative link, and a link to that link.
  fs::create_symlink("real/c.json", at("link.json"));
  fs::create_symlink(at("link.json"), at("outer.json"));
  std::string code;
  std::string message;
  ASSERT_TRUE(saveConfigurationFile(at("outer.json"), kNewSettings, code, message)) << message;
  EXPECT_TRUE(fs::is_symlink(at("outer.json")));
  EXPECT_TRUE(fs::is_symlink(at("link.json")));
  // The link must still hold the relative text it was made with. That text counts from the folder
  // of the link, not from the working directory.
  EXPECT_EQ(fs::read_symlink(at("link.json")), "real/c.json");
  EXPECT_EQ(readFile(at("real/c.json")), serializeConfiguration(kNewSettings));
  // The temporary name is checked at both ends of the chain, next to the real file and next to the
  // link given to the save.
  EXPECT_FALSE(fs::exists(at("real/c.json.tmp")));
  EXPECT_FALSE(fs::exists(at("outer.json.tmp")));

  // A link whose file does not exist yet: the file is created where it points.
  fs::create_symlink("real/new.json", at("dangling.json"));
  // A check for existence follows links and reports false for this one, so the save must tell a
  // dangling link from a path where nothing is. The folder real is already there from the first
  // half of the test.
  ASSERT_TRUE(saveConfigurationFile(at("dangling.json"), kNewSettings, code, message)) << message;
  EXPECT_TRUE(fs::is_symlink(at("dangling.json")));
  EXPECT_EQ(readFile(at("real/new.json")), serializeConfiguration(kNewSettings));
}

}  // namespace
}  // namespace kestova::output_ndi
