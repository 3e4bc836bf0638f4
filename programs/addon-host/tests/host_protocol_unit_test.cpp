// The control protocol in-process: lines in, answer lines out, compared as parsed JSON and member
// order. The workers are a fake whose statuses and group results each case chooses, and which
// records the order of the operations a command asks for; the display count is injected.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestova/addon_host/host_protocol.hpp"

namespace kestova::addon_host {
namespace {

using Json = nlohmann::ordered_json;

// The harness opens its session with this pid, and a hello with another one is refused. Several
// raw JSON lines below write 4242 out by hand, so changing the constant means changing them too.
constexpr std::uint32_t kClientPid = 4242;

// The comma goes in front of a name once there is text before it, so {"input", "core"} gives
// "input,core". An empty list gives empty text, which is why the call log can hold "start " with
// nothing behind the space.
std::string join(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

// Fields not set here keep their defaults. Tests that need a pid, a failure or a change count set
// it on the returned status.
WorkerStatus statusOf(const std::string& component, WorkerState state = WorkerState::stopped) {
  WorkerStatus status;
  status.component = component;
  status.observedState = state;
  return status;
}

// Group operations all go through run(), which uses one text per call both as the log entry and as
// the key of the prepared result. Polling and hasComponent are left out of the log, so calls holds
// the actions a command asked for and can be compared as a whole.
class FakeWorkers : public WorkerControl {
 public:
  // The statuses keep the order of the names given, and the state document lists its components in
  // that order too.
  explicit FakeWorkers(std::vector<std::string> components) {
    for (const std::string& name : components) statuses.push_back(statusOf(name));
  }
  WorkerGroupResult startAllWorkers() override { return run("startAll"); }
  WorkerGroupResult startComponents(const std::vector<std::string>& names) override {
    return run("start " + join(names));
  }
  WorkerGroupResult stopAllWorkers() override { return run("stopAll"); }
  WorkerGroupResult stopComponents(const std::vector<std::string>& names) override {
    return run("stop " + join(names));
  }
  WorkerGroupResult waitForTransition() override { return run("waitAll"); }
  WorkerGroupResult waitForComponentTransition(const std::vector<std::string>& names) override {
    return run("wait " + join(names));
  }
  // Polling hands out the statuses as the test left them and changes none of them. The state
  // revision therefore moves for a worker only when a test raises its changeCount.
  std::vector<WorkerStatus> pollAllWorkers() override {
    ++polls;
    return statuses;
  }
  // Names are compared exactly. This answer lets the protocol tell a set with output workers from
  // one without them.
  bool hasComponent(std::string_view name) const override {
    for (const WorkerStatus& status : statuses) {
      if (status.component == name) return true;
    }
    return false;
  }

  // Tests edit these between two requests to play a worker that changed by itself. The next poll
  // hands the edited values to the protocol.
  std::vector<WorkerStatus> statuses;
  std::vector<std::string> calls;
  std::map<std::string, WorkerGroupResult> results;  // by call text; absent: ok
  int polls = 0;

 private:
  // The call is logged before the result is looked up, so a failing step shows up in calls as
  // well. That makes the last entry the step at which a command gave up. A call with no prepared
  // result gets a default WorkerGroupResult, which counts as success.
  WorkerGroupResult run(const std::string& call) {
    calls.push_back(call);
    auto it = results.find(call);
    return it == results.end() ? WorkerGroupResult{} : it->second;
  }
};

// The set that has both output workers. Sets without ndi and operatorMonitor, such as the single
// worker or input, core, output, make outputs.set answer outputs_not_configured.
const std::vector<std::string> kFourWorkers = {"input", "core", "ndi", "operatorMonitor"};

// The native code 258 and attempt 3 differ from the zeros the protocol writes into errors of its
// own. An answer that carries a worker's failure can so be told from one the protocol made up.
AddonErrorObject workerFailure(const std::string& component) {
  return AddonErrorObject{component, "ready_timeout", 258, "worker missed its ready deadline", 3,
                          "2026-01-02T03:04:05.678Z"};
}

// The protocol holds on to workers and its callback captures this, so both have to be built before
// it and a harness must stay where it was created. A copy or a move would leave the callback
// reading the old object.
struct Harness {
  explicit Harness(std::vector<std::string> components = {"worker"}, std::uint32_t displays = 2)
      : workers(std::move(components)),
        displayCount(displays),
        protocol(workers, [this] { return displayCount; }) {
    // The session is open but hello has not been sent. Tests of the gate start from here; the
    // others call hello() first.
    protocol.beginSession(kClientPid);
  }

  // The parsed lines are returned and the raw reply is kept in lastReply until the next send.
  // Number spelling, escapes and closeSession can be checked only on the raw reply, because
  // parsing drops them.
  std::vector<Json> send(std::string_view line) {
    lastReply = protocol.handleMessage(line);
    std::vector<Json> parsed;
    for (const std::string& text : lastReply.lines) parsed.push_back(Json::parse(text));
    return parsed;
  }
  // dump() throws on text that is not valid UTF-8. Lines with broken bytes have to be written out
  // and passed to send() instead.
  std::vector<Json> sendJson(const Json& message) { return send(message.dump()); }

  // All members but the version are valid, so a refusal of this message can only be about the
  // version.
  std::vector<Json> hello(std::uint32_t version) {
    return sendJson(Json{{"type", "hello"},
                     {"requestId", "h"},
                     {"protocolVersion", version},
                     {"client", {{"product", "TALOVIN2"}, {"version", "1.0"}, {"pid", kClientPid}}}});
  }
  // The extra members are assigned by key after type and requestId. New names are therefore
  // appended in their own order, and an extra member called requestId would replace "r1" instead
  // of appearing twice.
  std::vector<Json> command(const std::string& type, Json extra = Json::object()) {
    Json message = {{"type", type}, {"requestId", "r1"}};
    for (auto it = extra.begin(); it != extra.end(); ++it) message[it.key()] = it.value();
    return sendJson(message);
  }

  FakeWorkers workers;
  // Read through the callback each time the protocol asks, so a later change would be seen by the
  // next request.
  std::uint32_t displayCount;
  HostProtocol protocol;
  ControlReply lastReply;
};

// This shows the order on the wire because Json is ordered_json, which keeps members as they were
// parsed. The plain json type sorts its keys, and the order checks built on this function would
// then say nothing about the protocol.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The one answer of a failed line: an error envelope with the code and the request id.
void expectSingleError(const std::vector<Json>& lines, const std::string& code,
                       const std::string& requestId) {
  // A failed ASSERT leaves this helper and not the test that called it, which carries on with its
  // next line. The macro also needs the helper to return void.
  ASSERT_EQ(lines.size(), 1u);
  const Json& answer = lines[0];
  // The exact key list also proves that no state member came along. A message refused before any
  // action gets the bare error; a command that acted and then failed adds the state and does not
  // fit this helper.
  EXPECT_EQ(keysOf(answer), (std::vector<std::string>{"type", "ok", "requestId", "error"}));
  EXPECT_EQ(answer["type"], "response");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["requestId"], requestId);
  EXPECT_EQ(answer["error"]["code"], code);
}

// ---------------------------------------------------------------------------------------------
// Framing, parsing and the member readers

std::string paddedStatusGet(std::size_t size) {
  std::string line = R"({"type":"status.get","requestId":"pad"})";
  // The spaces go in right behind the opening brace, where JSON allows them, so the meaning stays
  // the same and the raw length becomes exactly size. The unpadded text has 39 bytes: 65536 takes
  // 65497 spaces. A size below 39 would wrap around in the subtraction.
  line.insert(1, size - line.size(), ' ');
  return line;
}

TEST(HostProtocolMessages, EveryMalformedLineGetsOneErrorWithTheRightCodeAndId) {
  struct Case {
    const char* name;
    std::string line;
    std::string code;
    std::string requestId;
  };
  // The id column shows how far the protocol got. Until a valid requestId has been read, the
  // answer carries an empty one; after that it is echoed, even when the type is missing. A member
  // of the wrong JSON type gives invalid_json, a missing one or one out of range gives
  // invalid_message. For the id with a broken byte, 62 bytes plus the 3 bytes of the replacement
  // character make 65, one over the limit of 64.
  const std::vector<Case> cases = {
      {"empty line", "", "empty_message", ""},
      {"one byte over 64 KiB", paddedStatusGet(65537), "message_too_large", ""},
      {"not JSON", "hello there", "invalid_json", ""},
      {"array at top level", "[1,2]", "invalid_json", ""},
      {"string at top level", R"("text")", "invalid_json", ""},
      {"two objects", R"({"type":"status.get","requestId":"a"}{})", "invalid_json", ""},
      {"requestId of 65 bytes", R"({"type":"status.get","requestId":")" + std::string(65, 'a') +
                                    R"("})",
       "invalid_message", ""},
      {"empty requestId", R"({"type":"status.get","requestId":""})", "invalid_message", ""},
      {"62 bytes plus an invalid byte grow to 65",
       R"({"type":"status.get","requestId":")" + std::string(62, 'a') + "\xFF" + R"("})",
       "invalid_message", ""},
      {"requestId null", R"({"type":"status.get","requestId":null})", "invalid_json", ""},
      {"requestId a number", R"({"type":"status.get","requestId":7})", "invalid_json", ""},
      {"requestId missing", R"({"type":"status.get"})", "invalid_message", ""},
      {"type missing", R"({"requestId":"x1"})", "invalid_message", "x1"},
      {"type a number", R"({"type":5,"requestId":"x2"})", "invalid_json", "x2"},
      {"member name written twice", R"({"type":"status.get","requestId":"a","requestId":"b"})",
       "invalid_json", ""},
      {"nested member written twice",
       R"({"type":"hello","requestId":"d","protocolVersion":3,"client":{"product":"TALOVIN2",)"
       R"("version":"1","pid":4242,"pid":4242}})",
       "invalid_json", ""},
      {"lone surrogate escape", R"({"type":"status.get","requestId":"\ud800"})", "invalid_json",
       ""},
      {"status.get before hello", R"({"type":"status.get","requestId":"s"})", "hello_required",
       "s"},
      {"unknown type before hello", R"({"type":"bogus","requestId":"s"})", "hello_required", "s"},
      {"extra member before hello", R"({"type":"status.get","requestId":"s","x":1})",
       "hello_required", "s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case, with no hello sent. The last three cases depend on that: the
    // gate answers before the type or the extra member is judged.
    Harness harness;
    expectSingleError(harness.send(c.line), c.code, c.requestId);
    // A bad line costs the client an error answer, not its session.
    EXPECT_FALSE(harness.lastReply.closeSession);
  }
}

