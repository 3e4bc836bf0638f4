// The commands of the built kestova-core program: outputs, streams and exit codes.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestova/platform/clock.hpp"
#include "kestova/platform/crypto.hpp"
#include "kestova/platform/process.hpp"
#include "run_support.hpp"
#include "runtime_ownership.hpp"
#include "test_support.hpp"

namespace kc = kestova::core;
namespace kp = kestova::platform;
namespace fs = std::filesystem;
using kc::testing::readFile;
using kc::testing::ScratchDir;
using kc::testing::writeFile;

namespace {

// Compared byte for byte. The version is written out here instead of being taken from
// kCoreVersion, so a new version needs an edit here and in the version rows of UsageAndVersion.
const std::string kUsage =
    "KESTOVA Core 1.1.0-dev\n"
    "usage:\n"
    "  kestova-core validate --config FILE [--runtime-directory DIR]\n"
    "  kestova-core run --config FILE --runtime-directory DIR\n"
    "  kestova-core status --runtime-directory DIR\n"
    "  kestova-core watch --runtime-directory DIR\n"
    "  kestova-core stop --runtime-directory DIR\n"
    "  kestova-core version\n";

// What one child process left behind, filled in only once it has ended.
struct Outcome {
  // Stays -1 when the program could not be started or did not end in time; no test here expects
  // that value, so the code comparison fails as well.
  int code = -1;
  std::string out;
  std::string err;
};

// Runs the Core (or `executable`) with the arguments and collects both streams and the exit code.
Outcome runCore(const std::vector<std::string>& args, const std::string& executable = {}) {
  // The streams go to files in a folder of their own. The child cannot stall on a full pipe while
  // the parent only waits, and a test that lists its own folder does not find them there.
  ScratchDir streams;
  kp::ProcessOptions options;
  options.executable =
      executable.empty() ? kc::testing::builtProgram("kestova-core").string() : executable;
  options.arguments = args;
  // With no input to read, a command cannot wait for the terminal of whoever runs the tests.
  options.standardInput = kp::ChildStdio::null();
  options.standardOutput = kp::ChildStdio::file((streams / "out").string());
  options.standardError = kp::ChildStdio::file((streams / "err").string());
  kp::StartError error;
  auto process = kp::Process::start(options, nullptr, &error);
  Outcome outcome;
  if (!process) {
    ADD_FAILURE() << "cannot start " << options.executable << ": " << error.code;
    return outcome;
  }
  // An empty result means the program is still running after 30 seconds; it is then terminated
  // before the early return so that it does not outlive the test.
  const auto code = process->waitForExit(30000);
  if (!code) {
    process->terminate(125);
    ADD_FAILURE() << "kestova-core did not end";
    return outcome;
  }
  outcome.code = *code;
  // Read only after the exit, when nothing more can be added to either file.
  outcome.out = readFile(streams / "out");
  outcome.err = readFile(streams / "err");
  return outcome;
}

// Reads the example as bytes on each call, so the digest tests hash the same content that they
// write to disk.
std::string validConfig() { return readFile(kc::testing::sourceFile("examples/kestova-core.json")); }

// The usage text goes to standard output even when the call is wrong, and standard error stays
// empty; only the exit code tells the two apart, 0 for a request for help and 2 for a bad command
// line.
TEST(CoreCommands, UsageAndVersion) {
  struct Row {
    std::vector<std::string> args;
    std::string out;
    int code;
  };
  // No argument and an empty argument both count as asking for help. Command names are
  // case-sensitive, so "Version" is unknown. Extra words after help and version are ignored, while
  // status, watch and stop need a directory: leaving out the option or its value gives the usage
  // text and 2.
  const Row rows[] = {
      {{}, kUsage, 0},
      {{""}, kUsage, 0},
      {{"help"}, kUsage, 0},
      {{"help", "--config", "x"}, kUsage, 0},
      {{"frob"}, kUsage, 2},
      {{"Version"}, kUsage, 2},
      {{"--config", "c.json"}, kUsage, 2},
      {{"version"}, "1.1.0-dev\n", 0},
      {{"version", "--verbose"}, "1.1.0-dev\n", 0},
      {{"status"}, kUsage, 2},
      {{"watch", "--config", "c.json"}, kUsage, 2},
      {{"stop", "--runtime-directory"}, kUsage, 2},
  };
  for (const auto& row : rows) {
    const auto outcome = runCore(row.args);
    // The brackets make an empty argument visible in a failure message: {""} shows as [] and no
    // arguments show as nothing.
    std::string joined;
    for (const auto& a : row.args) {
      joined += "[" + a + "]";
    }
    EXPECT_EQ(outcome.out, row.out) << joined;
    EXPECT_EQ(outcome.err, "") << joined;
    EXPECT_EQ(outcome.code, row.code) << joined;
  }
}

// The Core's example configurations that the README and the demo run are valid as shipped
// (the folder also holds other programs' examples).
TEST(CoreCommands, EveryExampleConfigurationIsValid) {
  // Counts the files actually checked. Without the lower bound at the end, a renamed or emptied
  // folder would let the test pass without running anything.
  std::size_t examples = 0;
  for (const auto& entry : fs::directory_iterator(kc::testing::sourceFile("examples"))) {
    if (entry.path().extension() != ".json" ||
        entry.path().filename().string().rfind("kestova-core", 0) != 0) {
      continue;
    }
    SCOPED_TRACE(entry.path().filename().string());
    ++examples;
    const auto outcome = runCore({"validate", "--config", entry.path().string()});
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    // rfind with position 0 can match only at the start, so this is a prefix test; the digest that
    // follows differs from file to file.
    EXPECT_EQ(outcome.out.rfind("valid schemaVersion=1 configSha256=", 0), 0u) << outcome.out;
  }
  EXPECT_GE(examples, 2u);
}

// When --config is given twice the last one wins: the expected digest is that of good.json, not of
// the "{}" in a.json. The unknown --verbose is skipped.
TEST(CoreCommands, ValidateReportsTheDigestOfTheFileBytes) {
  ScratchDir dir;
  writeFile(dir / "good.json", validConfig());
  writeFile(dir / "a.json", "{}");
  const auto outcome = runCore({"validate", "--config", (dir / "a.json").string(), "--config",
                                (dir / "good.json").string(), "--verbose", "--runtime-directory",
                                (dir / "ignored").string()});
  const std::string digest = kp::sha256Hex(validConfig());
  EXPECT_EQ(outcome.out, "valid schemaVersion=1 configSha256=" + digest + "\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.code, 0);
  // validate accepts a runtime directory but must not create it.
  EXPECT_FALSE(fs::exists(dir / "ignored"));

  // One more byte, one more digest.
  writeFile(dir / "good.json", validConfig() + "\n");
  // The added line feed leaves the JSON content the same, so a different digest shows that the raw
  // bytes are hashed and not the parsed document.
  const auto changed = runCore({"validate", "--config", (dir / "good.json").string()});
  EXPECT_EQ(changed.out, "valid schemaVersion=1 configSha256=" + kp::sha256Hex(validConfig() + "\n") + "\n");
  EXPECT_NE(changed.out, outcome.out);
}

// Every refusal ends with 2, prints nothing on standard output and explains itself on standard
// error. The run rows also fix the order of checks: a bad file is reported even when the runtime
// directory is missing too, and the missing directory is named only once the configuration is
// valid.
TEST(CoreCommands, ValidateAndRunRefuseBadConfigurations) {
  ScratchDir dir;
  writeFile(dir / "good.json", validConfig());
  writeFile(dir / "empty.json", "");
  writeFile(dir / "dup.json", R"({"schemaVersion": 1, "schemaVersion": 1})");
  // Builds 70 unknown keys, k100 to k169, which is more than the 64 errors that may be reported.
  // Starting at 100 gives all numbers three digits, so text order and number order agree.
  std::string many = "{";
  for (int i = 0; i < 70; ++i) {
    many += (i == 0 ? "\"k" : ",\"k") + std::to_string(100 + i) + "\": 1";
  }
  many += "}";
  writeFile(dir / "many.json", many);
  struct Row {
    std::vector<std::string> args;
    std::string err;     // exact, or a prefix when `prefix` is set
    bool prefix;
  };
  const std::string good = (dir / "good.json").string();
  // A folder given as the file is reported just like a missing file. Rows compared by prefix stop
  // where the JSON parser's own wording or a longer list of errors begins, so those may change
  // without breaking the test.
  const Row rows[] = {
      {{"validate", "--config"}, "kestova-core: --config is required\n", false},
      {{"run"}, "kestova-core: --config is required\n", false},
      {{"validate", "--config", (dir / "missing.json").string()},
       "configuration_invalid: 1 error(s)\n- cannot open " + (dir / "missing.json").string() + "\n", false},
      {{"validate", "--config", dir.path().string()},
       "configuration_invalid: 1 error(s)\n- cannot open " + dir.path().string() + "\n", false},
      {{"validate", "--config", (dir / "empty.json").string()},
       "configuration_invalid: 1 error(s)\n- $: JSON parse error: ", true},
      {{"validate", "--config", (dir / "dup.json").string()},
       "configuration_invalid: 9 error(s)\n- $: duplicate key: schemaVersion\n- $.core: required object is missing\n",
       true},
      {{"run", "--config", (dir / "empty.json").string()},
       "configuration_invalid: 1 error(s)\n- $: JSON parse error: ", true},
      {{"run", "--config", good}, "kestova-core: --runtime-directory is required for run\n", false},
      {{"run", "--config", good, "--runtime-directory"},
       "kestova-core: --runtime-directory is required for run\n", false},
  };
  for (const auto& row : rows) {
    const auto outcome = runCore(row.args);
    if (row.prefix) {
      EXPECT_EQ(outcome.err.rfind(row.err, 0), 0u) << outcome.err;
    } else {
      EXPECT_EQ(outcome.err, row.err);
    }
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.code, 2) << row.err;
  }

  // The count never exceeds 64 and there is one line per reported error.
  const auto capped = runCore({"validate", "--config", (dir / "many.json").string()});
  EXPECT_EQ(capped.err.rfind("configuration_invalid: 64 error(s)\n- $.k100: unknown key\n", 0), 0u);
  // One heading line and 64 error lines make 65 line feeds.
  EXPECT_EQ(std::count(capped.err.begin(), capped.err.end(), '\n'), 65);
  EXPECT_EQ(capped.code, 2);
}

// Each candidate file holds different text, so the output alone tells which one the lookup chose.
TEST(CoreCommands, StatusFindsTheCurrentDocument) {
  struct Row {
    const char* name;
    const char* pointer;
    const char* owner;
    std::vector<std::pair<std::string, std::string>> files;
    std::string out;
  };
  const std::string document = "{\n  \"schemaVersion\": 1\n}";  // no final line feed: printed as is
  // The backslash in a pointer separates folders, so run\state.json is found as run/state.json. In
  // the climbing row both s2.json and state.json exist; printing "S2" proves that owner.json is
  // tried before the default name.
  const Row rows[] = {
      {"state.json by default", nullptr, nullptr, {{"state.json", document}}, document},
      {"pointer to a folder", R"({"schemaVersion": 1, "stateRelativePath": "run\\state.json"})", nullptr,
       {{"run/state.json", "R"}}, "R"},
      {"climbing pointer falls back to owner.json", R"({"stateRelativePath": "..\\x.json"})",
       R"({"stateRelativePath": "s2.json"})", {{"s2.json", "S2"}, {"state.json", "S"}}, "S2"},
      {"root-relative pointer stays inside", R"({"stateRelativePath": "\\s3.json"})", nullptr,
       {{"s3.json", "S3"}}, "S3"},
  };
  for (const auto& row : rows) {
    ScratchDir dir;
    // Null means that the file is not created at all, which is a different case from an empty or
    // damaged one.
    if (row.pointer != nullptr) {
      writeFile(dir / "state-pointer.json", row.pointer);
    }
    if (row.owner != nullptr) {
      writeFile(dir / "owner.json", row.owner);
    }
    for (const auto& [name, bytes] : row.files) {
      writeFile(dir / name, bytes);
    }
    const auto outcome = runCore({"status", "--runtime-directory", dir.path().string()});
    EXPECT_EQ(outcome.out, row.out) << row.name;
    EXPECT_EQ(outcome.err, "") << row.name;
    EXPECT_EQ(outcome.code, 0) << row.name;
  }
}

// A status that cannot be shown ends with 3, apart from the 2 used for a bad command line or
// configuration. The steps share one folder, so each depends on what the previous one left in it.
TEST(CoreCommands, StatusFailures) {
  ScratchDir dir;
  auto outcome = runCore({"status", "--runtime-directory", dir.path().string()});
  EXPECT_EQ(outcome.err, "kestova-core: cannot open " + (dir / "state.json").string() + "\n");
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.code, 3);

