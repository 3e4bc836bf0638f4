// Runtime directory ownership: the exclusive lock (also against another process), the previous
// instance id, the owner record and state pointer, stale file cleanup, the Core's file writers.

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "runtime_ownership.hpp"
#include "test_support.hpp"

namespace kc = kestova::core;
namespace kp = kestova::platform;
namespace fs = std::filesystem;
using kc::Json;
using kc::testing::readFile;
using kc::testing::ScratchDir;
using kc::testing::writeFile;

namespace {

// The tests call the ownership functions directly inside the test process, on scratch folders, and
// those that need a run build it with makeRun. A call reports through its boolean result and
// through what it leaves on the RunState: the lock, the job, previousInstanceId, cleanupFailures,
// or failureReason with failureDetail. Two RunStates over one folder stand for two rival owners.
// Acquiring the lock and publishing the documents are separate steps, so the document and cleanup
// tests work without taking the lock first. This id appears again as literal text in the expected
// owner record and in the row about a run's own id.
constexpr const char* kInstanceId = "0f3a9c2e-5b1d-4c7a-9e21-3b8d2f6a1c0e";

// The state path is stored twice: in the configuration, and as the relative path that the
// published documents repeat exactly as written. The directory paths are computed last because
// makeRuntimeDirectory reads the configuration filled in above it.
kc::RunState makeRun(const fs::path& directory, const std::string& statePath = "state.json") {
  kc::RunState run;
  run.instanceId = kInstanceId;
  run.startedAtUtc = "2026-03-01T08:05:09.042Z";
  run.configuration.statePath = statePath;
  run.configuration.diagnosticsPath = "events.jsonl";
  run.stateRelativePath = statePath;
  run.paths = kc::makeRuntimeDirectory(directory, run.configuration);
  return run;
}

TEST(Ownership, SecondOwnerIsRefusedUntilTheFirstReleases) {
  ScratchDir dir;
  auto first = makeRun(dir.path());
  ASSERT_TRUE(kc::acquireRuntimeOwnership(first)) << first.failureDetail;
  EXPECT_TRUE(first.lock.held());
  EXPECT_NE(first.job, nullptr);
  EXPECT_TRUE(first.previousInstanceId.empty());

  // The rival asks from the same process, so the lock has to refuse a second holder there too. A
  // lock that counted per process would let this request through.
  auto second = makeRun(dir.path());
  EXPECT_FALSE(kc::acquireRuntimeOwnership(second));
  EXPECT_EQ(second.failureReason, "runtime_already_owned");
  EXPECT_EQ(second.failureDetail, "cannot acquire exclusive runtime owner lock: 32");

  kc::releaseRuntimeOwnership(first);
  EXPECT_FALSE(first.lock.held());
  EXPECT_EQ(first.job, nullptr);
  // A release must leave the folder usable for the next run, and the lock and job of the first run
  // go together. The third run starts from a fresh RunState, so nothing of the refused attempt
  // carries over.
  auto third = makeRun(dir.path());
  EXPECT_TRUE(kc::acquireRuntimeOwnership(third));
  EXPECT_TRUE(fs::exists(dir / "core.lock"));
}

TEST(Ownership, LockHeldByAnotherProcess) {
  ScratchDir dir;
  // flock(1) holds core.lock for as long as its command runs.
  kp::Job job;
  // The holder is started inside a job because flock runs sleep as a child that inherits the
  // locked file. Ending flock alone would leave sleep holding the lock for the rest of its 60
  // seconds.
  kp::ProcessOptions options;
  options.executable = "/usr/bin/flock";
  options.arguments = {(dir / "core.lock").string(), "sleep", "60"};
  kp::StartError error;
  auto holder = kp::Process::start(options, &job, &error);
  ASSERT_TRUE(holder.has_value()) << "flock could not start: " << error.code;

  kp::FileLock probe;
  const auto deadline = kp::nowNs() + 30'000'000'000;
  // An acquire result of 0 means the probe got the lock, so flock does not have it yet. The probe
  // lets go at once, since flock waits for the lock and could otherwise never get it. The loop
  // ends when the probe is refused, which is the state the rest of the test needs.
  while (probe.acquire(dir / "core.lock") == 0) {
    probe.release();
    ASSERT_LT(kp::nowNs(), deadline) << "flock never took the lock";
    kp::sleepForMs(5);
  }

  auto run = makeRun(dir.path());
  EXPECT_FALSE(kc::acquireRuntimeOwnership(run));
  EXPECT_EQ(run.failureReason, "runtime_already_owned");
  EXPECT_EQ(run.failureDetail, "cannot acquire exclusive runtime owner lock: 32");

  job.terminate(125);
  holder->waitForExit(30000);
  auto after = makeRun(dir.path());
  // The lock is freed when the last process holding the file is gone, which may be a little after
  // the holder itself has been waited for. Acquisition is therefore tried again every 5 ms for up
  // to 30 seconds.
  const auto until = kp::nowNs() + 30'000'000'000;
  bool acquired = false;
  while (!(acquired = kc::acquireRuntimeOwnership(after)) && kp::nowNs() < until) {
    kp::sleepForMs(5);
  }
  EXPECT_TRUE(acquired) << "the lock was not freed when its holder ended";
}

TEST(Ownership, LockThatIsAFolderIsAnOwnerFailure) {
  ScratchDir dir;
  fs::create_directories(dir / "core.lock");
  auto run = makeRun(dir.path());
  EXPECT_FALSE(kc::acquireRuntimeOwnership(run));
  // The reason differs from that of a held lock, so a caller can tell a live rival from a folder
  // that cannot be locked at all.
  EXPECT_EQ(run.failureReason, "runtime_owner_failed");
  // A folder where the lock file belongs is named as such.
  EXPECT_EQ(run.failureDetail, "cannot acquire exclusive runtime owner lock: 336");
}

TEST(Ownership, PreviousInstanceIdSources) {
  struct Row {
    const char* name;
    const char* owner;  // owner.json content, null for none
    const char* state;  // state.json content, null for none
    const char* expected;
  };
  // The owner record is asked first and the state document second: with "crashed" in the one and
  // "older" in the other, "crashed" wins. An owner record that is broken, lacks the id or has it
  // in the wrong type falls through to the state document. If neither gives a string, the previous
  // id stays empty.
  const Row rows[] = {
      {"first run", nullptr, nullptr, ""},
      {"owner record left by a crash", R"({"core.instanceId": "crashed"})", R"({"core": {"instanceId": "older"}})",
       "crashed"},
      {"state document of a clean run", nullptr, R"({"core": {"instanceId": "clean"}})", "clean"},
      {"owner record without the member", R"({"ownerState": "active"})", R"({"core": {"instanceId": "clean"}})",
       "clean"},
      {"owner id of the wrong type", R"({"core.instanceId": 5})", R"({"core": {"instanceId": "clean"}})", "clean"},
      {"unparsable owner record", "{", R"({"core": {"instanceId": "clean"}})", "clean"},
      {"foreign state document", nullptr, R"({"x": 1})", ""},
      {"state core of the wrong type", nullptr, R"({"core": 5})", ""},
      {"state id of the wrong type", nullptr, R"({"core": {"instanceId": [1]}})", ""},
      {"state document an array", nullptr, "[1]", ""},
      {"own id is no previous id", R"({"core.instanceId": "0f3a9c2e-5b1d-4c7a-9e21-3b8d2f6a1c0e"})", nullptr, ""},
  };
  for (const auto& row : rows) {
    ScratchDir dir;
    if (row.owner != nullptr) {
      writeFile(dir / "owner.json", row.owner);
    }
    if (row.state != nullptr) {
      writeFile(dir / "state.json", row.state);
    }
    auto run = makeRun(dir.path());
    // Unreadable leftovers of an earlier run must not stop a new one, so acquisition has to
    // succeed for every row, including those with broken JSON.
    ASSERT_TRUE(kc::acquireRuntimeOwnership(run)) << row.name;
    EXPECT_EQ(run.previousInstanceId, row.expected) << row.name;
  }
}

TEST(Ownership, OwnerRecordAndStatePointerDocuments) {
  ScratchDir dir;
  // The path has one backslash, which JSON writes as two. The relative path keeps that spelling in
  // both documents, while statePath treats the backslash as a separator and names the file
  // state.json in the folder state.
  auto run = makeRun(dir.path(), "state\\state.json");
  run.previousInstanceId = "previous";
  ASSERT_TRUE(kc::publishOwnerRecord(run));
  EXPECT_EQ(readFile(dir / "state-pointer.json"),
            "{\n  \"schemaVersion\": 1,\n  \"stateRelativePath\": \"state\\\\state.json\"\n}\n");
  const std::string owner = readFile(dir / "owner.json");
  // The whole text is compared, so the member order, the two-space indent and the final newline
  // are part of what is checked.
  const std::string expected =
      "{\n"
      "  \"core.instanceId\": \"0f3a9c2e-5b1d-4c7a-9e21-3b8d2f6a1c0e\",\n"
      "  \"ownerState\": \"active\",\n"
      "  \"previousInstanceId\": \"previous\",\n"
      "  \"processContainment\": \"windows_job_kill_on_close\",\n"
      "  \"processId\": " + std::to_string(kp::currentProcessId()) + ",\n"
      "  \"schemaVersion\": 1,\n"
      "  \"startedAtUtc\": \"2026-03-01T08:05:09.042Z\",\n"
      "  \"statePath\": \"" + (dir / "state" / "state.json").string() + "\",\n"
      "  \"stateRelativePath\": \"state\\\\state.json\"\n"
      "}\n";
  EXPECT_EQ(owner, expected);

  // An empty previous id is published as null and not as an empty string. This second call also
  // shows that existing documents are replaced.
  run.previousInstanceId.clear();
  ASSERT_TRUE(kc::publishOwnerRecord(run));
  EXPECT_TRUE(Json::parse(readFile(dir / "owner.json"))["previousInstanceId"].is_null());
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
  }
}

