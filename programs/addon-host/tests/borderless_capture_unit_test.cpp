/*
 * Checks how the answers of a probe become a borderless-capture result (support, permission,
 * status word, error text) and how that result is written as JSON. ScriptedProbe stands in for the
 * platform, so a test can set each answer or make one step throw before it calls
 * checkBorderlessCaptureAccess. The presence checks decide support, and the access value is asked
 * for only when both pass. One test passes no probe and so depends on the default that the code
 * supplies.
 */
#include "kestova/addon_host/borderless_capture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace {

using namespace kestova::addon_host;

// A probe that answers as told; any step may be made to throw.
class ScriptedProbe final : public BorderlessCaptureProbe {
 public:
  bool propertyPresent = true;
  bool typePresent = true;
  std::int32_t access = 4;
  enum class Step { none, property, type, access };
  Step failAt = Step::none;
  // Takes priority over failureText: the thrown int carries no message at all.
  bool throwNonStandard = false;
  std::string failureText = "class not registered";
  // Counted before the scripted failure, so an access check that throws is counted too.
  int accessCalls = 0;

  bool borderPropertyPresent() override {
    failIf(Step::property);
    return propertyPresent;
  }
  bool capabilityTypePresent() override {
    failIf(Step::type);
    return typePresent;
  }
  std::int32_t checkAccess() override {
    ++accessCalls;
    failIf(Step::access);
    return access;
  }

 private:
  // Called first in each probe method, so a failing step throws before its answer is returned.
  // With failAt left at none no step matches, and the probe only answers.
  void failIf(Step step) {
    if (failAt != step) return;
    if (throwNonStandard) throw 17;
    throw std::runtime_error(failureText);
  }
};

TEST(BorderlessCaptureTest, AccessValuesMapToTheirWords) {
  // Besides the five known values 0 to 4, the table holds both neighbours, -1 and 5, and a distant
  // 99. An unknown value still counts as supported, because both platform pieces are present, but
  // it must not grant permission.
  const struct {
    std::int32_t access;
    const char* status;
    bool allowed;
  } cases[] = {{0, "denied_by_system", false},   {1, "not_declared_by_app", false},
               {2, "denied_by_user", false},     {3, "user_prompt_required", false},
               {4, "allowed", true},             {99, "unknown", false},
               {-1, "unknown", false},           {5, "unknown", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.access);
    // A fresh probe for each row starts again with both pieces present and no failure.
    ScriptedProbe probe;
    probe.access = c.access;
    const BorderAccessResult result = checkBorderlessCaptureAccess(probe);
    EXPECT_TRUE(result.supported);
    EXPECT_EQ(result.allowed, c.allowed);
    EXPECT_EQ(result.status, c.status);
    EXPECT_TRUE(result.error.empty());
  }
}

TEST(BorderlessCaptureTest, MissingPlatformPiecesAreUnsupported) {
  const struct {
    const char* label;
    bool property;
    bool type;
  } cases[] = {{"no border property", false, true}, {"no capability type", true, false},
               {"neither", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedProbe probe;
    probe.propertyPresent = c.property;
    probe.typePresent = c.type;
    const BorderAccessResult result = checkBorderlessCaptureAccess(probe);
    EXPECT_FALSE(result.supported);
    EXPECT_FALSE(result.allowed);
    EXPECT_EQ(result.status, "unsupported");
    EXPECT_TRUE(result.error.empty());
    EXPECT_EQ(probe.accessCalls, 0);  // never asked for access it cannot have
  }
}

// A failing step never escapes: the result says "check_failed" with the error's text, keeps the
// support it had reached and never claims permission.
TEST(BorderlessCaptureTest, FailuresAreReportedNotThrown) {
  using Step = ScriptedProbe::Step;
  // text is what the probe throws and error is what the result must report. They differ where the
  // message is empty or the thrown value is no standard exception.
  const struct {
    const char* label;
    Step step;
    bool nonStandard;
    std::string text;
    bool supported;
    std::string error;
  } cases[] = {
      {"property test throws", Step::property, false, "class not registered", false,
       "class not registered"},
      {"type test throws", Step::type, false, "class not registered", false,
       "class not registered"},
      {"access check throws", Step::access, false, "access query failed", true,
       "access query failed"},
      // The error is never empty, so the answer's "error" is never null on a failure.
      {"empty message", Step::access, false, "", true, "unknown error"},
      {"not a standard exception", Step::access, true, "", true, "unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedProbe probe;
    probe.failAt = c.step;
    probe.throwNonStandard = c.nonStandard;
    probe.failureText = c.text;
    // Declared outside the macro so that the checks after it can read what was assigned inside.
    BorderAccessResult result;
    ASSERT_NO_THROW(result = checkBorderlessCaptureAccess(probe));
    EXPECT_EQ(result.supported, c.supported);
    EXPECT_FALSE(result.allowed);
    EXPECT_EQ(result.status, "check_failed");
    EXPECT_EQ(result.error, c.error);
    // A JSON null would not equal the string, so this also proves that the error is written as
    // text.
    EXPECT_EQ(captureBorderAccessJson(result)["error"], c.error);
  }
}

TEST(BorderlessCaptureTest, ThisSystemAllowsCaptureWithoutBorder) {
  const BorderAccessResult result = checkBorderlessCaptureAccess();
  // Comparing the dumped text, not the parsed values, pins the key order and the spacing as well.
  // An empty error must come out as null, not as "".
  EXPECT_EQ(captureBorderAccessJson(result).dump(),
            R"({"supported":true,"allowed":true,"status":"allowed","error":null,)"
            R"("settingsUri":"ms-settings:privacy-graphicscapturewithoutborder"})");
}

TEST(BorderlessCaptureTest, JsonKeepsKeyOrderAndTypes) {
  BorderAccessResult unsupported;  // the initial result
  EXPECT_EQ(captureBorderAccessJson(unsupported).dump(),
            R"({"supported":false,"allowed":false,"status":"unsupported","error":null,)"
            R"("settingsUri":"ms-settings:privacy-graphicscapturewithoutborder"})");

  BorderAccessResult failed;
  failed.supported = true;
  failed.status = "check_failed";
  // The quotes must be escaped in the JSON. In the raw string below, \" is two characters, just as
  // in the dumped text.
  failed.error = "boom \"quoted\"";
  EXPECT_EQ(captureBorderAccessJson(failed).dump(),
            R"({"supported":true,"allowed":false,"status":"check_failed",)"
            R"("error":"boom \"quoted\"","settingsUri":)"
            R"("ms-settings:privacy-graphicscapturewithoutborder"})");
}

}  // namespace