  // A relative directory is made absolute before the lookup.
  ScratchDir work;
  fs::create_directories(work / "rt");
  {
    kp::ProcessOptions options;
    options.executable = kc::testing::builtProgram("kestova-core").string();
    // The folder sub does not exist, so the dots must be resolved on the text of the path alone.
    // Starting from the child's working directory, rt/./sub/.. becomes rt, and the message must
    // name that short form.
    options.arguments = {"status", "--runtime-directory", "rt/./sub/.."};
    options.workingDirectory = work.path().string();
    options.standardOutput = kp::ChildStdio::null();
    options.standardError = kp::ChildStdio::file((work / "err").string());
    auto process = kp::Process::start(options, nullptr, nullptr);
    ASSERT_TRUE(process.has_value());
    EXPECT_EQ(process->waitForExit(30000), 3);
    EXPECT_EQ(readFile(work / "err"), "kestova-core: cannot open " + (work / "rt" / "state.json").string() + "\n");
  }

  // A member of the wrong type makes the lookup throw; the command has to turn that into a message
  // and code 3. The wording after the program name is left open.
  writeFile(dir / "state-pointer.json", R"({"stateRelativePath": 5})");
  outcome = runCore({"status", "--runtime-directory", dir.path().string()});
  EXPECT_EQ(outcome.err.rfind("kestova-core: ", 0), 0u) << outcome.err;
  EXPECT_EQ(outcome.code, 3);