TEST(Ownership, DocumentsStayValidJsonForAnyDirectoryName) {
  ScratchDir parent;
  // The byte 0xff cannot occur in UTF-8, though a Linux folder name may contain it. The record
  // must still parse, so the byte appears in statePath as EF BF BD, the UTF-8 form of the
  // replacement character U+FFFD.
  const fs::path dir = parent / "run-\xff-dir";
  fs::create_directories(dir);
  auto run = makeRun(dir);
  ASSERT_TRUE(kc::publishOwnerRecord(run));
  const Json owner = Json::parse(readFile(dir / "owner.json"));
  EXPECT_NE(owner["statePath"].get<std::string>().find("run-\xEF\xBF\xBD-dir"), std::string::npos);
}

TEST(Ownership, PublishFailuresNameTheDocument) {
  {
    ScratchDir dir;
    // A folder with something in it cannot be replaced by a file, so publishing fails at this
    // document.
    fs::create_directories(dir / "state-pointer.json" / "inner");
    auto run = makeRun(dir.path());
    EXPECT_FALSE(kc::publishOwnerRecord(run));
    EXPECT_EQ(run.failureReason, "runtime_owner_failed");
    EXPECT_EQ(run.failureDetail, "cannot publish state path pointer");
    // The pointer is published before the owner record, so when the pointer fails no owner record
    // appears. The second block shows the reverse: the pointer is already there when the owner
    // record fails.
    EXPECT_FALSE(fs::exists(dir / "owner.json"));
  }
  {
    ScratchDir dir;
    fs::create_directories(dir / "owner.json" / "inner");
    auto run = makeRun(dir.path());
    EXPECT_FALSE(kc::publishOwnerRecord(run));
    EXPECT_EQ(run.failureReason, "runtime_owner_failed");
    EXPECT_EQ(run.failureDetail, "cannot publish owner record");
    EXPECT_TRUE(fs::exists(dir / "state-pointer.json"));
    EXPECT_FALSE(fs::exists(dir / ("owner.json.tmp." + std::to_string(kp::currentProcessId()))));
  }
}

