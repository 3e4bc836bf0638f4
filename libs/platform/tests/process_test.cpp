#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kestova/platform/named_event.hpp"
#include "kestova/platform/process.hpp"
#include "support/platform_test_support.hpp"

namespace kp = kestova::platform;
namespace fs = std::filesystem;
using kp::test::eventually;
using kp::test::kGuardMs;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("kestova-process-test-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(counter()++));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  static int& counter() {
    static int c = 0;
    return c;
  }
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

kp::ProcessOptions shell(const std::string& script) {
  kp::ProcessOptions o;
  o.executable = "/bin/sh";
  o.arguments = {"-c", script};
  return o;
}

// A shell that exits with `code` on `trap` and, once the trap is in place, creates `ready`: a
// signal sent before that would meet the default action instead.
kp::ProcessOptions trappingShell(const std::string& trap, int code, const fs::path& ready) {
  auto o = shell("trap 'exit " + std::to_string(code) + "' " + trap +
                 "; : > \"$0\"; while :; do sleep 0.01; done");
  o.arguments.push_back(ready.string());
  return o;
}

}  // namespace

TEST(Process, ExitCodesComeBackExactly) {
  struct Row { const char* script; int code; };
  const Row rows[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 125", 125}, {"exit 259", 3},
                      {"kill -TERM $$", 128 + 15}, {"kill -KILL $$", 128 + 9}};
  for (const auto& row : rows) {
    kp::StartError error;
    auto p = kp::Process::start(shell(row.script), nullptr, &error);
    ASSERT_TRUE(p) << row.script;
    EXPECT_EQ(p->waitForExit(kGuardMs), row.code) << row.script;
  }
}

TEST(Process, ExecFailuresReportWindowsCodesSynchronously) {
  TempDir dir;
  const auto notExecutable = dir.path / "plain.txt";
  std::ofstream(notExecutable) << "#!/bin/sh\nexit 0\n";
  ::chmod(notExecutable.c_str(), 0644);
  const auto garbage = dir.path / "garbage";
  std::ofstream(garbage) << "\x7f" "ELF not really";
  ::chmod(garbage.c_str(), 0755);

  struct Row { std::string path; std::uint32_t code; };
  const Row rows[] = {{(dir.path / "missing").string(), 2}, {notExecutable.string(), 5}, {garbage.string(), 31}};
  for (const auto& row : rows) {
    kp::ProcessOptions o;
    o.executable = row.path;
    kp::StartError error;
    EXPECT_FALSE(kp::Process::start(o, nullptr, &error)) << row.path;
    EXPECT_EQ(error.stage, kp::StartError::Stage::exec);
    EXPECT_EQ(error.code, row.code) << row.path;
  }
}

TEST(Process, StdioWorkingDirectoryArgumentsAndEnvironment) {
  TempDir dir;
  auto o = shell("pwd; printf '<%s>' \"$@\"; echo; echo \"$KESTOVA_TEST_VALUE\"; echo oops >&2; ls /proc/self/fd");
  o.arguments.push_back("argv0");
  o.arguments.push_back("");  // an empty argument survives
  o.arguments.push_back("two words");
  o.workingDirectory = dir.path.string();
  o.standardInput = kp::ChildStdio::null();
  o.standardOutput = kp::ChildStdio::file((dir.path / "out.log").string());
  o.standardError = kp::ChildStdio::file((dir.path / "err.log").string());
  o.environment = {{"KESTOVA_TEST_VALUE", "hello=world"}};
  auto p = kp::Process::start(o, nullptr, nullptr);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->waitForExit(kGuardMs), 0);
  const std::string out = readFile(dir.path / "out.log");
  std::istringstream lines(out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(fs::canonical(line), fs::canonical(dir.path));
  std::getline(lines, line);
  EXPECT_EQ(line, "<><two words>");
  std::getline(lines, line);
  EXPECT_EQ(line, "hello=world");
  // Only 0, 1, 2 and the descriptor ls opens for the listing itself are open in the child.
  std::string fds;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    fds += line + " ";
  }
  EXPECT_LE(count, 4) << fds;
  EXPECT_EQ(readFile(dir.path / "err.log"), "oops\n");
}