  // A state document that is a folder cannot be shown.
  fs::remove(dir / "state-pointer.json");
  // The pointer had to go first, or the lookup would fail on its number before it ever reached
  // state.json.
  fs::create_directories(dir / "state.json");
  outcome = runCore({"status", "--runtime-directory", dir.path().string()});
  EXPECT_EQ(outcome.err, "kestova-core: cannot open " + (dir / "state.json").string() + "\n");
  EXPECT_EQ(outcome.code, 3);
}

TEST(CoreCommands, StopWritesTheRequest) {
  ScratchDir dir;
  // Neither folder exists yet, so the command has to create both before it can write the request.
  const fs::path target = dir / "a" / "b";
  auto outcome = runCore({"stop", "--runtime-directory", target.string()});
  EXPECT_EQ(outcome.out, "stop requested\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.code, 0);
  EXPECT_EQ(readFile(target / "stop.request"), "stop\n");

  // A plain file stands where the directory should be, so no request can be placed under it. The
  // failure must print no "stop requested".
  writeFile(dir / "plain-file", "x");
  outcome = runCore({"stop", "--runtime-directory", (dir / "plain-file").string()});
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "kestova-core: cannot write stop request\n");
  EXPECT_EQ(outcome.code, 3);
}

TEST(CoreCommands, AStopRequestThatCannotBeWrittenWholeLeavesNothingBehind) {
  // A file-size limit of 3 bytes lets only part of "stop\n" in, as a full disk would. A running
  // Core stops as soon as the file exists, so no part of it may be left, nor the folders made for
  // it; the command says it failed.
  const char* prlimit = fs::exists("/usr/bin/prlimit") ? "/usr/bin/prlimit" : "/bin/prlimit";
  if (!fs::exists(prlimit)) {
    GTEST_SKIP() << "prlimit (util-linux) is not installed";
  }
  ScratchDir dir;
  struct Case {
    const char* name;
    fs::path directory;
  };
  // This file marks a folder that was there before the command, so a cleanup that removes too much
  // would be noticed.
  writeFile(dir / "existing" / "keep", "");
  // The first case may lose only the partial request; the second must also lose a and b, which the
  // command itself had to make.
  const Case cases[] = {{"existing folder", dir / "existing"}, {"new folders", dir / "a" / "b"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit holds only for the command; its streams reach their files through pipes, which
    // no file-size limit touches.
    const auto outcome = runCore({"-c",
                                  std::string("set -o pipefail; trap '' XFSZ; { ") + prlimit +
                                      " --fsize=3:3 \"$0\" \"$@\" 2>&1 1>&3 | cat >&2; } 3>&1 | cat",
                                  kc::testing::builtProgram("kestova-core").string(), "stop",
                                  "--runtime-directory", c.directory.string()},
                                 "/bin/bash");
    // pipefail carries the 3 through both cat processes, whose own 0 would otherwise hide it. The
    // ignored XFSZ signal is inherited by the command, so writing past 3 bytes returns an error
    // instead of killing it. Descriptor 3 takes standard output around the first pipe, which keeps
    // the two streams apart.
    EXPECT_EQ(outcome.code, 3);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "kestova-core: cannot write stop request\n");
    EXPECT_FALSE(fs::exists(c.directory / "stop.request"));
  }
  EXPECT_TRUE(fs::exists(dir / "existing" / "keep"));
  // Only what was there before is left.
  std::vector<std::string> left;
  // The walk lists folders as well as files, so an empty folder left behind would show up too.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    left.push_back(fs::relative(entry.path(), dir.path()).string());
  }
  // Directory order is unspecified; sorting makes the comparison stable.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"existing", "existing/keep"}));
}

