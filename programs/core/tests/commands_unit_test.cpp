// The command-line parser and the state document lookup.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands.hpp"
#include "test_support.hpp"

namespace kc = kestova::core;
namespace fs = std::filesystem;
using kc::testing::ScratchDir;
using kc::testing::writeFile;

namespace {

// The parser reports no errors: it returns what it recognised and leaves the rest empty, and the
// commands decide what is missing.
TEST(CommandLine, ParserTable) {
  struct Row {
    std::vector<const char*> args;  // after the program name
    const char* command;
    const char* config;
    const char* runtime;
  };
  // The first argument is taken as the command whatever it looks like, so "--config" can be one.
  // An option takes the next word as its value even when that word is itself an option, which
  // leaves "x" as a stray word. A repeated option replaces the earlier value, and one without a
  // value clears it. Names are case-sensitive and the form with "=" is not recognised.
  const Row rows[] = {
      {{}, "", "", ""},
      {{"validate", "--config", "a.json"}, "validate", "a.json", ""},
      {{"validate", "--config", "a.json", "--config", "b.json"}, "validate", "b.json", ""},
      {{"validate", "--config", "cfg.json", "--verbose"}, "validate", "cfg.json", ""},
      {{"validate", "--config"}, "validate", "", ""},
      {{"validate", "--config", "a.json", "--config"}, "validate", "", ""},
      {{"run", "--config", "--runtime-directory", "x"}, "run", "--runtime-directory", ""},
      {{"run", "--runtime-directory", "d", "--config", "c"}, "run", "c", "d"},
      {{"--config", "c.json", "validate"}, "--config", "", ""},
      {{"status", "--CONFIG", "c", "--runtime-directory=d"}, "status", "", ""},
  };
  for (const auto& row : rows) {
    // The parser expects the program name in front, as main receives it.
    std::vector<const char*> argv = {"kestova-core"};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    const auto line = kc::parseCommandLine(static_cast<int>(argv.size()), argv.data());
    std::string joined;
    for (const char* a : row.args) {
      joined += std::string(a) + " ";
    }
    EXPECT_EQ(line.command, row.command) << joined;
    EXPECT_EQ(line.configPath, fs::path(row.config)) << joined;
    EXPECT_EQ(line.runtimeDirectory, fs::path(row.runtime)) << joined;
  }
}

TEST(CommandLine, AbsolutePathsAreNormalisedLexically) {
  EXPECT_EQ(kc::makeAbsolute("/a/b/../c/./d"), fs::path("/a/c/d"));
  EXPECT_EQ(kc::makeAbsolute("rel"), fs::current_path() / "rel");
  // The folder need not exist, because only the text is worked on. The trailing slash matters:
  // paths with and without it compare as different.
  EXPECT_EQ(kc::makeAbsolute("/no/such/dir/.."), fs::path("/no/such/"));
}

// The order is the pointer's relative path, the owner's relative path, the owner's absolute path,
// then state.json.
TEST(StatePointer, LookupOrder) {
  struct Row {
    const char* name;
    const char* pointer;  // state-pointer.json, null for none
    const char* owner;    // owner.json, null for none
    std::string expected;  // relative to the runtime directory unless absolute
  };
  // A candidate that is unparsable, lacks the member or climbs out of the directory is passed over
  // for the next one. A leading slash is dropped before that check, so "\s3.json" stays inside
  // while "/../y.json" still climbs. The files named are never created here, so the lookup does
  // not depend on their existence.
  const Row rows[] = {
      {"nothing there", nullptr, nullptr, "state.json"},
      {"the pointer", R"({"stateRelativePath": "s1.json"})", R"({"stateRelativePath": "s2.json"})", "s1.json"},
      {"pointer with a folder", R"({"stateRelativePath": "run\\state.json"})", nullptr, "run/state.json"},
      {"root-relative pointer stays inside", R"({"stateRelativePath": "\\s3.json"})", nullptr, "s3.json"},
      {"climbing pointer falls back to the owner", R"({"stateRelativePath": "..\\x.json"})",
       R"({"stateRelativePath": "s2.json"})", "s2.json"},
      {"climbing pointers fall back to state.json", R"({"stateRelativePath": "..\\x.json"})",
       R"({"stateRelativePath": "/../y.json"})", "state.json"},
      {"pointer without the member", R"({"schemaVersion": 1})", R"({"stateRelativePath": "s2.json"})", "s2.json"},
      {"unparsable pointer", "{", R"({"stateRelativePath": "s2.json"})", "s2.json"},
      {"owner's absolute path is used unchanged", nullptr, R"({"statePath": "/elsewhere/state.json"})",
       "/elsewhere/state.json"},
      {"owner's relative path beats its absolute one", nullptr,
       R"({"stateRelativePath": "s2.json", "statePath": "/elsewhere/state.json"})", "s2.json"},
      {"owner without either member", nullptr, R"({"ownerState": "active"})", "state.json"},
  };
  for (const auto& row : rows) {
    ScratchDir dir;
    if (row.pointer != nullptr) {
      writeFile(dir / "state-pointer.json", row.pointer);
    }
    if (row.owner != nullptr) {
      writeFile(dir / "owner.json", row.owner);
    }
    const fs::path expected = fs::path(row.expected).is_absolute() ? fs::path(row.expected) : dir / row.expected;
    EXPECT_EQ(kc::readStatePointer(dir.path()), expected) << row.name;
  }
}

// A member of the wrong type is not passed over like a missing one: the lookup throws instead of
// falling back, for the pointer and for both owner members.
TEST(StatePointer, MembersOfTheWrongTypeAreErrors) {
  for (const auto& [pointer, owner] :
       std::vector<std::pair<const char*, const char*>>{{R"({"stateRelativePath": 5})", nullptr},
                                                       {nullptr, R"({"stateRelativePath": true})"},
                                                       {nullptr, R"({"statePath": 5})"}}) {
    ScratchDir dir;
    if (pointer != nullptr) {
      writeFile(dir / "state-pointer.json", pointer);
    }
    if (owner != nullptr) {
      writeFile(dir / "owner.json", owner);
    }
    EXPECT_THROW(kc::readStatePointer(dir.path()), std::exception);
  }
}

}  // namespace
