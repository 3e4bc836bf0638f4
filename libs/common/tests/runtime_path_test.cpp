/*
 * Runs one table of path texts through the safety check, the normaliser and the join below a root,
 * and requires the three to agree. Unsafe texts are normalised and joined as well, which shows
 * that the join confines a path by itself, without the check having been called first.
 */
#include <string>

#include <gtest/gtest.h>

#include "kestova/common/runtime_path.hpp"

namespace kc = kestova::common;

namespace {

TEST(RuntimePath, CheckNormalFormAndJoinAgree) {
  struct Row {
    std::string text;
    bool safe;
    // Null means that only the safety check is run for this row.
    const char* normal;  // also the part joined below the root
  };
  // Parent elements are dropped, not resolved: "a/../../b" becomes "a/b", and "a\\.." becomes "a"
  // instead of an empty path.
  const Row rows[] = {
      {"state.json", true, "state.json"},
      {"state\\state.json", true, "state/state.json"},
      {"C:state.json", true, "C:state.json"},   // drive-relative: ordinary characters here
      {"\\state.json", true, "state.json"},     // root-relative: stays inside the root
      {"/state.json", true, "state.json"},
      {"a//b", true, "a/b"},
      {"./a/./b/", true, "a/b"},
      {".", true, ""},
      {"...", true, "..."},
      {"..x\\y..", true, "..x/y.."},
      {"\\\\\\x", true, "x"},                  // three separators: no root name
      {"", false, ""},
      {"..", false, ""},
      {"..\\state.json", false, "state.json"},
      {"a/../../b", false, "a/b"},
      {"a\\..", false, "a"},
      {"C:\\x\\state.json", false, "C:/x/state.json"},
      {"c:/x", false, "c:/x"},
      {"C:/x", false, "C:/x"},
      {"\\\\server\\share\\x", false, "server/share/x"},
      {"//server/share", false, "server/share"},
      {"\\\\?\\C:\\x", false, "?/C:/x"},
      {"\\\\.\\pipe\\x", false, "pipe/x"},
      {"\\?" "?\\C:\\x", false, "?" "?/C:/x"},  // split: no trigraph
      {std::string("a\0b", 3), false, nullptr},
  };
  const std::filesystem::path root = "/run/kestova";
  for (const auto& row : rows) {
    EXPECT_EQ(kc::isSafeRuntimeRelativePath(row.text), row.safe) << row.text;
    if (row.normal == nullptr) {
      continue;
    }
    EXPECT_EQ(kc::normalizeRuntimeRelativePath(row.text), row.normal) << row.text;
    const auto joined = kc::joinRuntimeRelative(root, row.text);
    // Appending an empty path would add a trailing separator, and "/run/kestova/" does not compare
    // equal to "/run/kestova", so an empty part expects the root itself.
    EXPECT_EQ(joined, std::string(row.normal).empty() ? root : root / row.normal) << row.text;
    // Whatever the text, the join never leaves the root.
    const auto rel = joined.lexically_relative(root);
    // Emptiness is tested first because an empty path has no first element to read. Comparing the
    // whole element lets a name such as "..x" pass.
    EXPECT_TRUE(rel.empty() || rel == "." || *rel.begin() != "..") << row.text;
  }
}

}  // namespace