TEST(Ownership, StaleFilesAreRemovedAndOthersKept) {
  ScratchDir dir;
  // A name is stale when it contains ".tmp." anywhere, so even the bare ".tmp." goes, while
  // "x.tmp" and "tmp." each lack one of the dots. The stop and telemetry files are removed by
  // their exact names.
  const std::set<std::string> removed = {"state.json.tmp.9120", "a.tmp.b", "stop.request",
                                         "media-runtime.stop", "media-runtime.telemetry.json",
                                         "state/state.json.tmp.77", ".tmp."};
  const std::set<std::string> kept = {"x.tmp", "tmp.", "state.json", "logs/x.tmp.1",
                                      "other/y.tmp.3", "old.tmp.1/inside"};
  for (const auto& name : removed) {
    writeFile(dir / name, "x");
  }
  for (const auto& name : kept) {
    writeFile(dir / name, "x");
  }
  // With this state path the folder "state" is swept along with the runtime folder. Other
  // subfolders such as "logs" are left alone even where a file name would match.
  auto run = makeRun(dir.path(), "state/state.json");
  kc::removeStaleTempFiles(run);
  for (const auto& name : removed) {
    EXPECT_FALSE(fs::exists(dir / name)) << name;
  }
  for (const auto& name : kept) {
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  }
  // A folder stays even though its own name contains ".tmp.", so the sweep cannot take a whole
  // tree with it.
  EXPECT_TRUE(fs::is_directory(dir / "old.tmp.1"));
}