TEST(CoreCommands, WatchPrintsEachChangeOnceAndEndsOnASignal) {
  struct Case {
    kp::Process::Signal signal;
    bool startedWithSignalsBlocked;  // a parent may hand its blocked signal mask down through exec
  };
  for (const auto [signal, blocked] : {Case{kp::Process::Signal::interrupt, false},
                                       Case{kp::Process::Signal::terminate, false},
                                       Case{kp::Process::Signal::terminate, true}}) {
    ScratchDir dir;
    kp::ProcessOptions options;
    options.executable = kc::testing::builtProgram("kestova-core").string();
    options.arguments = {"watch", "--runtime-directory", dir.path().string()};
    if (blocked) {
      // Both inserts go to the front, so the later one ends up first: perl's options, then the
      // Core's path, then the watch arguments. Perl sees the path as $ARGV[0], blocks the signals
      // and replaces itself with the Core, which keeps the blocked mask.
      options.arguments.insert(options.arguments.begin(), options.executable);
      options.arguments.insert(options.arguments.begin(),
                               {"-MPOSIX", "-e",
                                "sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGINT, SIGTERM, SIGHUP)) "
                                "or die; exec {$ARGV[0]} @ARGV or die"});
      // Set last, because the insert above still needs the Core's path from this field.
      options.executable = "/usr/bin/perl";
    }
    options.standardOutput = kp::ChildStdio::file((dir / "watch.out").string());
    options.standardError = kp::ChildStdio::file((dir / "watch.err").string());
    auto watch = kp::Process::start(options, nullptr, nullptr);
    ASSERT_TRUE(watch.has_value());

    // Each document ends with a line feed and watch adds another after it, hence first + "\n" in
    // the comparisons.
    const std::string first = "{\n  \"stateRevision\": 1\n}\n";
    const std::string second = "{\n  \"stateRevision\": 2\n}\n";
    // The exact comparison needs every document to appear whole; a half-written one would be
    // printed as a change of its own.
    ASSERT_TRUE(kc::replaceFileAtomically(dir / "state.json", first));
    EXPECT_TRUE(kestova::testing::eventually([&] { return readFile(dir / "watch.out") == first + "\n"; }, 10000));
    kp::sleepForMs(700);  // several passes over an unchanged document print nothing
    ASSERT_TRUE(kc::replaceFileAtomically(dir / "state.json", second));
    EXPECT_TRUE(kestova::testing::eventually([&] { return readFile(dir / "watch.out") == first + "\n" + second + "\n"; }, 10000));

    ASSERT_TRUE(watch->sendSignal(signal));
    // The signal must lead to an ordinary exit with 0. In the blocked case, a Core that kept the
    // inherited mask would never receive it and the wait would run out after 10 seconds.
    EXPECT_EQ(watch->waitForExit(10000), 0) << static_cast<int>(signal) << " blocked " << blocked;
    // True both for a wrong code and for no code at all; the second means watch is still running
    // and has to be ended here.
    if (watch->exitCode() != 0) {
      watch->terminate(125);
    }
    // Compared again after the exit, so anything printed while ending would be caught.
    EXPECT_EQ(readFile(dir / "watch.out"), first + "\n" + second + "\n");
    EXPECT_EQ(readFile(dir / "watch.err"), "");
  }
}