TEST(Process, StdioFileThatCannotBeCreatedFailsBeforeStart) {
  auto o = shell("exit 0");
  o.standardOutput = kp::ChildStdio::file("/nonexistent-dir/x.log");
  kp::StartError error;
  EXPECT_FALSE(kp::Process::start(o, nullptr, &error));
  EXPECT_EQ(error.stage, kp::StartError::Stage::stdio);
  EXPECT_EQ(error.code, 2u);
  EXPECT_EQ(error.path, "/nonexistent-dir/x.log");
}

TEST(Process, JobTerminationKillsTheWholeGroupAndReportsItsCode) {
  TempDir dir;
  const auto pidFile = dir.path / "grandchild.pid";
  kp::Job job;
  auto o = shell("sleep 60 & echo $! > '" + pidFile.string() + "'; wait");
  auto p = kp::Process::start(o, &job, nullptr);
  ASSERT_TRUE(p);
  pid_t grandchild = 0;
  // The file exists before the number is in it: read once the whole line is there.
  eventually([&] {
    const std::string text = readFile(pidFile);
    if (text.empty() || text.back() != '\n') {
      return false;
    }
    grandchild = std::stoi(text);
    return true;
  });
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(::getpgid(p->pid()), p->pid());
  EXPECT_FALSE(p->exitCode());
  job.terminate(125);
  EXPECT_EQ(p->waitForExit(kGuardMs), 125);
  EXPECT_TRUE(eventually([&] { return !kp::processIsAlive(grandchild); }));
}

TEST(Process, ClosingTheJobEndsMembersEvenWithoutTheirHandles) {
  pid_t pid = 0;
  {
    kp::Job job;
    auto p = kp::Process::start(shell("sleep 60"), &job, nullptr);
    ASSERT_TRUE(p);
    pid = p->pid();
  }
  // The Process handle is gone too, so nobody reaps: a zombie counts as ended.
  EXPECT_TRUE(eventually([&] { return !kp::processIsAlive(pid); }));
}

TEST(Process, SingleTerminateAndTimedWait) {
  auto p = kp::Process::start(shell("exec sleep 60"), nullptr, nullptr);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->waitForExit(30));
  EXPECT_TRUE(p->terminate(126));
  EXPECT_EQ(p->waitForExit(kGuardMs), 126);
  EXPECT_EQ(p->exitCode(), 126);
}

TEST(Process, SignalsReachTheChildItself) {
  // A paused child does not run its trap until it is resumed; the stop requests end it through
  // its own handler, so its exit code is the one the handler chose.
  struct Row { kp::Process::Signal signal; const char* trap; int code; };
  const Row rows[] = {{kp::Process::Signal::interrupt, "INT", 41},
                      {kp::Process::Signal::terminate, "TERM", 42}};
  for (const auto& row : rows) {
    TempDir dir;
    const fs::path ready = dir.path / "trap-ready";
    auto p = kp::Process::start(trappingShell(row.trap, row.code, ready), nullptr, nullptr);
    ASSERT_TRUE(p);
    ASSERT_TRUE(eventually([&] { return fs::exists(ready); })) << row.trap;
    EXPECT_TRUE(p->sendSignal(kp::Process::Signal::pause));
    EXPECT_TRUE(p->sendSignal(row.signal));
    EXPECT_FALSE(p->waitForExit(200)) << row.trap;
    EXPECT_TRUE(p->sendSignal(kp::Process::Signal::resume));
    EXPECT_EQ(p->waitForExit(kGuardMs), row.code) << row.trap;
    EXPECT_FALSE(p->sendSignal(kp::Process::Signal::interrupt));
  }
}

