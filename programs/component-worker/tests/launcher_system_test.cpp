// The launcher as a process on a temporary install root, with the pwsh stand-in first on PATH:
// what the shell receives, where it runs, the exit code it gives back, and every error row.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "kestova/platform/named_event.hpp"
#include "kestova/platform/process.hpp"

namespace kestova::component_worker {
namespace {

namespace fs = std::filesystem;
using kestova::testing::ChildProcess;
using kestova::testing::eventually;
using kestova::testing::readText;
using kestova::testing::TempDir;

// An upper limit for waits that normally end much sooner; it only keeps a hung process from
// blocking the test run.
constexpr std::int64_t kGuardMs = 30000;

// root/bin/<names...> (hard links of the built launcher, copies where links fail) and
// root/scripts/Talovin2-ProductComponentWorker.ps1. The root's name holds a blank on purpose.
struct InstallRoot {
  TempDir dir;
  fs::path root() const { return dir.path() / "install root"; }
  fs::path program(const std::string& name) const { return root() / "bin" / name; }
  fs::path script() const { return root() / "scripts" / "Talovin2-ProductComponentWorker.ps1"; }
  // The log lies beside the install root, not in it, so the tree the launcher sees holds nothing
  // but bin and scripts.
  fs::path log() const { return dir.path() / "pwsh.log"; }

