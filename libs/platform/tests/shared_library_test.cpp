/*
 * Loads sample libraries through SharedLibrary and checks what is held after an open, a failed
 * open, a move and a close. The tests share one pattern: open gets a path and an error string,
 * isOpen tells whether a library is held, and a symbol found by name is called to prove that the
 * library is really loaded. Two sample paths come from macros: one library exports a function, and
 * the other needs that function and is expected not to load.
 */
#include <string>

#include <gtest/gtest.h>

#include "kestova/platform/shared_library.hpp"

namespace kp = kestova::platform;

namespace {

using AnswerFn = int (*)();

// Returns -1 after reporting a missing symbol, so a null address is not called and the comparison
// with 42 fails as well.
int callAnswer(const kp::SharedLibrary& library, const char* name) {
  void* address = library.symbol(name);
  if (address == nullptr) {
    ADD_FAILURE() << name << " not found";
    return -1;
  }
  return reinterpret_cast<AnswerFn>(address)();
}

TEST(SharedLibraryTest, OpensByPathAndFindsExportedSymbolsOnly) {
  kp::SharedLibrary library;
  // Starts with text so the test can see that a successful open clears the message.
  std::string error = "stale";
  ASSERT_TRUE(library.open(KESTOVA_SHARED_LIBRARY_SAMPLE, error)) << error;
  EXPECT_TRUE(error.empty());
  EXPECT_TRUE(library.isOpen());
  EXPECT_EQ(callAnswer(library, "kestova_sample_answer"), 42);
  EXPECT_EQ(library.symbol("kestova_sample_missing"), nullptr);
  EXPECT_EQ(library.symbol(nullptr), nullptr);
}

TEST(SharedLibraryTest, FailuresGiveTheLoadersMessageAndLeaveNothingOpen) {
  struct Case {
    const char* what;
    std::string path;
    std::string expectedInMessage;
  };
  const std::string missing = std::string(KESTOVA_SHARED_LIBRARY_SAMPLE) + ".missing";
  const Case cases[] = {
      {"missing file", missing, missing},
      {"bare name nowhere on the search path", "libkestova-no-such-library.so.6",
       "libkestova-no-such-library.so.6"},
      // Resolved at load time, not at the first call: the function it needs exists nowhere.
      {"unresolved symbol", KESTOVA_SHARED_LIBRARY_NEEDS_SAMPLE, "kestova_sample_answer"},
      {"empty path", "", "empty library path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kp::SharedLibrary library;
    std::string error;
    EXPECT_FALSE(library.open(c.path, error));
    EXPECT_FALSE(library.isOpen());
    EXPECT_NE(error.find(c.expectedInMessage), std::string::npos) << error;
  }
}

TEST(SharedLibraryTest, SymbolsOfAnOpenLibraryDoNotSatisfyAnotherLibrary) {
  kp::SharedLibrary sample;
  std::string error;
  ASSERT_TRUE(sample.open(KESTOVA_SHARED_LIBRARY_SAMPLE, error)) << error;
  // The sample stays open during this attempt and exports the very function that is needed, so the
  // failure shows that its symbols are kept to itself.
  kp::SharedLibrary needsSample;
  EXPECT_FALSE(needsSample.open(KESTOVA_SHARED_LIBRARY_NEEDS_SAMPLE, error));
  EXPECT_NE(error.find("undefined symbol"), std::string::npos) << error;
}

TEST(SharedLibraryTest, MoveTransfersTheHandleAndCloseIsIdempotent) {
  kp::SharedLibrary first;
  std::string error;
  ASSERT_TRUE(first.open(KESTOVA_SHARED_LIBRARY_SAMPLE, error)) << error;

  // The new object takes the handle over, so the old one reports closed and finds no symbols.
  kp::SharedLibrary second(std::move(first));
  EXPECT_FALSE(first.isOpen());  // NOLINT(bugprone-use-after-move): moved-from state is defined
  EXPECT_EQ(first.symbol("kestova_sample_answer"), nullptr);
  ASSERT_TRUE(second.isOpen());
  EXPECT_EQ(callAnswer(second, "kestova_sample_answer"), 42);

  kp::SharedLibrary third;
  third = std::move(second);
  EXPECT_FALSE(second.isOpen());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(callAnswer(third, "kestova_sample_answer"), 42);

  third.close();
  EXPECT_FALSE(third.isOpen());
  // Closing a closed object does nothing, and a lookup afterwards gives null.
  third.close();
  EXPECT_EQ(third.symbol("kestova_sample_answer"), nullptr);
}

TEST(SharedLibraryTest, OpeningAgainReplacesTheHeldLibrary) {
  kp::SharedLibrary library;
  std::string error;
  ASSERT_TRUE(library.open(KESTOVA_SHARED_LIBRARY_SAMPLE, error)) << error;
  // Opens while a library is already held; the lookup afterwards has to work on the new handle.
  ASSERT_TRUE(library.open(KESTOVA_SHARED_LIBRARY_SAMPLE, error)) << error;
  EXPECT_EQ(callAnswer(library, "kestova_sample_answer"), 42);
  // A failed open leaves nothing open, not the previous library.
  EXPECT_FALSE(library.open(std::string(KESTOVA_SHARED_LIBRARY_SAMPLE) + ".missing", error));
  EXPECT_FALSE(library.isOpen());
}

}  // namespace
