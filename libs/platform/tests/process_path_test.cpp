// Finding a program on PATH before a fork, and children forked on the calling thread.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kestova/platform/process.hpp"
#include "support/platform_test_support.hpp"

namespace kp = kestova::platform;
namespace fs = std::filesystem;
using kp::test::eventually;
using kp::test::kGuardMs;

namespace {

struct Folder {
  fs::path path;
  Folder() {
    static int counter = 0;
    path = fs::temp_directory_path() /
           ("kestova-path-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::create_directories(path);
  }
  ~Folder() { fs::remove_all(path); }
  // A file `name` in sub-folder `sub` with the given mode.
  fs::path file(const std::string& sub, const std::string& name, mode_t mode) const {
    fs::create_directories(path / sub);
    const fs::path file = path / sub / name;
    std::ofstream(file) << "#!/bin/sh\nexit 0\n";
    ::chmod(file.c_str(), mode);
    return file;
  }
};

TEST(FindExecutableOnPath, TakesTheFirstRunnableRegularFileInPathOrder) {
  Folder f;
  const fs::path aNotRunnable = f.file("a", "tool", 0644);
  fs::create_directories(f.path / "b" / "tool");  // a folder of that name is no program
  const fs::path c = f.file("c", "tool", 0755);
  const fs::path d = f.file("d", "tool", 0755);
  const fs::path onlyText = f.file("e", "text-only", 0644);
  const std::string a = (f.path / "a").string();
  const std::string b = (f.path / "b").string();
  const std::string cs = (f.path / "c").string();
  const std::string ds = (f.path / "d").string();
  const std::string e = (f.path / "e").string();

  struct Case {
    std::string name;
    std::optional<std::string> searchPath;
    std::optional<std::string> found;
    std::uint32_t error;
  };
  const Case cases[] = {
      {"tool", a + ":" + b + ":" + cs + ":" + ds, c.string(), 0},
      {"tool", ds + ":" + cs, d.string(), 0},
      {"tool", "/nonexistent-folder:" + ds, d.string(), 0},
      {"tool", a + ":" + b, std::nullopt, 5},  // a match that may not be run
      {"text-only", e, std::nullopt, 5},
      {"tool", "/nonexistent-folder", std::nullopt, 2},
      {"tool", std::string(), std::nullopt, 2},  // an empty PATH: the current folder only
      {"", cs, std::nullopt, 2},
      // A name with a slash is a path; PATH plays no part.
      {c.string(), "/nonexistent-folder", c.string(), 0},
      {aNotRunnable.string(), cs, std::nullopt, 5},
      {(f.path / "missing").string(), cs, std::nullopt, 2},
      // PATH unset: the system's default search path.
      {"sh", std::nullopt, std::string(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.searchPath.value_or("(unset)"));
    std::uint32_t error = 99;
    const auto found = kp::findExecutableOnPath(c.name, c.searchPath, &error);
    EXPECT_EQ(error, c.error);
    if (c.found && c.found->empty()) {
      ASSERT_TRUE(found);
      EXPECT_EQ(fs::path(*found).filename(), "sh");
    } else {
      EXPECT_EQ(found, c.found);
    }
  }
}

TEST(FindExecutableOnPath, AnEmptyEntryIsTheCurrentFolder) {
  Folder f;
  f.file("here", "local-tool", 0755);
  const fs::path previous = fs::current_path();
  fs::current_path(f.path / "here");
  const auto found = kp::findExecutableOnPath("local-tool", std::string("/nonexistent:"));
  fs::current_path(previous);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "./local-tool");
}

kp::ProcessOptions sleeper() {
  kp::ProcessOptions options;
  options.executable = "/bin/sh";
  options.arguments = {"-c", "exec sleep 60"};
  options.killWithParent = true;
  options.forkOnCallingThread = true;
  return options;
}

// Forked on the calling thread, the child's parent-death signal follows that thread: it stays
// alive while the thread lives, in this process's group, and ends with the thread.
TEST(Process, AChildForkedOnTheCallingThreadDiesWithThatThread) {
  std::optional<kp::Process> child;
  std::thread starter([&] { child = kp::Process::start(sleeper(), nullptr, nullptr); });
  starter.join();
  ASSERT_TRUE(child);
  EXPECT_EQ(child->waitForExit(kGuardMs), 128 + SIGKILL);
}

TEST(Process, AChildForkedOnTheCallingThreadStaysInTheCallersGroup) {
  auto child = kp::Process::start(sleeper(), nullptr, nullptr);
  ASSERT_TRUE(child);
  EXPECT_EQ(::getpgid(child->pid()), ::getpgrp());
  EXPECT_FALSE(child->waitForExit(200));  // the main thread lives on, and so does the child
  child->terminate(125);
  EXPECT_EQ(child->waitForExit(kGuardMs), 125);
}

}  // namespace
