// The add-on control client's messages, its reading of answers and its command line: a client
// that sends a malformed command or misreads an answer would blame the host for its own fault.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "addon_control.hpp"
#include "options.hpp"

namespace kestova::host_stand_in {
namespace {

using Json = nlohmann::ordered_json;

// Member names in the order they were written.
std::vector<std::string> keys(const Json& object) {
  // This works only with nlohmann's ordered_json, which keeps the order of insertion; the plain
  // json type sorts its members by name.
  std::vector<std::string> names;
  for (const auto& [name, value] : object.items()) {
    names.push_back(name);
  }
  return names;
}

// One context with all values set serves each command, so a value that leaks into a command it
// does not belong to shows up as an extra member. Comparing the lists of names also catches a
// missing member and a wrong order.
TEST(AddonControlMessages, EachCommandCarriesExactlyItsMembers) {
  CommandContext context;
  context.requestId = "7";
  context.protocolVersion = 2;
  context.pid = 4242;
  context.ndi = true;
  context.operatorMonitor = false;
  context.fullscreenHwnd = "0x2a00007";
  context.presentationRevision = 3;
  struct Case {
    std::string command;
    std::vector<std::string> members;
  };
  const std::vector<Case> cases = {
      {"hello", {"type", "requestId", "protocolVersion", "client"}},
      {"outputs.set", {"type", "requestId", "outputs"}},
      {"presentation.update",
       {"type", "requestId", "fullscreenHwnd", "rendererPid", "presentationRevision"}},
      {"system.start", {"type", "requestId"}},
      {"system.stop", {"type", "requestId"}},
      {"status.get", {"type", "requestId"}},
      {"capture.borderless.check", {"type", "requestId"}},
      {"shutdown", {"type", "requestId"}},
  };
  for (const Case& c : cases) {
    const auto line = buildCommand(c.command, context);
    ASSERT_TRUE(line) << c.command;
    // A newline ends a message on the pipe, so one inside the text would cut the command in two.
    EXPECT_EQ(line->find('\n'), std::string::npos) << c.command;
    const Json parsed = Json::parse(*line);
    EXPECT_EQ(keys(parsed), c.members) << c.command;
    EXPECT_EQ(parsed["type"], c.command);
    EXPECT_EQ(parsed["requestId"], "7");
  }
  const Json hello = Json::parse(*buildCommand("hello", context));
  EXPECT_EQ(hello["protocolVersion"], 2);
  // The pid of the context goes out under two names: as the client's pid here and as rendererPid
  // in presentation.update.
  EXPECT_EQ(hello["client"], (Json{{"product", "TALOVIN2"}, {"version", "host-stand-in"},
                                   {"pid", 4242}}));
  const Json outputs = Json::parse(*buildCommand("outputs.set", context));
  EXPECT_EQ(outputs["outputs"], (Json{{"ndi", true}, {"operatorMonitor", false}}));
  const Json presentation = Json::parse(*buildCommand("presentation.update", context));
  EXPECT_EQ(presentation["fullscreenHwnd"], "0x2a00007");
  EXPECT_EQ(presentation["rendererPid"], 4242);
  EXPECT_EQ(presentation["presentationRevision"], 3);
  // An unknown or empty name gives no line at all, so a command the client does not know cannot
  // reach the host.
  EXPECT_FALSE(buildCommand("system.restart", context));
  EXPECT_FALSE(buildCommand("", context));
}

// Each line goes through readAnswer() and then summaryLine(), so the expected text covers both. A
// "-" stands for a value that is absent or has the wrong type.
TEST(AddonControlMessages, ReadsAnswersOfEveryShape) {
  struct Case {
    std::string line;
    std::string summary;  // of the answer, as command "c"
    std::string type;
  };
  const std::vector<Case> cases = {
      {R"({"type":"response","ok":true,"requestId":"1","protocolVersion":3,"host":"h"})",
       "answer command=c ok=true error=-", "response"},
      // Versions 2 and 3: every component, in the document's order (not sorted).
      {R"({"type":"response","ok":true,"requestId":"2","state":{"type":"state.changed",)"
       R"("components":{"input":{"observedState":"running"},"core":{"observedState":"starting"},)"
       R"("ndi":{"observedState":"stopped"},"operatorMonitor":{"observedState":"crashed"}},)"
       R"("worker":{"observedState":"running"}}})",
       "answer command=c ok=true error=- input=running core=starting ndi=stopped "
       "operatorMonitor=crashed",
       "response"},
      // Version 1: only the first worker.
      {R"({"type":"response","ok":true,"requestId":"3","state":{"worker":{"observedState":"failed"}}})",
       "answer command=c ok=true error=- worker=failed", "response"},
      {R"({"type":"response","ok":false,"requestId":"4","error":{"component":"display",)"
       R"("code":"second_display_required","nativeCode":0},"state":{"components":{}}})",
       "answer command=c ok=false error=second_display_required", "response"},
      {R"({"type":"state.changed","stateRevision":5,"components":{"worker":{"observedState":"hung"}}})",
       "answer command=c ok=- error=- worker=hung", "state.changed"},
      // Shapes a broken host might send: read without throwing, nothing invented.
      {"not json", "answer command=c ok=- error=-", ""},
      {"[1,2]", "answer command=c ok=- error=-", ""},
      {R"({"ok":true})", "answer command=c ok=- error=-", ""},
      {R"({"type":"response","ok":"yes","error":"bad","state":{"components":{"x":5}}})",
       "answer command=c ok=- error=- x=-", "response"},
  };
  // In the last case "yes" is not a boolean, "bad" is not an object with a code and 5 is not a
  // component, so all three show as "-". The {"ok":true} case shows that "ok" is not taken from a
  // line without a type.
  for (const Case& c : cases) {
    const Answer answer = readAnswer(c.line);
    EXPECT_EQ(summaryLine("c", answer), c.summary) << c.line;
    EXPECT_EQ(answer.type, c.type) << c.line;
  }
  EXPECT_EQ(readAnswer(R"({"type":"response","requestId":"r-9"})").requestId, "r-9");
}

TEST(AddonControlMessages, KnowsWhichAnswersAreFollowedByTheStateDocument) {
  // Waiting for a line that never comes would stall the walk; not waiting for one that comes
  // would mix it into the next command's lines.
  const std::string ok = R"({"type":"response","ok":true,"requestId":"1"})";
  // The state is an empty object on purpose: its presence is what counts, not what it holds.
  const std::string okWithState = R"({"type":"response","ok":true,"requestId":"1","state":{}})";
  const std::string errorWithState =
      R"({"type":"response","ok":false,"requestId":"1","error":{"code":"startup_incomplete"},"state":{}})";
  const std::string protocolError =
      R"({"type":"response","ok":false,"requestId":"1","error":{"code":"hello_required"}})";
  struct Case {
    std::string command;
    std::string answer;
    bool follows;
  };
  // For hello the success of the answer decides, as it carries no state. For outputs.set,
  // presentation.update, system.start and system.stop it is the state in the answer, even when ok
  // is false. The other commands here expect nothing further, with or without a state.
  const std::vector<Case> cases = {
      {"hello", ok, true},
      {"hello", protocolError, false},
      {"presentation.update", okWithState, true},
      {"presentation.update", R"({"type":"response","ok":false,"error":{"code":"invalid_presentation"}})", false},
      {"outputs.set", okWithState, true},
      {"outputs.set", errorWithState, true},  // second_display_required carries the state
      {"outputs.set", protocolError, false},
      {"system.start", errorWithState, true},
      {"system.stop", okWithState, true},
      {"system.stop", protocolError, false},
      {"status.get", okWithState, false},
      {"capture.borderless.check", ok, false},
      {"shutdown", okWithState, false},
      {"shutdown", errorWithState, false},
      {"no.such.command", ok, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expectsStateChanged(c.command, readAnswer(c.answer)), c.follows)
        << c.command << " " << c.answer;
  }
}

// The first feed ends inside the second line, so {"b" is held back and completed by the next feed.
TEST(AddonControlMessages, LineSplitterKeepsUnfinishedLines) {
  LineSplitter splitter;
  EXPECT_EQ(splitter.feed("{\"a\":1}\n{\"b\""), std::vector<std::string>{"{\"a\":1}"});
  EXPECT_EQ(splitter.pending(), "{\"b\"");
  // The carriage return is removed with the newline, and the empty line comes back as "" and is
  // not dropped.
  EXPECT_EQ(splitter.feed(":2}\r\n\n"), (std::vector<std::string>{"{\"b\":2}", ""}));
  EXPECT_EQ(splitter.pending(), "");
  // Without a newline nothing is returned yet.
  EXPECT_TRUE(splitter.feed("x").empty());
}

TEST(AddonControlOptions, CommandLine) {
  const ParseResult walk = parseOptions({"--addon-control", "--control-pipe", "\\\\.\\pipe\\t1",
                                         "--protocol-version", "1", "--commands",
                                         "hello,status.get", "--outputs", "ndi", "--summary",
                                         "--", "--worker", "/bin/w", "--summary"});
  ASSERT_EQ(walk.error, "");
  EXPECT_TRUE(walk.options.addonControlRole);
  EXPECT_FALSE(walk.options.windowRole);
  const AddonControlOptions& c = walk.options.addonControl;
  EXPECT_EQ(c.pipeName, "\\\\.\\pipe\\t1");
  EXPECT_EQ(c.protocolVersion, 1u);
  EXPECT_EQ(c.commands, (std::vector<std::string>{"hello", "status.get"}));
  // --outputs names the outputs to switch on; one that is left out is switched off.
  EXPECT_TRUE(c.ndi);
  EXPECT_FALSE(c.operatorMonitor);
  EXPECT_TRUE(c.summary);
  EXPECT_TRUE(c.startHost);
  // Everything after "--" belongs to the host, even words that look like the stand-in's own.
  EXPECT_EQ(c.hostArguments, (std::vector<std::string>{"--worker", "/bin/w", "--summary"}));

  // These defaults are what the system tests rely on when they give no commands and no version.
  const ParseResult defaults = parseOptions({"--addon-control"});
  ASSERT_EQ(defaults.error, "");
  EXPECT_EQ(defaults.options.addonControl.commands,
            (std::vector<std::string>{"hello", "outputs.set", "system.start",
                                      "presentation.update", "status.get", "system.stop",
                                      "shutdown"}));
  EXPECT_EQ(defaults.options.addonControl.protocolVersion, 3u);
  EXPECT_EQ(defaults.options.addonControl.pipeName, kDefaultControlPipe);

  // The two roles can be combined in one process. "none" switches both outputs off, and
  // --connect-only means that no host is started.
  const ParseResult withWindow = parseOptions({"--addon-control", "--window", "--connect-only",
                                               "--stdin", "--outputs", "none"});
  ASSERT_EQ(withWindow.error, "");
  EXPECT_TRUE(withWindow.options.windowRole);
  EXPECT_FALSE(withWindow.options.addonControl.startHost);
  EXPECT_TRUE(withWindow.options.addonControl.fromStandardInput);
  EXPECT_FALSE(withWindow.options.addonControl.ndi);
  EXPECT_FALSE(withWindow.options.addonControl.operatorMonitor);

  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--addon-control", "--protocol-version", "0"},
           {"--addon-control", "--protocol-version", "4"},
           {"--addon-control", "--commands", "hello,reboot"},
           {"--addon-control", "--commands", ""},
           {"--addon-control", "--outputs", "ndi,screen"},
           {"--addon-control", "--control-pipe", "talovin2"},
           {"--addon-control", "--answer-timeout-ms", "0"},
           {"--addon-control", "--renderer-pcm"},
       }) {
    EXPECT_NE(parseOptions(bad).error, "") << ::testing::PrintToString(bad);
  }
}

}  // namespace
}  // namespace kestova::host_stand_in