TEST(Ownership, RemovingRuntimeFilesRecordsFailures) {
  ScratchDir dir;
  auto run = makeRun(dir.path());
  kc::removeRuntimeFile(run, dir / "stop.request", "stop.request");  // missing: nothing to do
  writeFile(dir / "media-runtime.stop", "stop\n");
  kc::removeRuntimeFile(run, dir / "media-runtime.stop", "media-runtime.stop");
  EXPECT_FALSE(fs::exists(dir / "media-runtime.stop"));
  EXPECT_TRUE(run.cleanupFailures.empty());

  writeFile(dir / "stop.request" / "inner", "x");  // a non-empty folder cannot be removed
  kc::removeRuntimeFile(run, dir / "stop.request", "stop.request");
  ASSERT_EQ(run.cleanupFailures.size(), 1u);
  // Finding the prefix at position 0 means the entry starts with the given label. The size check
  // below makes sure that a reason follows it.
  EXPECT_EQ(run.cleanupFailures[0].rfind("stop.request: ", 0), 0u) << run.cleanupFailures[0];
  EXPECT_GT(run.cleanupFailures[0].size(), std::string("stop.request: ").size());
}

TEST(Ownership, WritersAndTheirTemporaryNames) {
  ScratchDir dir;
  // The process id keeps the temporary files of two processes apart, and the ".tmp." in the name
  // is what lets removeStaleTempFiles find one left by a crash.
  EXPECT_EQ(kc::coreTemporaryPath(dir / "state.json"),
            dir / ("state.json.tmp." + std::to_string(kp::currentProcessId())));
  // Missing folders are created for a replaced document.
  ASSERT_TRUE(kc::replaceFileAtomically(dir / "a" / "b" / "state.json", "{}\n"));
  EXPECT_EQ(readFile(dir / "a" / "b" / "state.json"), "{}\n");
  ASSERT_TRUE(kc::writeWholeFile(dir / "stop.request", "stop\n"));
  EXPECT_EQ(readFile(dir / "stop.request"), "stop\n");
  // Unlike replaceFileAtomically, this writer does not create missing folders.
  EXPECT_FALSE(kc::writeWholeFile(dir / "missing" / "stop.request", "stop\n"));
  // A folder in the way of a parent: nothing is written, nothing is left behind.
  writeFile(dir / "file", "x");
  EXPECT_FALSE(kc::replaceFileAtomically(dir / "file" / "state.json", "{}\n"));
}

TEST(Ownership, ReaderNeverSeesAPartialDocument) {
  ScratchDir dir;
  const fs::path target = dir / "state.json";
  // Two documents of different sizes, both larger than one page.
  Json small = Json::object();
  small["stateRevision"] = 1;
  small["padding"] = std::string(5000, 'a');
  Json large = small;
  large["padding"] = std::string(20000, 'b');
  const std::string texts[] = {small.dump(2) + "\n", large.dump(2) + "\n"};
  // The first document must be in place before the reader starts, because the reader counts a
  // missing file as bad.
  ASSERT_TRUE(kc::replaceFileAtomically(target, texts[0]));

  std::atomic<bool> done{false};
  std::atomic<long> reads{0};
  std::atomic<long> bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      Json parsed;
      if (!kc::readJsonObjectFile(target, parsed)) {
        ++bad;  // a missing or partial document
      } else if (parsed.dump(2) + "\n" != texts[0] && parsed.dump(2) + "\n" != texts[1]) {
        ++bad;
      }
      ++reads;
    }
  });
  // The writer goes on until the reader has read often enough while it wrote: on a loaded
  // machine the reader may get its first turn only after many writes. The time is a hang guard.
  const auto guard = kp::nowNs() + 60'000'000'000;
  bool ok = true;
  // Writing goes on until there have been at least 10000 writes and 1000 reads, unless a write
  // fails or the guard runs out. The index picks the two texts in turn, so the file keeps changing
  // size. The result is kept in a flag because an assertion that returned from here would destroy
  // a running thread and end the program.
  for (int i = 0; ok && (i < 10000 || reads.load() < 1000) && kp::nowNs() < guard; ++i) {
    ok = kc::replaceFileAtomically(target, texts[i % 2]);
  }
  done = true;
  reader.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GE(reads.load(), 1000);
}

}  // namespace