  // With withScript false not even the scripts folder exists. A case that wants something else in
  // the script's place has to create the parent folder itself.
  explicit InstallRoot(bool withScript = true) {
    fs::create_directories(root() / "bin");
    if (withScript) {
      fs::create_directories(script().parent_path());
      fs::copy_file(KESTOVA_WORKER_SCRIPT, script());
    }
  }
  // The launcher picks its role from its file name and its root from its folder, so the built
  // program has to be present under the wanted name inside bin. Hard links can't cross file
  // systems, hence the copy when linking reports an error; the error_code form keeps that failure
  // from throwing.
  void addProgram(const std::string& name) const {
    std::error_code ec;
    fs::create_hard_link(KESTOVA_COMPONENT_WORKER, program(name), ec);
    if (ec) {
      fs::copy_file(KESTOVA_COMPONENT_WORKER, program(name));
    }
  }
};

std::string standInFolder() { return fs::path(KESTOVA_PWSH_STAND_IN).parent_path().string(); }

std::string pathWithStandIn() {
  return standInFolder() + ":" + platform::environmentVariable("PATH").value_or("/usr/bin:/bin");
}

// The stand-in's log as "what" -> value, for one process (the first that wrote).
std::map<std::string, std::string> readLog(const fs::path& log) {
  // A line has the form "<pid> <what> <value>". Only the first two blanks separate fields, so "812
  // argv[13] two words" becomes "argv[13]" -> "two words", with the blank in the value intact. A
  // repeated key keeps its last value.
  std::map<std::string, std::string> records;
  std::istringstream lines(readText(log));
  std::string line;
  std::string firstPid;
  while (std::getline(lines, line)) {
    const auto pidEnd = line.find(' ');
    const std::string pid = line.substr(0, pidEnd);
    if (firstPid.empty()) firstPid = pid;
    // Lines of other processes are left out, so that two writers can't mix their arguments into
    // one record. A line without a blank carries no field and is dropped too.
    if (pid != firstPid || pidEnd == std::string::npos) continue;
    const auto whatEnd = line.find(' ', pidEnd + 1);
    const std::string what = line.substr(pidEnd + 1, whatEnd == std::string::npos
                                                         ? std::string::npos
                                                         : whatEnd - pidEnd - 1);
    // A missing second blank means an empty value. The key must still be stored, because
    // loggedArguments stops at the first index it can't find.
    records[what] = whatEnd == std::string::npos ? "" : line.substr(whatEnd + 1);
  }
  // Added under a key of its own, so that a test can look up the shell's process by its id.
  if (!firstPid.empty()) records["pid"] = firstPid;
  return records;
}

// Counts up from argv[1] until an index is missing, which puts the arguments in numeric order; the
// map's own order would place "argv[10]" before "argv[2]". argv[0], the shell's path, is left out.
std::vector<std::string> loggedArguments(const std::map<std::string, std::string>& log) {
  std::vector<std::string> arguments;
  for (int i = 1;; ++i) {
    const auto found = log.find("argv[" + std::to_string(i) + "]");
    if (found == log.end()) return arguments;
    arguments.push_back(found->second);
  }
}

// The process id keeps test programs running side by side apart, and the counter keeps the names
// within one program apart, even for equal labels.
std::string uniqueEventName(const std::string& label) {
  static int counter = 0;
  return "Local\\kestova-launcher-test-" + std::to_string(platform::currentProcessId()) + "-" +
         std::to_string(++counter) + "-" + label;
}

// Follows one run from end to end. The shell is started from the argument list, not from the
// quoted commandLine, so "two words" and the empty argument must arrive as single, unquoted
// elements.
TEST(Launcher, RunsTheScriptThroughTheShellAndPassesItsExitCodeBack) {
  InstallRoot install;
  install.addProgram("kestova-core-worker");
  // The stand-in opens the events it is given, so they must exist.
  const std::string stopName = uniqueEventName("stop");
  const std::string readyName = uniqueEventName("ready");
  auto stop = platform::NamedEvent::create(stopName, platform::EventReset::manual, false, nullptr);
  auto ready =
      platform::NamedEvent::create(readyName, platform::EventReset::manual, false, nullptr);
  ASSERT_TRUE(stop && ready);

  ChildProcess launcher(install.program("kestova-core-worker").string(),
                        {"--stop-event", stopName, "--ready-event", readyName, "two words", ""},
                        install.dir.path(), "launcher",
                        {{"PATH", pathWithStandIn()},
                         {"KESTOVA_PWSH_LOG", install.log().string()},
                         {"KESTOVA_PWSH_EXIT_AFTER_MS", "0"},
                         {"KESTOVA_PWSH_EXIT_CODE", "42"}});
  ASSERT_TRUE(launcher.started());
  // An unusual code such as 42 can't be mistaken for success or for the launcher's own error code
  // 1.
  EXPECT_EQ(launcher.waitForExit(kGuardMs), 42);
  // Both streams must stay empty: the launcher adds no output of its own to a run that works.
  EXPECT_EQ(launcher.standardOutput(), "");
  EXPECT_EQ(launcher.standardError(), "");

  const auto log = readLog(install.log());
  const std::vector<std::string> expected = {
      "-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
      install.script().string(), "--role", "core", "--stop-event", stopName, "--ready-event",
      readyName, "two words",
      ""};  // the empty argument arrives as an empty element
  EXPECT_EQ(loggedArguments(log), expected);
  EXPECT_EQ(log.at("argv[0]"), KESTOVA_PWSH_STAND_IN);  // found on PATH
  // The shell runs in the install root, two levels above the program file, wherever the launcher
  // itself was started.
  EXPECT_EQ(log.at("cwd"), install.root().string());
  EXPECT_EQ(log.at("exit"), "42");
}

TEST(Launcher, EachNamePlaysItsRole) {
  struct Case {
    const char* name;
    const char* role;
  };
  // The names carry two different prefixes and the role is not always part of the name:
  // "talovin2-operator-monitor-worker" gives "operatorMonitor". Each pair is therefore spelled out
  // here.
  const Case cases[] = {{"talovin2-input-worker", "input"},
                        {"kestova-core-worker", "core"},
                        {"kestova-output-ndi-worker", "ndi"},
                        {"talovin2-operator-monitor-worker", "operatorMonitor"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallRoot install;
    install.addProgram(c.name);
    ChildProcess launcher(install.program(c.name).string(), {}, install.dir.path(), "launcher",
                          {{"PATH", pathWithStandIn()},
                           {"KESTOVA_PWSH_LOG", install.log().string()},
                           {"KESTOVA_PWSH_EXIT_AFTER_MS", "0"},
                           {"KESTOVA_PWSH_EXIT_CODE", "7"}});
    ASSERT_TRUE(launcher.started());
    EXPECT_EQ(launcher.waitForExit(kGuardMs), 7);
    const auto arguments = loggedArguments(readLog(install.log()));
    // Nine elements are six fixed words, the script path, "--role" and the role. The list starts
    // at argv[1], so the script is at index 6 and the role pair at 7 and 8. The size is asserted
    // first because the next lines index into the list.
    ASSERT_EQ(arguments.size(), 9u);
    EXPECT_EQ(arguments[7], "--role");
    EXPECT_EQ(arguments[8], c.role);
  }
}

// Runs the real program for each failure and checks the whole error line, exit code 1, an empty
// standard output and that no shell was started.
TEST(Launcher, ErrorsEndWithTheirMessageAndExitCodeOne) {
  struct Case {
    const char* name;
    const char* program;
    // Runs after the root and the program are in place, to spoil the layout for its case. The
    // lambdas capture nothing, which is what lets them convert to a plain function pointer.
    void (*setUp)(const InstallRoot&);
    bool withScript;
    bool shellOnPath;
    const char* message;  // after "product component worker: "; "status" matches the start
  };
  const auto none = [](const InstallRoot&) {};
  const Case cases[] = {
      {"name in other letter case", "Kestova-Core-Worker", none, true, true,
       "unrecognized product component worker name"},
      {"the launcher's own name", "talovin2-product-component-worker", none, true, true,
       "unrecognized product component worker name"},
      {"script missing", "kestova-core-worker", none, false, true,
       "product component worker script is missing"},
      {"script missing and a wrong name", "Kestova-Core-Worker", none, false, true,
       "product component worker script is missing"},
      {"folder in the script's place", "kestova-core-worker",
       [](const InstallRoot& i) { fs::create_directories(i.script()); }, false, true,
       "product component worker script is missing"},
      {"script status fails", "kestova-core-worker",
       [](const InstallRoot& i) {
         fs::create_directories(i.script().parent_path());
         // A link that points to itself makes the status query fail instead of reporting absence.
         // The message then comes from the standard library, so the loop below checks only parts
         // of it.
         fs::create_symlink(i.script(), i.script());
       },
       false, true, "status"},
      {"no shell on PATH", "kestova-core-worker", none, true, false,
       "CreateProcessW(powershell worker) failed"},
      {"a shell on PATH that may not run", "kestova-core-worker",
       [](const InstallRoot& i) {
         fs::create_directories(i.dir.path() / "fake-path");
         std::ofstream(i.dir.path() / "fake-path" / "pwsh") << "#!/bin/sh\nexit 0\n";
         // The file is readable but has no execute permission. Whether the search on PATH or the
         // start itself refuses it, the launcher reports the same message.
         fs::permissions(i.dir.path() / "fake-path" / "pwsh", fs::perms::owner_read);
       },
       true, false, "CreateProcessW(powershell worker) failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallRoot install(c.withScript);
    install.addProgram(c.program);
    c.setUp(install);
    // Without a shell, PATH consists of the case's own fake-path folder and one that doesn't
    // exist. The usual system folders are left out, as an installed pwsh would otherwise be found
    // and started.
    const std::string path = c.shellOnPath ? pathWithStandIn()
                                           : (install.dir.path() / "fake-path").string() +
                                                 ":/nonexistent-folder";
    ChildProcess launcher(install.program(c.program).string(), {"--stop-event", "S"},
                          install.dir.path(), "launcher",
                          {{"PATH", path}, {"KESTOVA_PWSH_LOG", install.log().string()}});
    ASSERT_TRUE(launcher.started());
    EXPECT_EQ(launcher.waitForExit(kGuardMs), 1);
    const std::string error = launcher.standardError();
    const std::string prefix = "product component worker: ";
    if (std::string(c.message) == "status") {
      EXPECT_TRUE(error.starts_with(prefix)) << error;
      EXPECT_NE(error.find("status"), std::string::npos) << error;
      EXPECT_TRUE(error.ends_with("\n")) << error;
    } else {
      EXPECT_EQ(error, prefix + c.message + "\n");
    }
    EXPECT_EQ(launcher.standardOutput(), "");
    EXPECT_FALSE(fs::exists(install.log())) << "the shell ran";
  }
}

// The shell's own standard streams are the launcher's.
TEST(Launcher, TheShellWritesToTheLaunchersStreams) {
  InstallRoot install;
  install.addProgram("kestova-output-ndi-worker");
  ChildProcess launcher(install.program("kestova-output-ndi-worker").string(),
                        {"--stop-event", uniqueEventName("nobody-made-it")}, install.dir.path(),
                        "launcher", {{"PATH", pathWithStandIn()}});
  ASSERT_TRUE(launcher.started());
  EXPECT_EQ(launcher.waitForExit(kGuardMs), 1);
  EXPECT_NE(launcher.standardError().find("pwsh (stand-in): cannot open the stop event"),
            std::string::npos)
      << launcher.standardError();
}

// The process group and state fields of /proc/<pid>/stat (after the command name).
struct ProcStat {
  // The defaults match no live process: '?' is no state reported by /proc, and -1 is no process
  // group.
  char state = '?';
  long group = -1;
};
std::optional<ProcStat> procStat(const std::string& pid) {
  const std::string text = readText(fs::path("/proc") / pid / "stat");
  // The command name stands in parentheses and may itself hold blanks or a ')', so the last ')' is
  // what ends it. From "812 (pwsh) S 811 811 ..." the text read on starts at "S 811 811".
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  ProcStat stat;
  long parent = 0;
  // The parent id is read only to get to the group behind it.
  fields >> stat.state >> parent >> stat.group;
  if (!fields) return std::nullopt;
  return stat;
}

// A killed process stays in /proc as a zombie until its parent collects it, so the states Z and X
// count as gone, just like a missing entry.
bool gone(const std::string& pid) {
  const auto stat = procStat(pid);
  return !stat || stat->state == 'Z' || stat->state == 'X';
}

// A shell that runs until it is told to stop: the launcher waits for it, shares its process
// group, reports a kill as 128 + signal, and takes it along when the launcher itself is killed.
TEST(Launcher, TheShellStaysInTheLaunchersGroupAndDiesWithIt) {
  for (const bool killLauncher : {false, true}) {
    SCOPED_TRACE(killLauncher ? "launcher killed" : "shell killed");
    InstallRoot install;
    install.addProgram("talovin2-input-worker");
    ChildProcess launcher(install.program("talovin2-input-worker").string(), {},
                          install.dir.path(), "launcher",
                          {{"PATH", pathWithStandIn()},
                           {"KESTOVA_PWSH_LOG", install.log().string()}});
    ASSERT_TRUE(launcher.started());
    std::string shell;
    // The shell starts some time after the launcher, so the log is polled. The shell's id can only
    // come from there, as the test is not its parent.
    ASSERT_TRUE(eventually(
        [&] {
          const auto log = readLog(install.log());
          const auto found = log.find("cwd");  // written after argv: the record is whole
          if (found != log.end()) shell = log.at("pid");
          return !shell.empty();
        },
        kGuardMs, 10));
    // Both records are read while the processes are still running; after a kill there might be
    // nothing left to compare.
    const auto launcherStat = procStat(std::to_string(launcher.pid()));
    const auto shellStat = procStat(shell);
    ASSERT_TRUE(launcherStat && shellStat);
    EXPECT_EQ(shellStat->group, launcherStat->group);
    EXPECT_FALSE(launcher.waitForExit(100));  // it waits for the shell

    if (killLauncher) {
      launcher.kill();
      // A killed launcher has no chance to clean up, so the shell's end depends on the
      // killWithParent option it was started with.
      EXPECT_TRUE(eventually([&] { return gone(shell); }, kGuardMs, 10))
          << "the shell outlived its launcher";
    } else {
      // The signal goes to the shell's id alone, not to the shared group, so the launcher survives
      // to report the end.
      ASSERT_TRUE(platform::signalProcess(std::stoi(shell), platform::Process::Signal::kill));
      // SIGKILL is signal 9, so the expected code is 137.
      EXPECT_EQ(launcher.waitForExit(kGuardMs), 128 + 9);
    }
  }
}

}  // namespace
}  // namespace kestova::component_worker