TEST(Process, SignalsByProcessId) {
  // The way a test or a tool reaches another program's child: by its id alone.
  TempDir dir;
  const fs::path ready = dir.path / "trap-ready";
  auto p = kp::Process::start(trappingShell("TERM", 43, ready), nullptr, nullptr);
  ASSERT_TRUE(p);
  ASSERT_TRUE(eventually([&] { return fs::exists(ready); }));
  EXPECT_TRUE(kp::signalProcess(p->pid(), kp::Process::Signal::terminate));
  EXPECT_EQ(p->waitForExit(kGuardMs), 43);
  auto q = kp::Process::start(shell("exec sleep 60"), nullptr, nullptr);
  ASSERT_TRUE(q);
  EXPECT_TRUE(kp::signalProcess(q->pid(), kp::Process::Signal::kill));
  EXPECT_EQ(q->waitForExit(kGuardMs), 137);
  EXPECT_FALSE(kp::signalProcess(0, kp::Process::Signal::kill));
  EXPECT_FALSE(kp::signalProcess(-1, kp::Process::Signal::kill));
}

TEST(Process, SelfAndImagePaths) {
  const std::string self = kp::selfExecutablePath();
  EXPECT_FALSE(self.empty());
  EXPECT_EQ(self.front(), '/');
  EXPECT_EQ(fs::path(self).parent_path().string(), kp::selfExecutableDirectory());
  EXPECT_EQ(kp::processImagePath(kp::currentProcessId()), self);
  std::uint32_t error = 99;
  EXPECT_EQ(kp::selfExecutablePath(error), self);
  EXPECT_EQ(error, 0u);
  EXPECT_TRUE(kp::processIsAlive(kp::currentProcessId()));
  EXPECT_FALSE(kp::processIsAlive(0));
}

