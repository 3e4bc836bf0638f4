// The control protocol on a host whose adapter is stopped: every refusal with its exact bytes, the
// status document, and "configure" with and without a file to save, including a save that fails.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "kestova/output_ndi/configuration.hpp"
#include "kestova/output_ndi/control_protocol.hpp"
#include "kestova/output_ndi/host_controller.hpp"

namespace kestova::output_ndi {
namespace {

namespace fs = std::filesystem;

// The adapter here stays stopped, because autoStart is false and no test sends a plain start. The
// runtime directory is empty, so endpointOverride "5000" alone meets the rule that one of the two
// must be given. Clearing it with null is therefore enough to get MISSING_REQUIRED_SETTING.
AdapterConfiguration baseConfiguration() {
  AdapterConfiguration configuration;
  configuration.sourceName = "A";
  configuration.profile = "live";
  configuration.runtimeDirectory = "";
  configuration.endpointOverride = "5000";
  configuration.autoStart = false;
  configuration.verbose = false;
  return configuration;
}

// Builds the exact refusal text. The message goes in as it is, without JSON escaping, so a caller
// must pass it already escaped, as the case with the control character does.
std::string error(const std::string& code, const std::string& message) {
  return "{\"ok\":false,\"error\":{\"code\":\"" + code + "\",\"message\":\"" + message + "\"}}";
}

// One request and the whole response expected for it. The response has no newline at its end:
// handleControlRequest returns the bare document, and the line end belongs to the pipe.
struct RequestCase {
  std::string request;
  std::string response;
};

// Compares whole responses, so a change of wording, key order or spacing fails here even when the
// JSON still means the same.
TEST(ControlProtocol, RefusalsAndAnswersOnAStoppedAdapter) {
  // The cases follow the order of the checks: JSON syntax, an object, a string command, a known
  // word, then the fields. With several faults the first check decides. The duplicate key is
  // reported at byte 29 because the second "command" takes bytes 20 to 28, so the offset is the
  // one just after its closing quote. For configure, a value of the wrong type is reported before
  // a value that is out of range or missing.
  const RequestCase cases[] = {
      {"", error("INVALID_JSON", "unexpected end of JSON at byte 0")},
      {"[]", error("INVALID_COMMAND", "control request must be a JSON object")},
      {"\"status\"", error("INVALID_COMMAND", "control request must be a JSON object")},
      {"{}", error("INVALID_COMMAND", "control request requires a string command")},
      {"{\"command\":1}", error("INVALID_COMMAND", "control request requires a string command")},
      {"{\"command\":null}", error("INVALID_COMMAND", "control request requires a string command")},
      {"{\"command\":\"Status\"}", error("INVALID_COMMAND", "unknown control command: Status")},
      // A command word with a control character comes back escaped, never raw.
      {"{\"command\":\"x\\u0001\"}", error("INVALID_COMMAND", "unknown control command: x\\u0001")},
      {"{\"command\":\"status\",\"x\":1}",
       error("INVALID_COMMAND", "status does not accept additional fields")},
      {"{\"command\":\"start\",\"x\":1}",
       error("INVALID_COMMAND", "start does not accept additional fields")},
      {"{\"command\":\"stop\",\"x\":null}",
       error("INVALID_COMMAND", "stop does not accept additional fields")},
      {"{\"command\":\"status\",\"command\":\"x\"}",
       error("INVALID_JSON", "duplicate JSON object key at byte 29")},
      {"{\"command\":\"stop\"}",
       "{\"ok\":true,\"command\":\"stop\",\"adapterState\":\"stopped\",\"message\":\"adapter is "
       "already stopped\"}"},
      {"{\"command\":\"configure\"}",
       error("MISSING_SETTING", "configure requires at least one setting")},
      {"{\"command\":\"configure\",\"autoStart\":true}",
       error("UNKNOWN_SETTING", "configure does not accept: autoStart")},
      // Members are visited in byte-wise key order: "Zeta" sorts before "verbose".
      {"{\"command\":\"configure\",\"verbose\":\"x\",\"Zeta\":1}",
       error("UNKNOWN_SETTING", "configure does not accept: Zeta")},
      {"{\"command\":\"configure\",\"verbose\":\"x\",\"sourceName\":1}",
       error("INVALID_SETTING_TYPE", "sourceName must be a string")},
      {"{\"command\":\"configure\",\"verbose\":\"x\"}",
       error("INVALID_SETTING_TYPE", "verbose must be true or false")},
      {"{\"command\":\"configure\",\"endpointOverride\":5}",
       error("INVALID_SETTING_TYPE", "endpointOverride must be a string or null")},
      {"{\"command\":\"configure\",\"profile\":[]}",
       error("INVALID_SETTING_TYPE", "profile must be a string")},
      {"{\"command\":\"configure\",\"runtimeDirectory\":false}",
       error("INVALID_SETTING_TYPE", "runtimeDirectory must be a string")},
      {"{\"command\":\"configure\",\"profile\":\"Live\"}",
       error("INVALID_PROFILE", "profile must be live or high-quality")},
      {"{\"command\":\"configure\",\"sourceName\":\"\"}",
       error("MISSING_REQUIRED_SETTING", "sourceName must not be empty")},
      {"{\"command\":\"configure\",\"endpointOverride\":null}",
       error("MISSING_REQUIRED_SETTING", "runtimeDirectory or endpointOverride must be provided")},
  };
  // One controller serves all the cases, so a setting that leaked from a refused configure would
  // still be there for the checks after the loop. The empty second argument means there is no file
  // to save.
  HostController controller(baseConfiguration(), {});
  for (const RequestCase& c : cases) {
    EXPECT_EQ(handleControlRequest(controller, c.request), c.response) << c.request;
  }
  // None of the refused configures changed the settings in force.
  const AdapterConfiguration expected = baseConfiguration();
  EXPECT_EQ(controller.configuration.sourceName, expected.sourceName);
  EXPECT_EQ(controller.configuration.profile, expected.profile);
  EXPECT_EQ(controller.configuration.endpointOverride, expected.endpointOverride);
  EXPECT_EQ(controller.configuration.verbose, expected.verbose);
  // The only start request in the table carries an extra field, so its refusal must come before
  // the adapter is launched.
  EXPECT_FALSE(controller.runtime.isRunning());
}

// Pins the values of a host that has never run. All counters and sizes are 0, but
// frameRateDenominator is 1, so a reader that divides by it before any video has come does not
// divide by zero.
TEST(ControlProtocol, StatusOfAFreshHostByteForByte) {
  HostController controller(baseConfiguration(), {});
  const std::string status = handleControlRequest(controller, "{\"command\":\"status\"}");
  EXPECT_EQ(status,
            "{\"ok\":true,\"command\":\"status\",\"adapterState\":\"stopped\","
            "\"kestovaConnectionState\":\"disconnected\",\"ndiSenderState\":\"stopped\","
            "\"sourceName\":\"A\",\"profile\":\"live\",\"generation\":0,"
            "\"videoFormat\":{\"width\":0,\"height\":0,\"strideBytes\":0,"
            "\"frameRateNumerator\":0,\"frameRateDenominator\":1,\"pixelFormat\":\"\"},"
            "\"audioFormat\":{\"sampleRate\":0,\"channels\":0,\"framesPerBlock\":0,"
            "\"sampleFormat\":\"\"},"
            "\"sentVideoFrames\":0,\"receivedVideoFrames\":0,\"sentAudioSamples\":0,"
            "\"receivedAudioSamples\":0,\"droppedVideoFrames\":0,\"droppedAudioBlocks\":0,"
            "\"staleGenerationDrops\":0,\"queueBytes\":0,\"queueCapacityBytes\":0,"
            "\"reconnectCount\":0,\"lastError\":\"\"}");
  // The comparison above proves the bytes; this proves that an independent parser takes them as
  // JSON.
  EXPECT_TRUE(nlohmann::json::accept(status));
}

// Follows one awkward name through both directions: decoded from the request into the settings,
// then encoded again into the status document.
TEST(ControlProtocol, ConfigureInMemoryEscapesWhatStatusEchoes) {
  HostController controller(baseConfiguration(), {});
  const std::string response = handleControlRequest(
      controller,
      "{\"command\":\"configure\",\"sourceName\":\"a\\u0001\\tb\\u00e9\",\"profile\":"
      "\"high-quality\",\"endpointOverride\":\"x\",\"verbose\":true}");
  EXPECT_EQ(response,
            "{\"ok\":true,\"command\":\"configure\",\"adapterState\":\"stopped\",\"message\":"
            "\"configuration applied; adapter remains stopped\"}");
  EXPECT_EQ(controller.configuration.sourceName, "a\x01\tb\xc3\xa9");
  EXPECT_EQ(controller.configuration.profile, "high-quality");
  EXPECT_EQ(controller.configuration.endpointOverride, "x");
  EXPECT_TRUE(controller.configuration.verbose);
  // The request did not name autoStart, so it keeps its value from the base configuration.
  EXPECT_FALSE(controller.configuration.autoStart);

  const std::string status = handleControlRequest(controller, "{\"command\":\"status\"}");
  EXPECT_NE(status.find("\"sourceName\":\"a\\u0001\\tb\xc3\xa9\",\"profile\":\"high-quality\""),
            std::string::npos)
      << status;
  const nlohmann::json parsed = nlohmann::json::parse(status);
  EXPECT_EQ(parsed["sourceName"], "a\x01\tb\xc3\xa9");
  // The keys as written, in order (nlohmann's ordered reader keeps the document's order).
  const auto ordered = nlohmann::ordered_json::parse(status);
  // The plain nlohmann::json type sorts its keys, so the order can only be checked through
  // ordered_json. Only top-level keys are collected; the members of videoFormat and audioFormat
  // are not.
  std::vector<std::string> keys;
  for (const auto& item : ordered.items()) {
    keys.push_back(item.key());
  }
  const std::vector<std::string> expected = {
      "ok", "command", "adapterState", "kestovaConnectionState", "ndiSenderState", "sourceName",
      "profile", "generation", "videoFormat", "audioFormat", "sentVideoFrames",
      "receivedVideoFrames", "sentAudioSamples", "receivedAudioSamples", "droppedVideoFrames",
      "droppedAudioBlocks", "staleGenerationDrops", "queueBytes", "queueCapacityBytes",
      "reconnectCount", "lastError"};
  EXPECT_EQ(keys, expected);
}

// Runs four configures in a row on one controller: a good one, one whose save fails, a good one
// again and a refused one. Each step relies on the state the one before it left, so their order
// matters.
TEST(ControlProtocol, ConfigureSavesTheMergedFileAndAFailedSaveChangesNothing) {
  kestova::testing::TempDir folder;
  // The folder "nested" is not created here, so the first save has to create it.
  const fs::path path = folder.path() / "nested" / "adapter.json";
  AdapterConfiguration initial = baseConfiguration();
  initial.autoStart = true;  // kept: configure cannot change it
  HostController controller(initial, path);


  EXPECT_EQ(handleControlRequest(controller, "{\"command\":\"configure\",\"sourceName\":\"B\"}"),
            "{\"ok\":true,\"command\":\"configure\",\"adapterState\":\"stopped\",\"message\":"
            "\"configuration applied; adapter remains stopped\"}");
  // The expected file is the full initial configuration with just the name replaced. This shows
  // that a save writes all settings, including autoStart, and not only those in the request.
  AdapterConfiguration saved = initial;
  saved.sourceName = "B";
  EXPECT_EQ(kestova::testing::readText(path), serializeConfiguration(saved));

  // A directory where the temporary file must go: the save fails, the file and the settings in
  // force stay as they were, and status reports the failure until a good configure.
  const fs::path temporary = path.string() + ".tmp";
  fs::create_directories(temporary);
  // The file still holds "B" at this point. Its text is taken before the failing request so that
  // the comparison afterwards covers every byte.
  const std::string before = kestova::testing::readText(path);
  EXPECT_EQ(handleControlRequest(controller, "{\"command\":\"configure\",\"sourceName\":\"C\"}"),
            error("CONFIG_SAVE_FAILED", "configuration file cannot be opened for writing"));
  EXPECT_EQ(kestova::testing::readText(path), before);
  // The name is still "B" and not "C": new settings come into force only once they have been
  // saved, so memory and file cannot drift apart.
  EXPECT_EQ(controller.configuration.sourceName, "B");
  std::string status = handleControlRequest(controller, "{\"command\":\"status\"}");
  EXPECT_NE(status.find("\"sourceName\":\"B\""), std::string::npos) << status;
  EXPECT_NE(status.find("\"lastError\":\"configuration file cannot be opened for writing\""),
            std::string::npos)
      << status;

  // With the directory gone the temporary file can be opened again, so the next configure succeeds
  // on the same controller without a restart.
  fs::remove_all(temporary);
  EXPECT_EQ(handleControlRequest(controller, "{\"command\":\"configure\",\"sourceName\":\"D\"}"),
            "{\"ok\":true,\"command\":\"configure\",\"adapterState\":\"stopped\",\"message\":"
            "\"configuration applied; adapter remains stopped\"}");
  status = handleControlRequest(controller, "{\"command\":\"status\"}");
  // The good save has cleared lastError; it does not keep the last failure for the life of the
  // host.
  EXPECT_NE(status.find("\"lastError\":\"\""), std::string::npos) << status;
  saved.sourceName = "D";
  EXPECT_EQ(kestova::testing::readText(path), serializeConfiguration(saved));

  // A refused configure never touches the file.
  EXPECT_EQ(handleControlRequest(controller,
                                 "{\"command\":\"configure\",\"endpointOverride\":null}"),
            error("MISSING_REQUIRED_SETTING",
                  "runtimeDirectory or endpointOverride must be provided"));
  // The file must still hold "D", which means the settings are validated before anything is
  // written.
  EXPECT_EQ(kestova::testing::readText(path), serializeConfiguration(saved));
}

}  // namespace
}  // namespace kestova::output_ndi