TEST(HostProtocolMessages, LimitsCountRawBytesForTheLineAndReplacedBytesForIds) {
  Harness harness;
  // Without hello the lines below would be stopped by the gate and the size limits would stay
  // unseen.
  harness.hello(2);
  // Exactly 64 KiB is parsed and answered.
  auto lines = harness.send(paddedStatusGet(65536));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["ok"], true);
  EXPECT_EQ(lines[0]["requestId"], "pad");

  // 64 KiB of raw bytes whose invalid bytes grow the text past 64 KiB is still parsed.
  std::string grown = paddedStatusGet(65536);
  grown.replace(grown.find("pad"), 3, "p\xFF\xFE");  // same raw length, 4 bytes more decoded
  ASSERT_EQ(grown.size(), 65536u);
  lines = harness.send(grown);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["ok"], true);
  // Each of the two broken bytes comes back as U+FFFD, written EF BF BD. The id in the answer is
  // the decoded one, not the bytes that were sent.
  EXPECT_EQ(lines[0]["requestId"], "p\xEF\xBF\xBD\xEF\xBF\xBD");

  // 61 valid bytes and one invalid byte make 64 after replacement: accepted.
  const std::string id61 = std::string(61, 'b');
  lines = harness.send(R"({"type":"status.get","requestId":")" + id61 + "\x80" + R"("})");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["requestId"], id61 + "\xEF\xBF\xBD");

  // Multi-byte characters count by their bytes: 32 two-byte letters are 64 bytes, 33 are 66.
  std::string e32;
  // C3 A9 is one letter in UTF-8. 32 of them reach the 64 byte limit exactly, so a limit counted
  // in letters would wrongly let the next id through.
  for (int i = 0; i < 32; ++i) e32 += "\xC3\xA9";
  lines = harness.sendJson(Json{{"type", "status.get"}, {"requestId", e32}});
  EXPECT_EQ(lines.at(0)["ok"], true);
  expectSingleError(harness.sendJson(Json{{"type", "status.get"}, {"requestId", e32 + "\xC3\xA9"}}),
                    "invalid_message", "");
}

TEST(HostProtocolMessages, DeepNestingWithinTheLimitIsAnsweredNotOverflowed) {
  Harness harness;
  harness.hello(2);
  // 32000 opening and 32000 closing brackets plus 42 bytes around them make 64042, which stays
  // under the line limit. The nesting is thus about as deep as one accepted line can carry.
  const std::size_t depth = 32000;
  const std::string closed = R"({"type":"status.get","requestId":"n","x":)" +
                             std::string(depth, '[') + std::string(depth, ']') + "}";
  // Past the limit the answer would be message_too_large, and the parser would not see the nesting
  // at all.
  ASSERT_LE(closed.size(), 65536u);
  // The id "n" in the answer proves that the whole line was parsed. It is refused afterwards
  // because x is not a member of status.get.
  expectSingleError(harness.send(closed), "invalid_message", "n");
  // Brackets that are never closed, at the full line length, are the deepest input a parser can
  // meet here. A parser that recursed once per level could run out of stack instead of answering.
  expectSingleError(harness.send(std::string(65536, '[')), "invalid_json", "");
  expectSingleError(harness.send(std::string(65536, '{')), "invalid_json", "");
}