TEST(ProcessUsage, CpuTimeFromStatTexts) {
  // The command name is whatever the process chose; only the last parenthesis ends it.
  const std::string tail = " 1 2 3 0 -1 4194560 100 0 7 0 250 30 0 0 20 0 3 0 77 1000 200\n";
  struct Row {
    std::string text;
    long ticksPerSecond;
    std::optional<std::pair<std::int64_t, std::int64_t>> expected;  // user, system ns
  };
  const std::vector<Row> rows = {
      {"42 (talovin2-input) S" + tail, 100, {{2'500'000'000, 300'000'000}}},
      {"42 (a) b (c)) R" + tail, 100, {{2'500'000'000, 300'000'000}}},
      {"42 (with space) S" + tail, 250, {{1'000'000'000, 120'000'000}}},
      // The largest reading that 64-bit nanoseconds hold, and one tick more.
      {"42 (x) Z 1 2 3 0 -1 4194560 100 0 7 0 922337203685 0", 100,
       {{9'223'372'036'850'000'000, 0}}},
      {"42 (x) Z 1 2 3 0 -1 4194560 100 0 7 0 0 922337203686", 100, std::nullopt},
      {"42 (x) S 1 2 3 0 -1 4194560 100 0 7 0 250", 100, std::nullopt},  // no stime
      {"42 (x) S 1 2 3 0 -1 4194560 100 0 7 0 2x5 30", 100, std::nullopt},
      {"42 (x) S 1 2 3 0 -1 4194560 100 0 7 0 -250 30", 100, std::nullopt},
      {"42 x S" + tail, 100, std::nullopt},  // no command name
      {"", 100, std::nullopt},
      {"42 (x) S" + tail, 0, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto time = kp::cpuTimeFromStatText(row.text, row.ticksPerSecond);
    ASSERT_EQ(time.has_value(), row.expected.has_value());
    if (time) {
      EXPECT_EQ(time->userNs, row.expected->first);
      EXPECT_EQ(time->systemNs, row.expected->second);
      EXPECT_EQ(time->totalNs(), row.expected->first + row.expected->second);
    }
  }
}

TEST(ProcessUsage, MemoryFromStatusTexts) {
  struct Row {
    std::string text;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> expected;  // resident, peak bytes
  };
  const std::vector<Row> rows = {
      {"Name:\tx\nVmPeak:\t  99999 kB\nVmHWM:\t   40000 kB\nVmRSS:\t   33856 kB\nThreads:\t3\n",
       {{33856ull * 1024, 40000ull * 1024}}},
      {"VmRSS: 1 kB\nVmHWM: 2 kB", {{1024, 2048}}},
      // A process that has ended (or a kernel thread) has no memory lines.
      {"Name:\tx\nState:\tZ (zombie)\nThreads:\t1\n", std::nullopt},
      {"VmHWM:\t   40000 kB\n", std::nullopt},
      {"VmRSS:\t   33856 MB\nVmHWM:\t   40000 kB\n", std::nullopt},
      {"VmRSS:\t   lots kB\nVmHWM:\t   40000 kB\n", std::nullopt},
      // A reading whose bytes do not fit 64 bits is corrupt, not a small number.
      {"VmRSS:\t18014398509481984 kB\nVmHWM:\t18014398509481984 kB\n", std::nullopt},
      {"VmRSS:\t18014398509481983 kB\nVmHWM:\t18014398509481983 kB\n",
       {{18014398509481983ull * 1024, 18014398509481983ull * 1024}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    const auto memory = kp::memoryFromStatusText(row.text);
    ASSERT_EQ(memory.has_value(), row.expected.has_value());
    if (memory) {
      EXPECT_EQ(memory->residentBytes, row.expected->first);
      EXPECT_EQ(memory->peakResidentBytes, row.expected->second);
    }
  }
}

TEST(ProcessUsage, FollowsThisProcessAndEndsWithAReapedOne) {
  // CPU time grows while this thread works (by clock ticks, so wait for the next one).
  const auto before = kp::processCpuTime(kp::currentProcessId());
  ASSERT_TRUE(before);
  volatile std::uint64_t sink = 0;
  EXPECT_TRUE(eventually([&] {
    for (int i = 0; i < 1'000'000; ++i) {
      sink = sink + static_cast<std::uint64_t>(i);
    }
    const auto now = kp::processCpuTime(kp::currentProcessId());
    return now && now->totalNs() > before->totalNs();
  }));

  // Memory that is touched becomes resident, counted in bytes.
  const auto small = kp::processMemory(kp::currentProcessId());
  ASSERT_TRUE(small);
  EXPECT_GE(small->peakResidentBytes, small->residentBytes);
  constexpr std::size_t kTouched = 64u << 20;
  std::vector<std::uint8_t> block(kTouched, 1);
  const auto large = kp::processMemory(kp::currentProcessId());
  ASSERT_TRUE(large);
  EXPECT_GE(large->residentBytes, small->residentBytes + kTouched / 2);
  EXPECT_GE(large->peakResidentBytes, large->residentBytes);
  EXPECT_EQ(block[kTouched - 1], 1);

  // An ended child keeps its CPU time until it is reaped, but no memory; after that, nothing.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::_exit(0);
  }
  EXPECT_TRUE(eventually([&] { return !kp::processIsAlive(child); }));
  EXPECT_TRUE(kp::processCpuTime(child).has_value());
  EXPECT_FALSE(kp::processMemory(child).has_value());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(kp::processCpuTime(child).has_value());
  EXPECT_FALSE(kp::processMemory(child).has_value());
  EXPECT_FALSE(kp::processCpuTime(0).has_value());
  EXPECT_FALSE(kp::processMemory(-1).has_value());
}

TEST(ProcessUsage, CountsOpenDescriptorsUntilTheProcessEnds) {
  // Every descriptor opened shows in the count and leaves it when closed; the listing's own
  // descriptor is never counted.
  const auto before = kp::processOpenDescriptorCount(kp::currentProcessId());
  ASSERT_TRUE(before);
  EXPECT_GE(*before, 3u);  // standard input, output and error at least
  EXPECT_EQ(kp::processOpenDescriptorCount(kp::currentProcessId()), before);
  int ends[2] = {-1, -1};
  ASSERT_EQ(::pipe(ends), 0);
  const int third = ::dup(ends[0]);
  ASSERT_GE(third, 0);
  EXPECT_EQ(kp::processOpenDescriptorCount(kp::currentProcessId()), *before + 3);
  ::close(third);
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_EQ(kp::processOpenDescriptorCount(kp::currentProcessId()), before);

  // Another process is counted by its own table; an ended one, reaped or not, has no count.
  auto child = kp::Process::start(shell("exec 5</dev/null 6</dev/null; exec sleep 60"), nullptr,
                                  nullptr);
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  EXPECT_TRUE(eventually([&] {
    const auto count = kp::processOpenDescriptorCount(pid);
    return count && *count >= 5;
  }));
  ASSERT_TRUE(child->sendSignal(kp::Process::Signal::kill));
  EXPECT_TRUE(eventually([&] { return !kp::processIsAlive(pid); }));
  EXPECT_FALSE(kp::processOpenDescriptorCount(pid).has_value());
  EXPECT_EQ(child->waitForExit(10000), 137);
  EXPECT_FALSE(kp::processOpenDescriptorCount(pid).has_value());
  EXPECT_FALSE(kp::processOpenDescriptorCount(0).has_value());
  EXPECT_FALSE(kp::processOpenDescriptorCount(-1).has_value());
}

TEST(Process, WaitForAnyReturnsWhenOneOfSeveralEnds) {
  auto longer = kp::Process::start(shell("exec sleep 60"), nullptr, nullptr);
  auto shorter = kp::Process::start(shell("sleep 0.2; exit 7"), nullptr, nullptr);
  ASSERT_TRUE(longer && shorter);
  std::vector<kp::Process*> both = {&*longer, nullptr, &*shorter};
  // Neither has ended at first; the wait times out with both still running.
  EXPECT_FALSE(kp::Process::waitForAny({&*longer}, 50));
  // The wait ends with the shorter one, long before its limit.
  EXPECT_TRUE(kp::Process::waitForAny(both, kGuardMs));
  EXPECT_EQ(shorter->exitCode(), 7);
  EXPECT_FALSE(longer->exitCode().has_value());
  // One that has already ended makes the wait return at once, whatever the limit.
  EXPECT_TRUE(kp::Process::waitForAny(both, -1));
  EXPECT_FALSE(kp::Process::waitForAny({nullptr}, 20));
  longer->terminate(125);
  EXPECT_EQ(longer->waitForExit(kGuardMs), 125);
}

TEST(Process, EnvironmentOfThisProcessReachesLaterChildren) {
  const std::string name = "KESTOVA_PROCESS_TEST_" + std::to_string(::getpid());
  EXPECT_FALSE(kp::environmentVariable(name).has_value());
  ASSERT_TRUE(kp::setEnvironmentVariable(name, ""));
  EXPECT_EQ(kp::environmentVariable(name), "");  // set but empty is not the same as unset
  ASSERT_TRUE(kp::setEnvironmentVariable(name, "a b:c"));
  EXPECT_EQ(kp::environmentVariable(name), "a b:c");
  EXPECT_FALSE(kp::setEnvironmentVariable("", "x"));
  EXPECT_FALSE(kp::setEnvironmentVariable("A=B", "x"));

  TempDir dir;
  auto options = shell("printf '%s' \"$" + name + "\" > \"$0\"");
  options.arguments.push_back((dir.path / "seen").string());
  auto p = kp::Process::start(options, nullptr, nullptr);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->waitForExit(kGuardMs), 0);
  EXPECT_EQ(readFile(dir.path / "seen"), "a b:c");
  ::unsetenv(name.c_str());
}

TEST(Process, ChildDiesWhenItsSupervisorIsKilled) {
  // A supervisor process (forked here) starts a child that must die with it, reports the child's
  // id and then dies of SIGKILL, the way a crashed supervisor would.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t supervisor = ::fork();
  ASSERT_GE(supervisor, 0);
  if (supervisor == 0) {
    ::close(report[0]);
    auto options = shell("exec sleep 60");
    options.killWithParent = true;
    kp::Job job;
    auto child = kp::Process::start(options, &job, nullptr);
    const pid_t pid = child ? child->pid() : -1;
    if (::write(report[1], &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid)) {
      ::_exit(1);
    }
    ::kill(::getpid(), SIGKILL);
    ::_exit(1);
  }
  ::close(report[1]);
  pid_t child = -1;
  ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(report[0]);
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(supervisor, &status, 0), supervisor);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(eventually([&] { return !kp::processIsAlive(child); })) << "the child outlived its supervisor";
}

TEST(ProcessHandle, FollowsAnotherProcessToItsEnd) {
  auto child = kp::Process::start(shell("exec sleep 60"), nullptr, nullptr);
  ASSERT_TRUE(child);
  std::uint32_t code = 99;
  auto handle = kp::ProcessHandle::open(child->pid(), &code);
  ASSERT_TRUE(handle);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(handle->pid(), child->pid());
  EXPECT_TRUE(handle->alive());
  EXPECT_EQ(handle->waitForExit(30).status, kp::ProcessWaitResult::Status::timeout);

  child->terminate(125);
  EXPECT_TRUE(handle->waitForExit(kGuardMs).exited());
  EXPECT_FALSE(handle->alive());
  // Reaped by its parent: the handle still refers to that ended process, whatever gets its id.
  EXPECT_EQ(child->waitForExit(kGuardMs), 125);
  EXPECT_FALSE(handle->alive());
  EXPECT_TRUE(handle->waitForExit(0).exited());

  kp::ProcessHandle moved = std::move(*handle);
  EXPECT_FALSE(handle->valid());
  EXPECT_FALSE(handle->alive());
  EXPECT_EQ(handle->waitForExit(0).error, 6u);
}

TEST(ProcessHandle, AProcessThatEndedButWasNotReapedOpensAndIsNotAlive) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::_exit(0);
  }
  EXPECT_TRUE(eventually([&] { return !kp::processIsAlive(child); }));
  auto handle = kp::ProcessHandle::open(child, nullptr);
  ASSERT_TRUE(handle);
  // The leader shows as a zombie a moment before its last thread is gone; the handle reports the
  // end of the whole process.
  EXPECT_TRUE(handle->waitForExit(kGuardMs).exited());
  EXPECT_FALSE(handle->alive());
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
}

TEST(ProcessHandle, IdsWithoutAProcessGiveWindowsCodes) {
  std::int64_t pidMax = 4194304;
  std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
  // No process has the id pid_max itself; the others could never be process ids, and a 64-bit
  // value must not be narrowed into one.
  const std::int64_t rows[] = {0, -1, pidMax, std::int64_t{INT_MAX} + 1, (std::int64_t{1} << 32) + 1, LLONG_MIN};
  for (const std::int64_t pid : rows) {
    SCOPED_TRACE(pid);
    std::uint32_t code = 0;
    EXPECT_FALSE(kp::ProcessHandle::open(pid, &code));
    EXPECT_EQ(code, 87u);
  }
}

TEST(ProcessHandle, ItsWaitHandleJoinsAWaitOnEvents) {
  // How a watcher waits for a peer's end and its own cancel at once.
  auto child = kp::Process::start(shell("exec sleep 60"), nullptr, nullptr);
  ASSERT_TRUE(child);
  auto handle = kp::ProcessHandle::open(child->pid(), nullptr);
  auto cancel = kp::LocalEvent::create(kp::EventReset::manual, false, nullptr);
  ASSERT_TRUE(handle && cancel);
  const auto objects = {kp::WaitObject(*cancel), kp::WaitObject::descriptor(handle->waitHandle())};
  EXPECT_TRUE(kp::waitAny(objects, 0).timedOut());
  child->terminate(1);
  const kp::EventWaitResult result = kp::waitAny(objects, kGuardMs);
  ASSERT_TRUE(result.signalled());
  EXPECT_EQ(result.index, 1u);
  EXPECT_EQ(child->waitForExit(kGuardMs), 1);
}

namespace {

// The id a shell wrote to `file` with "echo $! > file" (the file exists before the number is in it).
pid_t readPidFile(const fs::path& file) {
  pid_t pid = 0;
  eventually([&] {
    const std::string text = readFile(file);
    if (text.empty() || text.back() != '\n') {
      return false;
    }
    pid = std::stoi(text);
    return true;
  });
  return pid;
}

}  // namespace

TEST(Process, ClosingAJobEndsWhatAnEndedMemberLeftRunning) {
  TempDir dir;
  const auto pidFile = dir.path / "grandchild.pid";
  kp::Job job;
  auto p = kp::Process::start(shell("sleep 60 & echo $! > '" + pidFile.string() + "'"), &job,
                              nullptr);
  ASSERT_TRUE(p);
  const pid_t grandchild = readPidFile(pidFile);
  ASSERT_GT(grandchild, 0);
  ASSERT_EQ(p->waitForExit(kGuardMs), 0);  // the leader is reaped; its group lives on
  ASSERT_TRUE(kp::processIsAlive(grandchild));
  job.close();
  EXPECT_TRUE(eventually([&] { return !kp::processIsAlive(grandchild); }));
}

TEST(Process, AJobsKeeperEndsEveryGroupWhenTheOwnerIsKilled) {
  // The owner is a forked copy of this test that starts a member (which starts a grandchild) and
  // then waits to be killed by SIGKILL: nothing of it runs at its end.
  TempDir dir;
  const auto memberFile = dir.path / "member.pid";
  const auto grandchildFile = dir.path / "grandchild.pid";
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    kp::Job job(kp::Job::OwnerDeath::killMembers);
    auto member = kp::Process::start(
        shell("echo $$ > '" + memberFile.string() + "'; sleep 60 & echo $! > '" +
              grandchildFile.string() + "'; wait"),
        &job, nullptr);
    for (;;) {
      ::pause();
    }
  }
  const pid_t member = readPidFile(memberFile);
  const pid_t grandchild = readPidFile(grandchildFile);
  ASSERT_GT(member, 0);
  ASSERT_GT(grandchild, 0);
  ::kill(owner, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  EXPECT_TRUE(eventually([&] { return !kp::processIsAlive(member); }));
  EXPECT_TRUE(eventually([&] { return !kp::processIsAlive(grandchild); }));
}

TEST(Process, AClosedJobDisarmsAndReapsItsKeeper) {
  TempDir dir;
  const auto pidFile = dir.path / "member.pid";
  // Earlier tests may have left ended children that nobody reaped.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  std::optional<kp::Process> p;
  {
    kp::Job job(kp::Job::OwnerDeath::killMembers);
    p = kp::Process::start(shell("echo $$ > '" + pidFile.string() + "'; exec sleep 60"), &job,
                           nullptr);
    ASSERT_TRUE(p);
    readPidFile(pidFile);
  }
  EXPECT_EQ(p->waitForExit(kGuardMs), 1);  // a closed job's members report 1
  // The keeper was a child of this process: once it is reaped, no child of ours is left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, AChildThatDiesWithItsParentOutlivesTheThreadThatStartedIt) {
  // The parent-death signal follows the forking thread: a child started from a thread that is
  // then joined must keep running.
  std::optional<kp::Process> child;
  std::thread starter([&] {
    auto options = shell("exec sleep 60");
    options.killWithParent = true;
    child = kp::Process::start(options, nullptr, nullptr);
  });
  starter.join();
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->waitForExit(300));  // a join-time SIGKILL would have ended it by now
  child->terminate(125);
  EXPECT_EQ(child->waitForExit(kGuardMs), 125);
}

TEST(Process, NothingOfAMemberRunsWhenItsKeeperCannotHoldIt) {
  // The member is held before exec until the keeper knows its group; a closed job refuses it.
  TempDir dir;
  const auto marker = dir.path / "ran";
  kp::Job job(kp::Job::OwnerDeath::killMembers);
  job.close();
  kp::StartError error;
  auto p = kp::Process::start(shell("touch '" + marker.string() + "'"), &job, &error);
  EXPECT_FALSE(p);
  EXPECT_EQ(error.stage, kp::StartError::Stage::job);
  EXPECT_FALSE(fs::exists(marker));
}