TEST(CoreCommands, WatchEndsWhenItsReaderHasGone) {
  ScratchDir dir;
  ASSERT_TRUE(kc::replaceFileAtomically(dir / "state.json", "line one\nline two\n"));
  kp::ProcessOptions options;
  options.executable = "/bin/sh";
  // The program and the folder are passed as $0 and $1 and quoted there, so spaces in either path
  // do not split them.
  options.arguments = {"-c", "\"$0\" watch --runtime-directory \"$1\" | head -n 1 > \"$1/head.out\"",
                       kc::testing::builtProgram("kestova-core").string(), dir.path().string()};
  // The shell has children of its own, so the failure path ends the job instead of the shell
  // process alone.
  kp::Job job;
  auto pipeline = kp::Process::start(options, &job, nullptr);
  ASSERT_TRUE(pipeline.has_value());
  // Once head has written its line it has finished reading, and later output from watch has no
  // reader.
  EXPECT_TRUE(kestova::testing::eventually([&] { return readFile(dir / "head.out") == "line one\n"; }, 10000));
  // Each change makes watch write again; once the pipe is closed the write fails and it ends.
  int revision = 0;
  const bool ended = kestova::testing::eventually(
      [&] {
        if (pipeline->exitCode().has_value()) {
          return true;
        }
        // The number makes each text new; writing the same bytes again would not count as a
        // change, and watch would never try to write.
        kc::replaceFileAtomically(dir / "state.json", "revision " + std::to_string(++revision) + "\n");
        kp::sleepForMs(250);
        return false;
      },
      10000);
  EXPECT_TRUE(ended) << "watch kept running after its reader closed the pipe";
  if (!ended) {
    job.terminate(125);
  }
}

// An invalid configuration is reported before the missing runtime directory. The members that are
// absent here add errors of their own, so neither the count nor the full list is compared.
TEST(CoreCommands, RunWithAnInvalidConfigurationNeedsNoDirectory) {
  ScratchDir dir;
  writeFile(dir / "bad.json", R"({"schemaVersion": 2})");
  const auto outcome = runCore({"run", "--config", (dir / "bad.json").string()});
  EXPECT_EQ(outcome.err.rfind("configuration_invalid: ", 0), 0u) << outcome.err;
  EXPECT_NE(outcome.err.find("- $.schemaVersion: only version 1 is supported\n"), std::string::npos);
  EXPECT_EQ(outcome.code, 2);
}

}  // namespace