TEST(HostProtocolMessages, ControlBytesInTheIdEchoAsJsonEscapes) {
  Harness harness;
  harness.hello(2);
  // The raw string holds the escapes as typed, a backslash and a t, so the line itself is valid
  // JSON. Decoding turns them into control bytes, and the answer has to escape them again.
  harness.send(std::string(R"({"type":"status.get","requestId":"a\tb\u0001"})"));
  ASSERT_EQ(harness.lastReply.lines.size(), 1u);
  // Compared on the raw line, since parsing would turn the escapes back into bytes and hide a
  // wrong spelling.
  EXPECT_NE(harness.lastReply.lines[0].find(R"("requestId":"a\tb\u0001")"), std::string::npos)
      << harness.lastReply.lines[0];
}

TEST(HostProtocolMessages, UnsignedMembersAreJudgedAsDoubles) {
  struct Case {
    const char* text;
    std::string code;  // of the hello answer
  };
  // protocolVersion read through the unsigned reader: what is not a whole number in range is
  // the contract's failure; what reads as a number outside 1..3 is a version mismatch.
  const std::vector<Case> cases = {
      {"1.5", "invalid_message"},
      {"-1", "invalid_message"},
      {"1e300", "invalid_message"},
      {"18446744073709551616", "invalid_message"},
      {"18446744073709551615", "invalid_message"},  // a double holds 2^64, not this
      {"-0", "protocol_version_mismatch"},           // reads 0
      {"4", "protocol_version_mismatch"},
      {"0", "protocol_version_mismatch"},
      {"\"3\"", "invalid_json"},
      {"null", "invalid_json"},
  };
  // The version is judged after the id, so each of these answers still echoes "v". A failed
  // attempt must also leave the gate shut, whichever of the three codes it gave.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Harness harness;
    const std::string line = std::string(R"({"type":"hello","requestId":"v","protocolVersion":)") +
                             c.text +
                             R"(,"client":{"product":"TALOVIN2","version":"1","pid":4242}})";
    expectSingleError(harness.send(line), c.code, "v");
    EXPECT_FALSE(harness.protocol.helloCompleted());
  }
  // 2.0 and 3e0 are whole numbers.
  Harness harness;
  auto lines = harness.send(std::string(R"({"type":"hello","requestId":"v","protocolVersion":3e0,)"
                                        R"("client":{"product":"TALOVIN2","version":"1","pid":4242.0}})"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["ok"], true);
  // The JSON library treats 3 and 3.0 as equal when it compares parsed values, so only the text
  // shows that the version is written as a whole number.
  EXPECT_EQ(harness.lastReply.lines[0].find("3.0"), std::string::npos);
}

TEST(HostProtocolMessages, UnknownMembersAreRefusedWithoutNamingThem) {
  Harness harness;
  harness.hello(2);
  auto lines = harness.command("status.get", {{"secretName", 1}});
  expectSingleError(lines, "invalid_message", "r1");
  // The search covers the raw line, so the unknown name may not appear in the message or in any
  // other member of the answer.
  EXPECT_EQ(harness.lastReply.lines[0].find("secretName"), std::string::npos);
  EXPECT_EQ(lines[0]["error"]["message"], "control message does not satisfy the host contract");
  // Names are compared exactly: another letter case is another name.
  expectSingleError(harness.send(R"({"type":"status.get","requestId":"a","RequestId":"b"})"),
                    "invalid_message", "a");
}

TEST(HostProtocolMessages, ErrorObjectHasEveryMemberInOrder) {
  Harness harness;
  // An empty line is the shortest way to an error the protocol makes itself: it needs neither
  // hello nor a worker. Such errors carry 0 as native code and attempt.
  auto lines = harness.send("");
  const Json& error = lines.at(0)["error"];
  EXPECT_EQ(keysOf(error), (std::vector<std::string>{"component", "code", "nativeCode", "message",
                                                     "attempt", "timestamp"}));
  EXPECT_EQ(error["component"], "protocol");
  EXPECT_EQ(error["message"], "control message must not be empty");
  EXPECT_EQ(error["nativeCode"], 0);
  EXPECT_EQ(error["attempt"], 0);
  const std::string timestamp = error["timestamp"];
  // 24 characters fit the form 2026-01-02T03:04:05.678Z: 10 for the date, the T, 12 for the time
  // with milliseconds, and the Z for UTC.
  ASSERT_EQ(timestamp.size(), 24u);
  EXPECT_EQ(timestamp.back(), 'Z');
}

// ---------------------------------------------------------------------------------------------
// hello and the gate

Json helloWith(Json client, Json version = 3) {
  // Nothing is checked here, so a test can pass a string or an incomplete object as the client and
  // a wrong version.
  return Json{{"type", "hello"}, {"requestId", "h"}, {"protocolVersion", version},
              {"client", std::move(client)}};
}

