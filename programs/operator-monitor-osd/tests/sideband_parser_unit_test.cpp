// The sideband state parser in-process: one line in, a state or the message out. Lines are built
// from a valid state by replacing, adding or removing one member, so each case shows the one
// thing it breaks.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kestova/operator_monitor_osd/sideband.hpp"

namespace kestova::osd {
namespace {

// Feeds `parseSidebandState` one line of JSON per case and checks both of its results, the
// returned state and the error text. A case usually starts from the member list of a valid version
// 1 or version 2 state, edits a copy of it and joins it into text. The values are kept as raw
// JSON, so a case can give a member the wrong type or an odd spelling of a number. Two tables
// follow, one of refused lines with the expected message and one of accepted lines with the
// expected state. The last test pins the shape of the close request.
struct Member {
  std::string name;
  std::string value;  // JSON text
};

// `expectedVersion1` holds the parsed form of these nine members, so a value changed here must be
// changed there too.
std::vector<Member> version1() {
  return {{"schemaVersion", "1"},        {"type", "\"operator-monitor.state\""},
          {"revision", "5"},             {"enabled", "true"},
          {"remain", "\"00:01:30\""},    {"duration", "\"00:03:00\""},
          {"startMode", "\"AUTO\""},     {"endMode", "\"NEXT\""},
          {"remainColor", "\"green\""}};
}

std::vector<Member> version2() {
  std::vector<Member> members = version1();
  // Relies on schemaVersion being first in the version 1 list. If the order there changed, the 2
  // would land in another member and the version 2 cases would test something else.
  members[0].value = "2";
  // One flag is true and the other false, so a parser that mixed the two up would fail the plain
  // version 2 case.
  members.push_back({"ftbActive", "true"});
  members.push_back({"dskActive", "false"});
  return members;
}

// Works on its own copy, so calls can be nested to break two rules at once. A member that exists
// keeps its place and gets the new value, and one that doesn't is appended. It therefore never
// produces a name twice.
std::vector<Member> with(std::vector<Member> members, const std::string& name,
                         const std::string& value) {
  for (Member& m : members) {
    if (m.name == name) {
      m.value = value;
      return members;
    }
  }
  members.push_back({name, value});
  return members;
}

// A name that isn't in the list leaves it unchanged, so a misspelt name in a case would yield a
// valid line rather than a missing member.
std::vector<Member> without(std::vector<Member> members, const std::string& name) {
  std::erase_if(members, [&](const Member& m) { return m.name == name; });
  return members;
}

// Nothing is escaped here: names go between quotes as they are and values are copied verbatim, so
// a string value must bring its own quotes. An empty list gives "{}".
std::string line(const std::vector<Member>& members) {
  std::string text = "{";
  for (const Member& m : members) {
    // The text is longer than the opening brace once a member has been written, so the first
    // member gets no comma before it.
    if (text.size() > 1) text += ",";
    text += "\"" + m.name + "\":" + m.value;
  }
  return text + "}";
}

// Puts remainColor first and schemaVersion last, so the parser can't count on knowing the version
// before it meets the other members.
std::vector<Member> reversed(const std::vector<Member>& members) {
  return {members.rbegin(), members.rend()};
}

// Adds the quotes only. The text must not hold a quote or backslash of its own, while a stray byte
// such as 0xFF reaches the parser untouched.
std::string quoted(const std::string& raw) { return "\"" + raw + "\""; }

// `what` only labels a failure. `message` is a view, so it has to point at text that outlives the
// table, as the message constants do.
struct RejectCase {
  const char* what;
  std::string text;
  std::string_view message;
};

// Cases that break two rules fix the order of the checks. A bad revision wins over a display
// member of the wrong type, and a wrong type wins over a text that breaks the length rule. So
// `kSidebandNotJson` doesn't mean that the line failed at the first step: a well-formed object
// with a mistyped member gets it too.
TEST(SidebandParser, RefusesEachBrokenRuleWithItsMessage) {
  // One byte over the longest text allowed; the accepting test uses 64.
  const std::string sixtyFive(65, 'x');
  // The doubled-name cases cut the closing brace off a finished line and append one more member,
  // because `with` would replace the existing one. Numbers must not be truncated into range:
  // schemaVersion 1.5 isn't version 1, and revision 1.5 isn't revision 1. The text rules apply to
  // decoded values, so an escaped tab or NUL is refused although the line itself contains no
  // control byte.
  const std::vector<RejectCase> cases = {
      // Not JSON, or not what the JSON layer gives back.
      {"empty object text", "", kSidebandNotJson},
      {"not JSON", "hello", kSidebandNotJson},
      {"an array", "[1,2]", kSidebandNotJson},
      {"a string", "\"state\"", kSidebandNotJson},
      {"trailing garbage", line(version1()) + "x", kSidebandNotJson},
      {"no schemaVersion", line(without(version1(), "schemaVersion")), kSidebandNotJson},
      {"schemaVersion as a string", line(with(version1(), "schemaVersion", "\"1\"")),
       kSidebandNotJson},
      {"schemaVersion as a boolean", line(with(version1(), "schemaVersion", "true")),
       kSidebandNotJson},
      {"type as a number", line(with(version1(), "type", "7")), kSidebandNotJson},
      {"revision as a string", line(with(version1(), "revision", "\"5\"")), kSidebandNotJson},
      {"enabled as a number", line(with(version1(), "enabled", "1")), kSidebandNotJson},
      {"remain as a number", line(with(version1(), "remain", "90")), kSidebandNotJson},
      {"remainColor as null", line(with(version1(), "remainColor", "null")), kSidebandNotJson},
      {"ftbActive as a string", line(with(version2(), "ftbActive", "\"yes\"")),
       kSidebandNotJson},
      // A doubled member name: ten members in the text, nine distinct names.
      {"doubled name", line(version1()).substr(0, line(version1()).size() - 1) +
                           ",\"remain\":\"00:00:01\"}",
       kSidebandNotJson},
      {"doubled name in version 2",
       line(version2()).substr(0, line(version2()).size() - 1) + ",\"enabled\":false}",
       kSidebandNotJson},
      // Member sets.
      {"version 1 with ftbActive", line(with(version1(), "ftbActive", "true")),
       kSidebandFieldsMismatch},
      {"version 2 without dskActive", line(without(version2(), "dskActive")),
       kSidebandFieldsMismatch},
      {"version 1 without endMode", line(without(version1(), "endMode")),
       kSidebandFieldsMismatch},
      {"version 1 with a stranger", line(with(version1(), "extra", "1")),
       kSidebandFieldsMismatch},
      {"version 2 with a stranger instead of dskActive",
       line(with(without(version2(), "dskActive"), "dsk", "false")), kSidebandFieldsMismatch},
      {"schemaVersion 3", line(with(version1(), "schemaVersion", "3")), kSidebandFieldsMismatch},
      {"schemaVersion 1.5", line(with(version1(), "schemaVersion", "1.5")),
       kSidebandFieldsMismatch},
      {"schemaVersion 0", line(with(version1(), "schemaVersion", "0")), kSidebandFieldsMismatch},
      // Type.
      {"other type", line(with(version1(), "type", "\"operator-monitor.close-requested\"")),
       kSidebandUnsupportedSchema},
      {"type in capitals", line(with(version1(), "type", "\"OPERATOR-MONITOR.STATE\"")),
       kSidebandUnsupportedSchema},
      {"type with a trailing space", line(with(version1(), "type", "\"operator-monitor.state \"")),
       kSidebandUnsupportedSchema},
      // Revision.
      {"revision 0", line(with(version1(), "revision", "0")), kSidebandInvalidRevision},
      {"revision -1", line(with(version1(), "revision", "-1")), kSidebandInvalidRevision},
      {"revision 1.5", line(with(version1(), "revision", "1.5")), kSidebandInvalidRevision},
      {"revision 0.5", line(with(version1(), "revision", "0.5")), kSidebandInvalidRevision},
      // 2^64 - 1 is exact as a 64-bit integer, but as the double it is read as it is 2^64.
      {"revision 2^64-1", line(with(version1(), "revision", "18446744073709551615")),
       kSidebandInvalidRevision},
      {"revision 2^64", line(with(version1(), "revision", "18446744073709551616")),
       kSidebandInvalidRevision},
      {"revision 1e300", line(with(version1(), "revision", "1e300")), kSidebandInvalidRevision},
      // The revision is checked before the display members are read.
      {"revision 0 and enabled a string",
       line(with(with(version1(), "revision", "0"), "enabled", "\"x\"")),
       kSidebandInvalidRevision},
      // Display values.
      {"empty remain", line(with(version1(), "remain", "\"\"")), kSidebandInvalidDisplayValue},
      {"65-byte duration", line(with(version1(), "duration", quoted(sixtyFive))),
       kSidebandInvalidDisplayValue},
      {"tab in startMode", line(with(version1(), "startMode", "\"A\\tB\"")),
       kSidebandInvalidDisplayValue},
      {"NUL in endMode", line(with(version1(), "endMode", "\"A\\u0000B\"")),
       kSidebandInvalidDisplayValue},
      {"line feed in remain", line(with(version1(), "remain", "\"1\\n2\"")),
       kSidebandInvalidDisplayValue},
      {"remainColor Green", line(with(version1(), "remainColor", "\"Green\"")),
       kSidebandInvalidDisplayValue},
      {"remainColor blue", line(with(version1(), "remainColor", "\"blue\"")),
       kSidebandInvalidDisplayValue},
      {"remainColor empty", line(with(version1(), "remainColor", "\"\"")),
       kSidebandInvalidDisplayValue},
      // 63 valid bytes and one stray byte: the stray byte becomes U+FFFD (3 bytes), 66 in all.
      {"63 bytes and an invalid byte", line(with(version1(), "remain",
                                                 quoted(std::string(63, 'a') + "\xFF"))),
       kSidebandInvalidDisplayValue},
      // The type members are read before the text rules are applied.
      {"empty remain and ftbActive a string",
       line(with(with(version2(), "remain", "\"\""), "ftbActive", "1")), kSidebandNotJson},
  };
  for (const RejectCase& c : cases) {
    // Shows whether the parser wrote a message at all: a refusal that left it alone would be
    // reported as "untouched".
    std::string error = "untouched";
    const std::optional<DisplayState> state = parseSidebandState(c.text, error);
    // Doesn't stop the test, so one run reports all the cases that fail.
    EXPECT_FALSE(state.has_value()) << c.what;
    EXPECT_EQ(error, c.message) << c.what << ": " << c.text;
  }
}

struct AcceptCase {
  const char* what;
  std::string text;
  DisplayState expected;
};

// The two flags are left at their defaults, which is what a version 1 line must give since it
// can't carry them. The plain version 2 case sets only ftbActive on top of this, so dskActive has
// to default to false.
DisplayState expectedVersion1() {
  DisplayState state;
  state.revision = 5;
  state.enabled = true;
  state.remain = "00:01:30";
  state.duration = "00:03:00";
  state.startMode = "AUTO";
  state.endMode = "NEXT";
  state.remainColor = RemainColor::green;
  return state;
}

// Takes the state by value, so the edit touches a copy and an expected state can be written inside
// the table as one expression.
DisplayState changed(DisplayState state, auto&& change) {
  change(state);
  return state;
}

TEST(SidebandParser, AcceptsValidStates) {
  const std::string sixtyFour(64, 'y');
  // Each expected state is the version 1 state with only the named difference. The large revisions
  // are values a double holds exactly: between 2^63 and 2^64 doubles lie 2048 apart, so 2^64 -
  // 2048 is the last one that still fits in 64 bits. Whole numbers count by value and not by
  // spelling, so 5.0 and 5e0 are both revision 5.
  const std::vector<AcceptCase> cases = {
      {"version 1", line(version1()), expectedVersion1()},
      {"version 2", line(version2()),
       changed(expectedVersion1(), [](DisplayState& s) { s.ftbActive = true; })},
      {"version 2 both flags",
       line(with(version2(), "dskActive", "true")),
       changed(expectedVersion1(), [](DisplayState& s) { s.ftbActive = s.dskActive = true; })},
      {"members in another order", line(reversed(version1())), expectedVersion1()},
      {"white space around", " \t" + line(version1()) + " \r", expectedVersion1()},
      {"schemaVersion 1.0", line(with(version1(), "schemaVersion", "1.0")), expectedVersion1()},
      {"revision 5.0", line(with(version1(), "revision", "5.0")), expectedVersion1()},
      {"revision 5e0", line(with(version1(), "revision", "5e0")), expectedVersion1()},
      {"revision 1", line(with(version1(), "revision", "1")),
       changed(expectedVersion1(), [](DisplayState& s) { s.revision = 1; })},
      // The largest double below 2^64.
      {"revision 2^64-2048", line(with(version1(), "revision", "18446744073709549568")),
       changed(expectedVersion1(), [](DisplayState& s) { s.revision = 18446744073709549568u; })},
      {"revision 2^63", line(with(version1(), "revision", "9223372036854775808")),
       changed(expectedVersion1(), [](DisplayState& s) { s.revision = 9223372036854775808u; })},
      {"disabled", line(with(version1(), "enabled", "false")),
       changed(expectedVersion1(), [](DisplayState& s) { s.enabled = false; })},
      {"64-byte remain", line(with(version1(), "remain", quoted(sixtyFour))),
       changed(expectedVersion1(), [&](DisplayState& s) { s.remain = sixtyFour; })},
      {"one-byte endMode", line(with(version1(), "endMode", "\"-\"")),
       changed(expectedVersion1(), [](DisplayState& s) { s.endMode = "-"; })},
      {"escaped text", line(with(version1(), "startMode", "\"A\\u0041\\\"\\\\\"")),
       changed(expectedVersion1(), [](DisplayState& s) { s.startMode = "AA\"\\"; })},
      {"space and DEL are not control bytes", line(with(version1(), "endMode", "\" \x7F\"")),
       changed(expectedVersion1(), [](DisplayState& s) { s.endMode = " \x7F"; })},
      {"UTF-8 text", line(with(version1(), "duration", "\"\xC3\xA9t\xC3\xA9\"")),
       changed(expectedVersion1(), [](DisplayState& s) { s.duration = "\xC3\xA9t\xC3\xA9"; })},
      // 61 valid bytes and one stray byte grow to exactly 64.
      {"61 bytes and an invalid byte",
       line(with(version1(), "remain", quoted(std::string(61, 'a') + "\xFF"))),
       changed(expectedVersion1(),
               [](DisplayState& s) { s.remain = std::string(61, 'a') + "\xEF\xBF\xBD"; })},
      {"orange", line(with(version1(), "remainColor", "\"orange\"")),
       changed(expectedVersion1(), [](DisplayState& s) { s.remainColor = RemainColor::orange; })},
      {"red", line(with(version1(), "remainColor", "\"red\"")),
       changed(expectedVersion1(), [](DisplayState& s) { s.remainColor = RemainColor::red; })},
      {"white", line(with(version1(), "remainColor", "\"white\"")),
       changed(expectedVersion1(), [](DisplayState& s) { s.remainColor = RemainColor::white; })},
  };
  for (const AcceptCase& c : cases) {
    std::string error = "untouched";
    const std::optional<DisplayState> state = parseSidebandState(c.text, error);
    // Has to stop the test, because the next line dereferences the state. The cases after a
    // refused one are then not run, and the parser's message is printed to tell why.
    ASSERT_TRUE(state.has_value()) << c.what << ": " << error;
    // Compares the whole state, so a case also fails when a member it didn't touch comes out
    // different.
    EXPECT_EQ(*state, c.expected) << c.what;
  }
}

TEST(SidebandParser, CloseRequestIsOneLineOfEightyFiveBytesAndALineFeed) {
  // Stops the test on a wrong size, since `back` must not be called on empty text. The count
  // includes the line feed: 85 bytes and one more.
  ASSERT_EQ(kCloseRequestLine.size(), 86u);
  EXPECT_EQ(kCloseRequestLine.back(), '\n');
  // The first line feed is at index 85, the last of the 86 bytes, so there is none earlier that
  // would split the request into two lines for its reader.
  EXPECT_EQ(kCloseRequestLine.find('\n'), 85u);
}

}  // namespace
}  // namespace kestova::osd