TEST(HostProtocolHello, RefusesClientsThatAreNotTheSessionsPeer) {
  const Json good = {{"product", "TALOVIN2"}, {"version", "1.0"}, {"pid", kClientPid}};
  // Works on a copy, so each case differs from the good client in one member and good itself stays
  // valid for the cases after it.
  const auto with = [&](const char* key, Json value) {
    Json client = good;
    client[key] = std::move(value);
    return client;
  };
  struct Case {
    const char* name;
    Json message;
    std::string code;
  };
  Json missingClient = helloWith(good);
  missingClient.erase("client");
  Json extraClientMember = good;
  extraClientMember["os"] = "x";
  Json noPid = good;
  noPid.erase("pid");
  // A member of the client object that is missing or out of range gives invalid_message, while a
  // client that is missing or is no object gives invalid_json. A pid that is valid but belongs to
  // another process has a code of its own. 4294967296 is the first value past 32 bits.
  const std::vector<Case> cases = {
      {"product in another case", helloWith(with("product", "talovin2")), "invalid_message"},
      {"version of 65 bytes", helloWith(with("version", std::string(65, 'v'))), "invalid_message"},
      {"empty version", helloWith(with("version", "")), "invalid_message"},
      {"pid 0", helloWith(with("pid", 0)), "invalid_message"},
      {"pid beyond 32 bits", helloWith(with("pid", 4294967296ull)), "invalid_message"},
      {"pid missing", helloWith(noPid), "invalid_message"},
      {"another pid", helloWith(with("pid", kClientPid + 1)), "client_pid_mismatch"},
      {"client missing", missingClient, "invalid_json"},
      {"client a string", helloWith("TALOVIN2"), "invalid_json"},
      {"extra client member", helloWith(extraClientMember), "invalid_message"},
      {"version 4", helloWith(good, 4), "protocol_version_mismatch"},
      {"extra top-level member",
       [&] {
         Json m = helloWith(good);
         m["extra"] = true;
         return m;
       }(),
       "invalid_message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness;
    expectSingleError(harness.sendJson(c.message), c.code, "h");
    EXPECT_FALSE(harness.protocol.helloCompleted());
    // A refused hello leaves no trace: the gate stays shut and the revision is still the 0 a new
    // protocol starts with.
    EXPECT_EQ(harness.protocol.stateRevision(), 0u);
  }

  // Without an open session no pid matches.
  Harness harness;
  harness.protocol.endSession();
  expectSingleError(harness.sendJson(helloWith(good)), "client_pid_mismatch", "h");
}

TEST(HostProtocolHello, SuccessAnswersThenSendsTheStateAndRenegotiates) {
  Harness harness;
  auto lines = harness.hello(3);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(keysOf(lines[0]),
            (std::vector<std::string>{"type", "ok", "requestId", "protocolVersion", "host"}));
  EXPECT_EQ(lines[0]["protocolVersion"], 3);
  EXPECT_EQ(lines[0]["host"], "talovin2-kestova-addon-host");
  EXPECT_EQ(harness.lastReply.lines[0].find("3.0"), std::string::npos);
  EXPECT_EQ(lines[1]["type"], "state.changed");
  // The first document has revision 1, as a successful hello counts as one change. The second good
  // hello below makes it 2 although no worker changed, and the failed one in between adds nothing.
  EXPECT_EQ(lines[1]["stateRevision"], 1);

  // A failed hello leaves the negotiated version; a good one negotiates again.
  expectSingleError(harness.hello(4), "protocol_version_mismatch", "h");
  EXPECT_EQ(harness.protocol.negotiatedVersion(), 3u);
  EXPECT_TRUE(harness.protocol.helloCompleted());
  lines = harness.hello(1);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(harness.protocol.negotiatedVersion(), 1u);
  EXPECT_EQ(lines[1]["stateRevision"], 2);
  // Version 1 knows the single worker member but not the components, so their absence shows that
  // the document follows the new version at once.
  EXPECT_TRUE(lines[1].contains("worker"));
  EXPECT_FALSE(lines[1].contains("components"));
}

TEST(HostProtocolHello, AfterHelloNamesAreComparedExactly) {
  Harness harness;
  harness.hello(3);
  // These differ from known commands by letter case or a trailing space, or are no command at all.
  // Before hello the same lines would have given hello_required; the gate is open here, so the
  // name itself is judged.
  for (const char* type : {"bogus", "Status.get", "status.get ", "SHUTDOWN"}) {
    SCOPED_TRACE(type);
    expectSingleError(harness.command(type), "unsupported_command", "r1");
  }
}

TEST(HostProtocolHello, ANewSessionNeedsHelloButKeepsTheHostState) {
  Harness harness(kFourWorkers, 2);
  harness.hello(3);
  // With two displays the request is accepted and the ndi wish stays set. On one display it would
  // have been cleared, and the check after the reconnect could not tell a kept wish from a lost
  // one.
  harness.command("outputs.set", {{"outputs", {{"ndi", true}, {"operatorMonitor", false}}}});
  harness.command("presentation.update",
                  {{"fullscreenHwnd", "0x1f"}, {"rendererPid", 77}, {"presentationRevision", 5}});
  const std::uint64_t revision = harness.protocol.stateRevision();
  harness.protocol.endSession();
  harness.protocol.beginSession(kClientPid);
  expectSingleError(harness.command("status.get"), "hello_required", "r1");
  // Closing a session, opening another and refusing a command are no changes of the host state, so
  // the revision has to be the same as before.
  EXPECT_EQ(harness.protocol.stateRevision(), revision);
  EXPECT_EQ(harness.protocol.presentationRevision(), 5u);
  EXPECT_TRUE(harness.protocol.ndiDesired());
  // The old revision is still the one to beat.
  harness.hello(3);
  // Revision 5 was accepted in the earlier session. The new client sends 5 again and is refused,
  // because a revision must be greater than the last accepted one.
  expectSingleError(
      harness.command("presentation.update",
                      {{"fullscreenHwnd", "0x1f"}, {"rendererPid", 77}, {"presentationRevision", 5}}),
      "invalid_presentation", "r1");
}

// ---------------------------------------------------------------------------------------------
// Commands

TEST(HostProtocolCommands, OutputsSetGatesComeBeforeAnyAction) {
  struct Case {
    const char* name;
    std::vector<std::string> workers;
    std::uint32_t version;
    Json extra;
    std::string code;
  };
  const Json both = {{"ndi", true}, {"operatorMonitor", true}};
  // The cases also fix the order of the gates. With an extra member at version 2 the answer is
  // invalid_message, so member names are checked before the version. Inside outputs, a value of
  // the wrong type gives invalid_json, while a missing or extra name gives invalid_message.
  const std::vector<Case> cases = {
      {"version 2", kFourWorkers, 2, {{"outputs", both}}, "protocol_version_mismatch"},
      {"version 2 with an extra member", kFourWorkers, 2, {{"outputs", both}, {"x", 1}},
       "invalid_message"},
      {"generic worker", {"worker"}, 3, {{"outputs", both}}, "outputs_not_configured"},
      {"input, core, output", {"input", "core", "output"}, 3, {{"outputs", both}},
       "outputs_not_configured"},
      {"outputs missing", kFourWorkers, 3, Json::object(), "invalid_json"},
      {"outputs an array", kFourWorkers, 3, {{"outputs", Json::array()}}, "invalid_json"},
      {"ndi a string", kFourWorkers, 3, {{"outputs", {{"ndi", "true"}, {"operatorMonitor", true}}}},
       "invalid_json"},
      {"ndi absent", kFourWorkers, 3, {{"outputs", {{"operatorMonitor", true}}}},
       "invalid_message"},
      {"extra output", kFourWorkers, 3,
       {{"outputs", {{"ndi", true}, {"operatorMonitor", true}, {"window", true}}}},
       "invalid_message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness(c.workers, 2);
    harness.hello(c.version);
    const std::uint64_t revision = harness.protocol.stateRevision();
    auto lines = harness.command("outputs.set", c.extra);
    expectSingleError(lines, c.code, "r1");
    EXPECT_FALSE(lines[0].contains("state"));
    // No worker operation was asked for, not even one that succeeded. Together with the wish and
    // the revision below, this shows that a refusal leaves everything as it was.
    EXPECT_TRUE(harness.workers.calls.empty());
    EXPECT_FALSE(harness.protocol.ndiDesired());
    EXPECT_EQ(harness.protocol.stateRevision(), revision);
  }
  Harness harness(kFourWorkers, 2);
  harness.hello(2);
  EXPECT_EQ(harness.command("outputs.set", {{"outputs", both}}).at(0)["error"]["message"],
            "outputs.set requires protocolVersion 3");
}

TEST(HostProtocolCommands, OutputsSetAsksTheWorkersInOrder) {
  struct Case {
    const char* name;
    bool ndi;
    bool operatorMonitor;
    std::uint32_t displays;
    std::map<std::string, WorkerGroupResult> results;
    std::vector<std::string> calls;
    std::string errorCode;  // empty: success
    std::string errorComponent;
  };
  // Two kinds of failure are used below. When the workers recorded a failure, its component and
  // code go out unchanged; when they only report that they did not succeed, the protocol answers
  // with a code and component of its own.
  WorkerGroupResult failedWithWorker;
  failedWithWorker.ok = false;
  failedWithWorker.failure = workerFailure("core");
  WorkerGroupResult failedSilently;
  failedSilently.ok = false;
  // Unwanted outputs are stopped first. Then input and core start, the monitor starts, and one
  // wait covers them together; ndi starts after that wait and gets its own. With no output wanted,
  // input and core are stopped too, core before input. A start or wait that fails ends the
  // sequence, so the call list stops at that step.
  const std::vector<Case> cases = {
      {"both wanted",
       true, true, 2, {},
       {"start input,core", "start operatorMonitor", "wait input,core,operatorMonitor",
        "start ndi", "wait ndi"},
       "", ""},
      {"ndi only",
       true, false, 2, {},
       {"stop operatorMonitor", "start input,core", "wait input,core", "start ndi", "wait ndi"},
       "", ""},
      {"monitor only: the ndi steps still run with an empty list",
       false, true, 2, {},
       {"stop ndi", "start input,core", "start operatorMonitor",
        "wait input,core,operatorMonitor", "start ", "wait "},
       "", ""},
      {"none wanted passes on one display",
       false, false, 1, {},
       {"stop ndi,operatorMonitor", "stop core,input"}, "", ""},
      {"none wanted: core and input stop even after a failed stop",
       false, false, 2, {{"stop ndi,operatorMonitor", failedSilently}},
       {"stop ndi,operatorMonitor", "stop core,input"}, "output_transition_incomplete",
       "protocol"},
      {"one display stops everything",
       true, false, 1, {}, {"stopAll"}, "second_display_required", "display"},
      {"no display stops everything",
       false, true, 0, {}, {"stopAll"}, "second_display_required", "display"},
      {"one display and a failed stop report the worker",
       true, true, 1, {{"stopAll", failedWithWorker}}, {"stopAll"}, "ready_timeout", "core"},
      {"a failed start ends the steps and reports the worker",
       true, true, 2, {{"start input,core", failedWithWorker}}, {"start input,core"},
       "ready_timeout", "core"},
      {"a failed wait without a recorded failure",
       true, false, 2, {{"wait input,core", failedSilently}},
       {"stop operatorMonitor", "start input,core", "wait input,core"},
       "output_transition_incomplete", "protocol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness(kFourWorkers, c.displays);
    harness.workers.results = c.results;
    harness.hello(3);
    const std::uint64_t revision = harness.protocol.stateRevision();
    auto lines = harness.command(
        "outputs.set", {{"outputs", {{"ndi", c.ndi}, {"operatorMonitor", c.operatorMonitor}}}});
    // The whole list is compared, so a step too many, a step missing or two steps swapped fails
    // the case.
    EXPECT_EQ(harness.workers.calls, c.calls);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["ok"], c.errorCode.empty());
    if (!c.errorCode.empty()) {
      EXPECT_EQ(lines[0]["error"]["code"], c.errorCode);
      EXPECT_EQ(lines[0]["error"]["component"], c.errorComponent);
    }
    // Once the command has acted, the answer carries the state even when it reports an error. The
    // same kind of document then follows as a line of its own.
    EXPECT_EQ(lines[0]["state"]["type"], "state.changed");
    EXPECT_EQ(lines[1]["type"], "state.changed");
    // New wishes do not raise the revision either: the desired members in the document may differ
    // while the number stays the same.
    EXPECT_EQ(lines[1]["stateRevision"], revision);  // the fake's workers never change
    // The call list is needed besides the component. When the stop itself fails, the answer names
    // the core worker, yet the cause was still the missing display and the wishes are cleared all
    // the same.
    const bool displayRefused = c.errorComponent == "display" || c.calls == std::vector<std::string>{"stopAll"};
    // Wishes stay as set, even when later steps failed; the display check clears them.
    EXPECT_EQ(harness.protocol.ndiDesired(), displayRefused ? false : c.ndi);
    EXPECT_EQ(harness.protocol.operatorMonitorDesired(),
              displayRefused ? false : c.operatorMonitor);
    EXPECT_EQ(lines[1]["outputs"]["ndi"]["desired"], harness.protocol.ndiDesired());
    // Input and core serve both outputs, so shared capture is wanted as soon as one of the two is.
    EXPECT_EQ(lines[1]["outputs"]["sharedCaptureDesired"],
              harness.protocol.ndiDesired() || harness.protocol.operatorMonitorDesired());
  }
}

TEST(HostProtocolCommands, DisplaysAreCountedAtEveryRequestThatWantsAnOutput) {
  FakeWorkers workers(kFourWorkers);
  std::uint32_t displays = 2;
  int asked = 0;
  // Both variables are captured by reference. The test can unplug a display between requests and
  // count how often the protocol asks.
  HostProtocol protocol(workers, [&] {
    ++asked;
    return displays;
  });
  protocol.beginSession(kClientPid);
  protocol.handleMessage(R"({"type":"hello","requestId":"h","protocolVersion":3,)"
                         R"("client":{"product":"TALOVIN2","version":"1","pid":4242}})");
  const auto set = [&](bool ndi) {
    const std::string line = std::string(R"({"type":"outputs.set","requestId":"o","outputs":{"ndi":)") +
                             (ndi ? "true" : "false") + R"(,"operatorMonitor":false}})";
    // Only the answer is needed, which is the first line; the state line behind it is dropped.
    return Json::parse(protocol.handleMessage(line).lines.at(0));
  };
  EXPECT_EQ(set(true)["ok"], true);
  // One request asks once, and hello before it did not ask at all.
  EXPECT_EQ(asked, 1);
  displays = 1;  // a monitor was unplugged: the next request sees it
  EXPECT_EQ(set(true)["error"]["code"], "second_display_required");
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(set(false)["ok"], true);  // wanting nothing needs no second display
  EXPECT_EQ(asked, 2);
}

TEST(HostProtocolCommands, SecondDisplayMessageIsTheFixedText) {
  Harness harness(kFourWorkers, 1);
  harness.hello(3);
  auto lines = harness.command("outputs.set", {{"outputs", {{"ndi", true}, {"operatorMonitor", false}}}});
  const std::string message = lines.at(0)["error"]["message"];
  EXPECT_EQ(message, "2枚目のディスプレイがないため動作を終了します");
  // The length is counted in UTF-8 bytes: the digit 2 takes one byte and the 22 Japanese
  // characters take 3 each, 66 in all. A source file read in another encoding would give another
  // number.
  EXPECT_EQ(message.size(), 67u);
  EXPECT_EQ(lines[0]["error"]["nativeCode"], 0);
  EXPECT_EQ(lines[0]["error"]["attempt"], 0);
}

TEST(HostProtocolCommands, StartStopAndShutdown) {
  WorkerGroupResult failedSilently;
  failedSilently.ok = false;
  WorkerGroupResult failedWithWorker;
  failedWithWorker.ok = false;
  failedWithWorker.failure = workerFailure("input");
  struct Case {
    const char* name;
    std::vector<std::string> workers;
    std::uint32_t version;
    std::string type;
    std::map<std::string, WorkerGroupResult> results;
    std::vector<std::string> calls;
    std::string errorCode;
    std::size_t lineCount;
    bool wishes;  // both outputs wanted afterwards
  };
  // Version 1 waits for the workers after starting them, and skips the wait when the start failed;
  // versions 2 and 3 answer right after the start. Only version 3 with output workers turns the
  // wishes on. shutdown asks for the same stop as system.stop but sends no separate state line,
  // hence the line count of 1.
  const std::vector<Case> cases = {
      {"start at 1 waits", {"worker"}, 1, "system.start", {}, {"startAll", "waitAll"}, "", 2,
       false},
      {"start at 1: a failed wait", {"worker"}, 1, "system.start", {{"waitAll", failedSilently}},
       {"startAll", "waitAll"}, "startup_incomplete", 2, false},
      {"start at 1: no wait after a failed start", {"worker"}, 1, "system.start",
       {{"startAll", failedWithWorker}}, {"startAll"}, "ready_timeout", 2, false},
      {"start at 2 does not wait", kFourWorkers, 2, "system.start", {}, {"startAll"}, "", 2,
       false},
      {"start at 3 wants both outputs", kFourWorkers, 3, "system.start", {}, {"startAll"}, "", 2,
       true},
      {"start at 3 without output workers", {"input", "core", "output"}, 3, "system.start", {},
       {"startAll"}, "", 2, false},
      {"start fails silently", {"worker"}, 2, "system.start", {{"startAll", failedSilently}},
       {"startAll"}, "startup_incomplete", 2, false},
      {"stop", kFourWorkers, 3, "system.stop", {}, {"stopAll"}, "", 2, false},
      {"stop fails silently", kFourWorkers, 3, "system.stop", {{"stopAll", failedSilently}},
       {"stopAll"}, "stop_incomplete", 2, false},
      {"stop fails with a worker", kFourWorkers, 3, "system.stop", {{"stopAll", failedWithWorker}},
       {"stopAll"}, "ready_timeout", 2, false},
      {"shutdown", kFourWorkers, 3, "shutdown", {}, {"stopAll"}, "", 1, false},
      {"shutdown fails silently", kFourWorkers, 3, "shutdown", {{"stopAll", failedSilently}},
       {"stopAll"}, "stop_incomplete", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness(c.workers, 2);
    // Set before hello. That is harmless, because hello asks for no group operation and so uses
    // none of these results.
    harness.workers.results = c.results;
    harness.hello(c.version);
    auto lines = harness.command(c.type);
    EXPECT_EQ(harness.workers.calls, c.calls);
    ASSERT_EQ(lines.size(), c.lineCount);
    EXPECT_EQ(lines[0]["ok"], c.errorCode.empty());
    if (!c.errorCode.empty()) {
      EXPECT_EQ(lines[0]["error"]["code"], c.errorCode);
    }
    EXPECT_TRUE(lines[0].contains("state"));
    // shutdown asks for the session to be closed even when the stop failed. The protocol only sets
    // the flag: the object still answers the request below as an open session past hello, so
    // closing is left to the caller.
    EXPECT_EQ(harness.lastReply.closeSession, c.type == "shutdown");
    EXPECT_EQ(harness.protocol.ndiDesired(), c.wishes);
    EXPECT_EQ(harness.protocol.operatorMonitorDesired(), c.wishes);
    // Extra members are refused before anything happens.
    harness.workers.calls.clear();
    // force is a member none of these commands know. The refusal comes from the member check,
    // before the command could reach the workers.
    expectSingleError(harness.command(c.type, {{"force", true}}), "invalid_message", "r1");
    EXPECT_TRUE(harness.workers.calls.empty());
  }
}

TEST(HostProtocolCommands, StopAndShutdownClearTheWishes) {
  for (const char* type : {"system.stop", "shutdown"}) {
    SCOPED_TRACE(type);
    Harness harness(kFourWorkers, 2);
    harness.hello(3);
    harness.command("system.start");
    // The wishes must be on first; otherwise the checks after the stop would pass without showing
    // that anything was cleared.
    ASSERT_TRUE(harness.protocol.ndiDesired());
    harness.command(type);
    EXPECT_FALSE(harness.protocol.ndiDesired());
    EXPECT_FALSE(harness.protocol.operatorMonitorDesired());
  }
}

TEST(HostProtocolCommands, PresentationUpdateAcceptsOnlyNewWellFormedValues) {
  struct Case {
    Json hwnd;
    Json rendererPid;
    Json revision;
    std::string code;  // empty: accepted
  };
  // The rows run in this order against one protocol. 1, 2 and 3 are accepted, so the later 3 and 2
  // are no longer new. The refused rows with 9 must not be remembered, or the 4 in the last row
  // would be too old. The handle text takes 1 to 16 hex digits, and the renderer pid has to fit 32
  // bits and not be 0.
  const std::vector<Case> cases = {
      {"0X1f", 77, 1, ""},
      {"0x0", 77, 2, ""},
      {"0xFFFFFFFFFFFFFFFF", 4294967295ull, 3, ""},
      {"0x", 77, 9, "invalid_presentation"},
      {"0x12345678901234567", 77, 9, "invalid_presentation"},
      {"1234", 77, 9, "invalid_presentation"},
      {" 0x1", 77, 9, "invalid_presentation"},
      {"0x1g", 77, 9, "invalid_presentation"},
      {"0x1", 0, 9, "invalid_presentation"},
      {"0x1", 4294967296ull, 9, "invalid_presentation"},
      {"0x1", 77, 3, "invalid_presentation"},  // equal to the last accepted
      {"0x1", 77, 2, "invalid_presentation"},  // older
      {"0x1", "77", 9, "invalid_json"},
      {1, 77, 9, "invalid_json"},
      {"0x1", 77, 1.5, "invalid_message"},
      {"0x1", 77, "18446744073709551615"_json, "invalid_message"},
      {"0x2", 77, 4, ""},
  };
  Harness harness({"worker"}, 2);
  harness.hello(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hwnd.dump() + " " + c.rendererPid.dump() + " " + c.revision.dump());
    // Taken anew for each row, since accepted rows raise it by one and refused rows must leave it
    // alone.
    const std::uint64_t before = harness.protocol.stateRevision();
    auto lines = harness.command("presentation.update", {{"fullscreenHwnd", c.hwnd},
                                                         {"rendererPid", c.rendererPid},
                                                         {"presentationRevision", c.revision}});
    if (c.code.empty()) {
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[0]["ok"], true);
      EXPECT_EQ(harness.protocol.stateRevision(), before + 1);
      // The document repeats the handle as the client wrote it: 0X1f comes back with its capital
      // X. The member order is compared too, with the revision first although the request sends it
      // last.
      const Json expected = {{"revision", c.revision}, {"fullscreenHwnd", c.hwnd},
                             {"rendererPid", c.rendererPid}};
      EXPECT_EQ(lines[0]["state"]["presentation"], expected);
      EXPECT_EQ(lines[1]["presentation"], expected);
      EXPECT_EQ(lines[1]["stateRevision"], before + 1);
    } else {
      expectSingleError(lines, c.code, "r1");
      EXPECT_EQ(harness.protocol.stateRevision(), before);
    }
  }
  EXPECT_EQ(harness.protocol.presentationRevision(), 4u);
}

TEST(HostProtocolCommands, FirstPresentationNeedsRevisionOne) {
  Harness harness;
  harness.hello(2);
  // Before any update the stored revision is 0, and a new one has to be greater. 0 is therefore
  // refused although it is a well formed number and the other members are valid.
  expectSingleError(harness.command("presentation.update", {{"fullscreenHwnd", "0x1"},
                                                             {"rendererPid", 1},
                                                             {"presentationRevision", 0}}),
                    "invalid_presentation", "r1");
}

TEST(HostProtocolCommands, BorderlessCheckAnswersInsideTheObject) {
  Harness harness;
  harness.hello(1);
  // No probe was given to this harness, so the answer comes from the default one. The command
  // already works at version 1.
  harness.command("capture.borderless.check");
  ASSERT_EQ(harness.lastReply.lines.size(), 1u);
  // Compared as raw text, which fixes the member order and the place of the result: it sits in an
  // object of its own, next to requestId.
  EXPECT_EQ(harness.lastReply.lines[0],
            R"({"type":"response","ok":true,"requestId":"r1","captureBorderAccess":)"
            R"({"supported":true,"allowed":true,"status":"allowed","error":null,)"
            R"("settingsUri":"ms-settings:privacy-graphicscapturewithoutborder"}})");

  // Whatever the probe says goes out as it is, and a failing probe still answers.
  FakeWorkers workers({"worker"});
  // The optional third argument replaces the probe. The lambda has to name Json as its return
  // type, because a body that only throws would otherwise be deduced to return void.
  HostProtocol failing(workers, [] { return 2u; },
                       []() -> Json { throw std::runtime_error("probe failed"); });
  failing.beginSession(kClientPid);
  failing.handleMessage(R"({"type":"hello","requestId":"h","protocolVersion":2,)"
                        R"("client":{"product":"TALOVIN2","version":"1","pid":4242}})");
  auto reply = failing.handleMessage(R"({"type":"capture.borderless.check","requestId":"b"})");
  ASSERT_EQ(reply.lines.size(), 1u);
  // The exception does not leave handleMessage. The client gets one ordinary error line and the
  // session goes on.
  EXPECT_EQ(Json::parse(reply.lines[0])["error"]["code"], "invalid_message");
}

// ---------------------------------------------------------------------------------------------
// The state document

TEST(HostProtocolState, RevisionRisesOncePerChangeNotPerDocument) {
  Harness harness({"input", "core"}, 2);
  harness.hello(2);
  // hello has already raised the revision, so the test measures from here and not from 0.
  const std::uint64_t start = harness.protocol.stateRevision();
  auto first = harness.command("status.get");
  auto second = harness.command("status.get");
  EXPECT_EQ(first.at(0)["state"]["stateRevision"], start);
  EXPECT_EQ(second.at(0)["state"]["stateRevision"], start);
  // Both workers change, one of them twice, between two documents: one rise.
  harness.workers.statuses[0].changeCount += 2;
  // The two workers gain 3 changes between them, but the protocol looks at them only when it
  // builds a document. It sees that something differs from the last one and adds 1, not 3.
  harness.workers.statuses[1].changeCount += 1;
  auto third = harness.command("status.get");
  EXPECT_EQ(third.at(0)["state"]["stateRevision"], start + 1);
  EXPECT_EQ(harness.command("status.get").at(0)["state"]["stateRevision"], start + 1);
  // status.get answers with the state but sends no separate state line.
  EXPECT_EQ(harness.lastReply.lines.size(), 1u);
}

TEST(HostProtocolState, DocumentShapeFollowsTheVersion) {
  struct Case {
    std::uint32_t version;
    std::vector<std::string> keys;
    std::string workerObservedState;
  };
  // Each version adds to the one before: 2 brings the components, 3 the outputs. The last column
  // shows the worker member, which follows the crashed input here. Version 1 writes the crash as
  // failed, the later ones by its own name.
  const std::vector<Case> cases = {
      {1, {"type", "stateRevision", "hostState", "presentation", "worker"}, "failed"},
      {2, {"type", "stateRevision", "hostState", "presentation", "components", "worker"},
       "crashed"},
      {3, {"type", "stateRevision", "hostState", "presentation", "components", "worker", "outputs"},
       "crashed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Harness harness({"input", "core", "output"}, 2);
    // Changed before hello, so the very first document already has to show the crash. The other
    // two workers stay stopped.
    harness.workers.statuses[0].observedState = WorkerState::crashed;
    auto lines = harness.hello(c.version);
    ASSERT_EQ(lines.size(), 2u);
    const Json& document = lines[1];
    EXPECT_EQ(keysOf(document), c.keys);
    EXPECT_EQ(document["hostState"], "active");
    // The values before any presentation.update: revision 0, no handle and pid 0. None of these
    // zeros could come from a client, since both numbers are refused when they are 0.
    EXPECT_EQ(document["presentation"],
              (Json{{"revision", 0}, {"fullscreenHwnd", ""}, {"rendererPid", 0}}));
    EXPECT_EQ(document["worker"]["observedState"], c.workerObservedState);
    if (c.version >= 2) {
      EXPECT_EQ(keysOf(document["components"]),
                (std::vector<std::string>{"input", "core", "output"}));
      EXPECT_EQ(document["components"]["input"]["observedState"], "crashed");
    }
    if (c.version == 3) {
      // No output workers in this set: both outputs unavailable.
      EXPECT_EQ(document["outputs"],
                (Json{{"ndi", {{"desired", false}, {"observedState", "unavailable"}, {"pid", nullptr}}},
                      {"operatorMonitor",
                       {{"desired", false}, {"observedState", "unavailable"}, {"pid", nullptr}}},
                      {"sharedCaptureDesired", false},
                      {"sharedCaptureObservedState", "failed"}}));  // input crashed
    }
  }
  // With no workers at all the worker member is simply absent.
  Harness empty(std::vector<std::string>{}, 2);
  auto lines = empty.hello(2);
  // An empty set leaves out the worker member but keeps components as an empty object, so a client
  // at version 2 can read that one without checking for it.
  EXPECT_FALSE(lines.at(1).contains("worker"));
  EXPECT_TRUE(lines.at(1)["components"].empty());
}

TEST(HostProtocolState, SharedCaptureStateFromInputAndCore) {
  using S = WorkerState;
  struct Case {
    std::vector<WorkerStatus> statuses;
    const char* expected;
  };
  // Both input and core must be present under exactly these names, in either order; otherwise the
  // state is unavailable. In these pairs starting comes before stopping, and stopping before
  // running: stopping with starting reads starting, stopping with running reads stopping. running
  // and stopped need both workers to agree, so running with stopped is a failed pair.
  const std::vector<Case> cases = {
      {{statusOf("worker", S::running)}, "unavailable"},
      {{statusOf("input", S::running)}, "unavailable"},
      {{statusOf("input", S::running), statusOf("core", S::running)}, "running"},
      {{statusOf("input", S::running), statusOf("core", S::starting)}, "starting"},
      {{statusOf("input", S::stopping), statusOf("core", S::starting)}, "starting"},
      {{statusOf("input", S::stopping), statusOf("core", S::running)}, "stopping"},
      {{statusOf("input", S::stopped), statusOf("core", S::stopped)}, "stopped"},
      {{statusOf("input", S::stopped), statusOf("core", S::crashed)}, "failed"},
      {{statusOf("input", S::running), statusOf("core", S::stopped)}, "failed"},
      {{statusOf("core", S::hung), statusOf("input", S::stop_timeout)}, "failed"},
      {{statusOf("Input", S::running), statusOf("core", S::running)}, "unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.expected));
    EXPECT_EQ(sharedCaptureObservedState(c.statuses), c.expected);
  }
}

TEST(HostProtocolState, StatusFormsWriteWholeNumbersAndNulls) {
  WorkerStatus status = statusOf("core", WorkerState::startup_failed);
  // pid is left unset on purpose of the forms below: it goes out as null while lastPid still holds
  // 4321, so a process that is gone stays visible without looking alive.
  status.desiredState = "running";
  status.generation = 3;
  status.lastPid = 4321;
  status.lastExitCode = 1460;
  status.lastStopForced = true;
  status.restartCount = 2;
  status.restartLimit = 2;
  status.restartExhausted = true;
  status.readyTimeoutMs = 2000;
  status.heartbeatTimeoutMs = 1000;
  status.stopTimeoutMs = 1500;
  status.error = workerFailure("core");
  status.lastFailureState = WorkerState::startup_failed;
  status.lastFailure = workerFailure("core");

  // The short form has no component name, restart counters, timeouts or last failure, and it uses
  // the coarse state names, so startup_failed reads failed. The text is compared whole, which
  // fixes the order, the nulls and the spelling of the numbers at once.
  EXPECT_EQ(jsonToUtf8(componentStateJson(status)),
            R"({"desiredState":"running","observedState":"failed","generation":3,"pid":null,)"
            R"("lastPid":4321,"lastExitCode":1460,"lastStopForced":true,"error":{"component":"core",)"
            R"("code":"ready_timeout","nativeCode":258,"message":"worker missed its ready deadline",)"
            R"("attempt":3,"timestamp":"2026-01-02T03:04:05.678Z"}})");

  // The full form keeps the exact state name and adds the restart, timeout and last failure
  // members. Its keys are compared in order, as the short form's are by its text.
  const Json full = componentStatusJson(status);
  EXPECT_EQ(keysOf(full),
            (std::vector<std::string>{"component", "desiredState", "observedState", "generation",
                                      "pid", "lastPid", "lastExitCode", "lastStopForced",
                                      "restartCount", "restartLimit", "restartPending",
                                      "restartExhausted", "restartBackoffMs", "readyTimeoutMs",
                                      "heartbeatTimeoutMs", "stopTimeoutMs", "error",
                                      "lastFailureState", "lastFailure"}));
  const std::string text = jsonToUtf8(full);
  EXPECT_NE(text.find(R"("lastExitCode":1460,)"), std::string::npos) << text;
  // The search covers the whole text, timestamps included. The fixed time ends in .678 and cannot
  // match; a time with milliseconds such as .012 would fail here for no real reason.
  EXPECT_EQ(text.find(".0"), std::string::npos) << text;
  EXPECT_EQ(full["observedState"], "startup_failed");
  EXPECT_EQ(full["lastFailureState"], "startup_failed");

  // A state outside the enumeration reads as a crash in both forms.
  status.observedState = static_cast<WorkerState>(42);
  EXPECT_EQ(componentStatusJson(status)["observedState"], "crashed");
  // The two forms agree: the unknown value becomes crashed, and crashed is failed in the coarse
  // names.
  EXPECT_EQ(componentStateJson(status)["observedState"], "failed");
}

TEST(HostProtocolState, NumbersAreTheNearestDoubleWrittenWhole) {
  struct Case {
    std::uint64_t value;
    const char* text;
  };
  // The values pass through a double, which holds whole numbers exactly up to 2^53. 2^53 + 1 lies
  // halfway between two doubles and is rounded to the even one, 2^53. The last value is 2^64 -
  // 2048, the largest double below 2^64, and comes through unchanged.
  const std::vector<Case> cases = {
      {0, "0"},
      {1460, "1460"},
      {4294967295ull, "4294967295"},
      {9007199254740993ull, "9007199254740992"},  // 2^53 + 1 has no double
      {18446744073709549568ull, "18446744073709549568"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(jsonToUtf8(jsonNumber(c.value)), c.text);
  }
}

TEST(HostProtocolState, OutputEntriesFollowTheirWorkers) {
  std::vector<WorkerStatus> statuses = {statusOf("ndi", WorkerState::running),
                                        statusOf("operatorMonitor", WorkerState::hung)};
  // Only ndi gets a pid. The monitor's entry below therefore shows null even though its worker is
  // hung and not stopped.
  statuses[0].pid = 900;
  EXPECT_EQ(jsonToUtf8(outputEntryJson(statuses, "ndi", true)),
            R"({"desired":true,"observedState":"running","pid":900})");
  EXPECT_EQ(jsonToUtf8(outputEntryJson(statuses, "operatorMonitor", false)),
            R"({"desired":false,"observedState":"hung","pid":null})");
  // The wish comes from the argument and the rest from the matching status. Names are compared
  // exactly, so "NDI" finds no worker: the entry is still written, with the wish kept, the state
  // unavailable and no pid.
  EXPECT_EQ(jsonToUtf8(outputEntryJson(statuses, "NDI", true)),
            R"({"desired":true,"observedState":"unavailable","pid":null})");
}

TEST(HostProtocolState, HwndText) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Valid text is 0x or 0X followed by 1 to 16 hex digits in either case, with nothing before or
  // after. 16 digits are what a 64 bit handle can need, so 17 are refused even if they would fit
  // by value.
  const std::vector<Case> cases = {
      {"0x1", true},
      {"0X" + std::string("aBcDeF0123456789"), true},
      {"0x", false},
      {"0x" + std::string(17, '1'), false},
      {"0xg", false},
      {"1x1", false},
      {"x01", false},
      {"", false},
      {"0x1 ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isHwndText(c.text), c.valid);
  }
}

}  // namespace
}  // namespace kestova::addon_host
