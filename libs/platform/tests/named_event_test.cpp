#include "kestova/platform/named_event.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <csignal>
#include <deque>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../src/named_event_testing.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "support/platform_test_support.hpp"

namespace kp = kestova::platform;
namespace kt = kestova::platform::test;

namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::uint32_t kMagic = 0x5456454B;

// Removes what a test planted at event names (stale or foreign objects, links, folders).
struct PlantedPaths {
  std::vector<std::string> paths;
  ~PlantedPaths() {
    for (const auto& path : paths) {
      if (::unlink(path.c_str()) != 0) {
        ::rmdir(path.c_str());
      }
    }
  }
  std::string add(std::string path) {
    paths.push_back(path);
    return path;
  }
};

void writeFile(const std::string& path, const Bytes& bytes) {
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A live process that is not this one: the one that started the tests.
std::uint32_t liveOtherPid() { return static_cast<std::uint32_t>(::getppid()); }

bool readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, 0) == 1;
}

// Runs every wait test both ways several named events can be joined: with futex_waitv and with
// the helper per event that kernels before 5.16 need.
class WaitModeTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { kp::detail::disableFutexWaitvForTesting(GetParam()); }
  void TearDown() override { kp::detail::disableFutexWaitvForTesting(false); }
};

std::string modeName(const testing::TestParamInfo<bool>& info) {
  return info.param ? "HelperPerEvent" : "FutexWaitv";
}

// A set of waitable objects of chosen kinds, each of which the test can signal and look at
// without consuming it.
enum class Kind { namedAuto, namedManual, localAuto, localManual, descriptor };

class MixedSet {
 public:
  explicit MixedSet(const std::vector<Kind>& kinds) : kinds_(kinds) {
    for (const Kind kind : kinds) {
      switch (kind) {
        case Kind::namedAuto:
        case Kind::namedManual: {
          names_.push_back(kt::uniqueEventName("mixed"));
          auto event = kp::NamedEvent::create(
              names_.back(), kind == Kind::namedManual ? kp::EventReset::manual : kp::EventReset::automatic,
              false, nullptr);
          named_.push_back(std::move(*event));
          objects_.emplace_back(named_.back());
          break;
        }
        case Kind::localAuto:
        case Kind::localManual: {
          names_.emplace_back();
          auto event = kp::LocalEvent::create(
              kind == Kind::localManual ? kp::EventReset::manual : kp::EventReset::automatic, false, nullptr);
          local_.push_back(std::move(*event));
          objects_.emplace_back(local_.back());
          break;
        }
        case Kind::descriptor: {
          names_.emplace_back();
          int ends[2];
          EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
          pipes_.push_back({ends[0], ends[1]});
          objects_.push_back(kp::WaitObject::descriptor(ends[0]));
          break;
        }
      }
      slot_.push_back(kind == Kind::namedAuto || kind == Kind::namedManual ? named_.size() - 1
                      : kind == Kind::descriptor                          ? pipes_.size() - 1
                                                                          : local_.size() - 1);
    }
  }
  ~MixedSet() {
    for (const auto& [readEnd, writeEnd] : pipes_) {
      ::close(readEnd);
      ::close(writeEnd);
    }
  }

  std::vector<kp::WaitObject>& objects() { return objects_; }
  std::size_t size() const { return kinds_.size(); }
  bool isAuto(std::size_t i) const { return kinds_[i] == Kind::namedAuto || kinds_[i] == Kind::localAuto; }

  void signal(std::size_t i) {
    switch (kinds_[i]) {
      case Kind::namedAuto:
      case Kind::namedManual:
        EXPECT_TRUE(named_[slot_[i]].set());
        break;
      case Kind::localAuto:
      case Kind::localManual:
        EXPECT_TRUE(local_[slot_[i]].set());
        break;
      case Kind::descriptor:
        EXPECT_EQ(::write(pipes_[slot_[i]].second, "x", 1), 1);
        break;
    }
  }

  // Signalled right now? Never consumes.
  bool peek(std::size_t i) {
    switch (kinds_[i]) {
      case Kind::namedAuto:
      case Kind::namedManual:
        return kt::u32At(kt::readBytes(kt::objectPath(names_[i])), 12) != 0;
      case Kind::localAuto:
      case Kind::localManual:
        return readable(local_[slot_[i]].handle());
      case Kind::descriptor:
        return readable(pipes_[slot_[i]].first);
    }
    return false;
  }

  void clear() {
    for (auto& event : named_) {
      event.reset();
    }
    for (auto& event : local_) {
      event.reset();
    }
    for (const auto& ends : pipes_) {
      char buffer[64];
      while (::read(ends.first, buffer, sizeof buffer) > 0) {
      }
    }
  }

 private:
  std::vector<Kind> kinds_;
  std::vector<std::string> names_;
  std::deque<kp::NamedEvent> named_;  // deques keep the addresses the wait objects refer to
  std::deque<kp::LocalEvent> local_;
  std::vector<std::pair<int, int>> pipes_;
  std::vector<std::size_t> slot_;
  std::vector<kp::WaitObject> objects_;
};

// The sets whose waits take different roads: one futex word, several words, words and
// descriptors joined by helpers, descriptors alone.
const std::vector<std::vector<Kind>> kCompositions = {
    {Kind::namedAuto},
    {Kind::namedManual, Kind::namedAuto, Kind::namedManual},
    {Kind::namedAuto, Kind::localAuto, Kind::namedManual, Kind::localManual, Kind::descriptor},
    {Kind::localManual, Kind::descriptor, Kind::localAuto},
};

}  // namespace

// ---- The shared object ------------------------------------------------------------------------

TEST(NamedEventObject, CreatorWritesTheSharedLayoutAndRemovesTheNameOnClose) {
  EXPECT_EQ(kp::NamedEvent::objectName("Local\\talovin2-addon-input-stop-1234-1"),
            "/kestova-evt-Local_talovin2-addon-input-stop-1234-1");
  EXPECT_EQ(kp::NamedEvent::objectName("Local\\a/b\\c"), "/kestova-evt-Local_a_b_c");

  struct Row { kp::EventReset reset; bool initial; std::uint32_t manualField; std::uint32_t signalledField; };
  const Row rows[] = {{kp::EventReset::manual, true, 1, 1}, {kp::EventReset::automatic, false, 0, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.manualField);
    const std::string name = kt::uniqueEventName("layout\\a/b");
    const std::string path = kt::objectPath(name);
    {
      std::uint32_t code = 99;
      auto event = kp::NamedEvent::create(name, row.reset, row.initial, &code);
      ASSERT_TRUE(event);
      EXPECT_EQ(code, 0u);
      EXPECT_TRUE(event->isCreator());
      EXPECT_FALSE(event->openedExisting());
      EXPECT_EQ(event->resetMode(), row.reset);

      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      Bytes bytes = kt::readBytes(path);
      ASSERT_EQ(bytes.size(), 32u);
      EXPECT_EQ(kt::u32At(bytes, 0), kMagic);
      EXPECT_EQ(kt::u32At(bytes, 4), 1u);
      EXPECT_EQ(kt::u32At(bytes, 8), row.manualField);
      EXPECT_EQ(kt::u32At(bytes, 12), row.signalledField);
      EXPECT_EQ(kt::u64At(bytes, 16), 0u);
      EXPECT_EQ(kt::u32At(bytes, 24), static_cast<std::uint32_t>(::getpid()));
      EXPECT_EQ(kt::u32At(bytes, 28), 0u);

      // Every set stores 1 and counts, also on a signalled event; reset stores 0 only.
      EXPECT_TRUE(event->set());
      EXPECT_TRUE(event->set());
      bytes = kt::readBytes(path);
      EXPECT_EQ(kt::u32At(bytes, 12), 1u);
      EXPECT_EQ(kt::u64At(bytes, 16), 2u);
      EXPECT_EQ(event->setCount(), 2u);
      EXPECT_TRUE(event->reset());
      bytes = kt::readBytes(path);
      EXPECT_EQ(kt::u32At(bytes, 12), 0u);
      EXPECT_EQ(kt::u64At(bytes, 16), 2u);

      // A moved event is the same object; the moved-from one is invalid and unlinks nothing.
      kp::NamedEvent moved = std::move(*event);
      EXPECT_FALSE(event->valid());
      EXPECT_FALSE(event->set());
      EXPECT_TRUE(pathExists(path));
      EXPECT_TRUE(moved.isCreator());
    }
    EXPECT_FALSE(pathExists(path)) << "the creator left its name behind";
  }
}

TEST(NamedEventObject, NamesThatCannotBeEventsAreRefused) {
  const std::string rows[] = {"", std::string("Local\\a\0b", 9), "Local\\" + std::string(300, 'n')};
  for (const auto& name : rows) {
    SCOPED_TRACE(name.size());
    std::uint32_t code = 0;
    EXPECT_FALSE(kp::NamedEvent::create(name, kp::EventReset::manual, false, &code));
    EXPECT_EQ(code, 87u);
    code = 0;
    EXPECT_FALSE(kp::NamedEvent::open(name, &code));
    EXPECT_EQ(code, 87u);
  }
  std::uint32_t code = 0;
  EXPECT_FALSE(kp::NamedEvent::open(kt::uniqueEventName("missing"), &code));
  EXPECT_EQ(code, 2u);
}

TEST(NamedEventObject, ForeignObjectsAtTheNameAreRefusedAndLeftAlone) {
  PlantedPaths planted;
  const Bytes valid = kt::eventBytes(kMagic, 1, 1, 0, 0, liveOtherPid());
  // A valid object elsewhere, for the symbolic link to point at.
  const std::string target = planted.add("/dev/shm/kestova-test-target-" + std::to_string(::getpid()));
  writeFile(target, valid);

  struct Row {
    const char* label;
    std::function<void(const std::string&)> plant;
    std::uint32_t code;
  };
  const Row rows[] = {
      {"empty file", [](const std::string& p) { writeFile(p, {}); }, 6},
      {"31 bytes", [&](const std::string& p) { writeFile(p, Bytes(valid.begin(), valid.end() - 1)); }, 6},
      {"64 bytes", [&](const std::string& p) { Bytes b = valid; b.resize(64); writeFile(p, b); }, 6},
      {"wrong magic", [](const std::string& p) { writeFile(p, kt::eventBytes(kMagic + 1, 1, 1, 0, 0, liveOtherPid())); }, 6},
      {"version 2", [](const std::string& p) { writeFile(p, kt::eventBytes(kMagic, 2, 1, 0, 0, liveOtherPid())); }, 6},
      {"reset flag 2", [](const std::string& p) { writeFile(p, kt::eventBytes(kMagic, 1, 2, 0, 0, liveOtherPid())); }, 6},
      {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, 6},
      {"symbolic link", [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); }, 6},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const std::string name = kt::uniqueEventName("foreign");
    const std::string path = planted.add(kt::objectPath(name));
    row.plant(path);
    const Bytes before = kt::readBytes(path);

    std::uint32_t code = 0;
    EXPECT_FALSE(kp::NamedEvent::open(name, &code));
    EXPECT_EQ(code, row.code);
    code = 0;
    EXPECT_FALSE(kp::NamedEvent::create(name, kp::EventReset::manual, true, &code));
    EXPECT_EQ(code, row.code);
    EXPECT_TRUE(pathExists(path)) << "a foreign object was removed";
    EXPECT_EQ(kt::readBytes(path), before) << "a foreign object was changed";
  }

  if (::geteuid() == 0) {
    // Another user's object, even a well-formed one, is not used.
    const std::string name = kt::uniqueEventName("other-owner");
    const std::string path = planted.add(kt::objectPath(name));
    writeFile(path, valid);
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    std::uint32_t code = 0;
    EXPECT_FALSE(kp::NamedEvent::open(name, &code));
    EXPECT_EQ(code, 5u);
    EXPECT_FALSE(kp::NamedEvent::create(name, kp::EventReset::manual, false, &code));
    EXPECT_EQ(code, 5u);
  }
}

TEST(NamedEventObject, AStaleObjectOpensAsMissingAndIsReplacedByCreate) {
  struct Row {
    const char* label;
    std::function<void(const std::string& name)> leave;  // leaves a signalled manual-reset object
  };
  const Row rows[] = {
      {"creator died",
       [](const std::string& name) {
         auto peer = kt::startPeer({"create-and-die", name, "manual", "1"});
         ASSERT_TRUE(peer);
         ASSERT_EQ(peer->waitForExit(kt::kGuardMs), 128 + SIGKILL);
       }},
      // An earlier process that had this process's id.
      {"own id, not created here",
       [](const std::string& name) {
         writeFile(kt::objectPath(name), kt::eventBytes(kMagic, 1, 1, 1, 5, static_cast<std::uint32_t>(::getpid())));
       }},
      {"no creator id",
       [](const std::string& name) { writeFile(kt::objectPath(name), kt::eventBytes(kMagic, 1, 1, 1, 5, 0)); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    PlantedPaths planted;
    // Any other program's first event sweeps objects of dead creators, so one left by a dead
    // process can be gone before it is looked at when tests run side by side: leave it again.
    std::string name;
    std::string path;
    for (int attempt = 0; attempt < 10 && (path.empty() || !pathExists(path)); ++attempt) {
      name = kt::uniqueEventName("stale");
      path = planted.add(kt::objectPath(name));
      row.leave(name);
    }
    ASSERT_TRUE(pathExists(path));

    std::uint32_t code = 0;
    EXPECT_FALSE(kp::NamedEvent::open(name, &code));
    EXPECT_EQ(code, 2u);

    auto event = kp::NamedEvent::create(name, kp::EventReset::automatic, false, &code);
    ASSERT_TRUE(event);
    EXPECT_TRUE(event->isCreator());
    EXPECT_FALSE(event->openedExisting());
    EXPECT_FALSE(event->test()) << "the stale object's state survived";
    const Bytes bytes = kt::readBytes(path);
    EXPECT_EQ(kt::u32At(bytes, 8), 0u);
    EXPECT_EQ(kt::u64At(bytes, 16), 0u);
    EXPECT_EQ(kt::u32At(bytes, 24), static_cast<std::uint32_t>(::getpid()));
    auto opened = kp::NamedEvent::open(name, &code);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(event->set());
    EXPECT_TRUE(opened->test());
  }
}

TEST(NamedEventObject, CreatorsRacingOverAStaleObjectEndWithOneEvent) {
  // Every creator that finds the stale object removes it under its lock and only while the name
  // still refers to it, so no creator removes the fresh object another one has just published.
  PlantedPaths planted;
  const std::string name = kt::uniqueEventName("race");
  writeFile(planted.add(kt::objectPath(name)), kt::eventBytes(kMagic, 1, 1, 1, 0, 0));
  constexpr int kCreators = 8;
  std::deque<std::optional<kp::NamedEvent>> events(kCreators);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCreators; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kCreators) {
      }
      events[static_cast<std::size_t>(i)] = kp::NamedEvent::create(name, kp::EventReset::manual, false, nullptr);
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  int creators = 0;
  for (auto& event : events) {
    ASSERT_TRUE(event.has_value());
    creators += event->isCreator() ? 1 : 0;
    EXPECT_NE(event->isCreator(), event->openedExisting());
  }
  EXPECT_EQ(creators, 1);
  // They all share the one object that holds the name.
  events.front()->set();
  for (auto& event : events) {
    EXPECT_TRUE(event->test());
  }
  auto opened = kp::NamedEvent::open(name, nullptr);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->test());
}

// Writes `pid` as the creator of the object at `path`, in place: its birth time stays.
void writeCreatorPid(const std::string& path, std::uint32_t pid) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  unsigned char bytes[4];
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<unsigned char>(pid >> (8 * i));
  }
  EXPECT_EQ(::pwrite(fd, bytes, sizeof bytes, 24), static_cast<ssize_t>(sizeof bytes));
  ::close(fd);
}

// Whether process `pid` maps the file at `path` (its device and inode in /proc/PID/maps).
bool processMaps(pid_t pid, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return false;
  }
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device;
    std::uint64_t inode = 0;
    if (fields >> range >> perms >> offset >> device >> inode && inode == st.st_ino) {
      return true;
    }
  }
  return false;
}

TEST(NamedEventObject, TheFirstCreateOfAProgramRemovesOnlyWhatDeadCreatorsLeft) {
  // Each row leaves an object at a name of its own; then a fresh program creates its first event,
  // and each object is gone or left whole as its row says.
  struct statx probe {};
  const bool birthKnown = ::statx(AT_FDCWD, "/dev/shm", 0, STATX_BTIME, &probe) == 0 &&
                          (probe.stx_mask & STATX_BTIME) != 0;
  if (!birthKnown) {
    GTEST_SKIP() << "/dev/shm keeps no birth times here, so a reused id cannot be told";
  }
  // This process's own first create (and its sweep) comes before anything is planted.
  const std::string ownName = kt::uniqueEventName("sweep-own");
  auto own = kp::NamedEvent::create(ownName, kp::EventReset::manual, false, nullptr);
  ASSERT_TRUE(own);
  PlantedPaths planted;
  struct Row {
    std::string label;
    std::string path;
    bool removed;
  };
  std::vector<Row> rows;
  const auto plant = [&](const std::string& label, const Bytes& bytes, bool removed) {
    const std::string path = planted.add(kt::objectPath(kt::uniqueEventName("sweep")));
    writeFile(path, bytes);
    rows.push_back({label, path, removed});
    return path;
  };

  // A creator killed before it could close its event.
  const std::string killedName = kt::uniqueEventName("sweep-killed");
  auto killer = kt::startPeer({"create-and-die", killedName, "manual", "1"});
  ASSERT_TRUE(killer);
  ASSERT_EQ(killer->waitForExit(kt::kGuardMs), 128 + SIGKILL);
  const auto deadPid = static_cast<std::uint32_t>(killer->pid());
  // (Another program's first event, in a test running beside this one, may sweep it first.)
  rows.push_back({"creator killed", planted.add(kt::objectPath(killedName)), true});
  plant("another object of the dead creator", kt::eventBytes(kMagic, 1, 0, 0, 3, deadPid), true);

  // Creators that live: this process, and one that started long before its object.
  rows.push_back({"creator is this process", kt::objectPath(ownName), false});
  plant("creator started before it", kt::eventBytes(kMagic, 1, 1, 1, 7, liveOtherPid()), false);

  // What proves nothing, or is not an event of this layout.
  plant("no creator id (a tool may be writing it)", kt::eventBytes(kMagic, 1, 1, 0, 0, 0), false);
  plant("wrong magic", kt::eventBytes(kMagic + 1, 1, 1, 0, 0, deadPid), false);
  plant("wrong version", kt::eventBytes(kMagic, 2, 1, 0, 0, deadPid), false);
  plant("not yet its full size", Bytes(16, 0), false);
  plant("empty", {}, false);

  // Ids taken by processes that started after the object was born: a newcomer that does not map
  // the object is not its creator; one that maps it may be (the wall clock may have been
  // stepped), so its object stays.
  const std::string reused =
      plant("id reused by a newcomer", kt::eventBytes(kMagic, 1, 1, 0, 0, 0), true);
  const std::string mappedName = kt::uniqueEventName("sweep-mapped");
  const std::string mapped = planted.add(kt::objectPath(mappedName));
  writeFile(mapped, kt::eventBytes(kMagic, 1, 1, 0, 0, liveOtherPid()));
  rows.push_back({"id holder started later but maps the object", mapped, false});
  // The newcomers must start clearly after those births (the sweep allows the clocks a second).
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto newcomer = kt::startPeer({"wait", std::to_string(kt::kGuardMs), ownName});
  auto holder = kt::startPeer({"wait", std::to_string(kt::kGuardMs), mappedName});
  ASSERT_TRUE(newcomer && holder);
  ASSERT_TRUE(kt::eventually([&] { return processMaps(holder->pid(), mapped); }));
  writeCreatorPid(reused, static_cast<std::uint32_t>(newcomer->pid()));
  writeCreatorPid(mapped, static_cast<std::uint32_t>(holder->pid()));

  // A fresh program's first create.
  auto program =
      kt::startPeer({"create-and-wait", kt::uniqueEventName("sweep-first"), "manual", "0"});
  ASSERT_TRUE(program);
  EXPECT_EQ(program->waitForExit(kt::kGuardMs), 100);  // created, then its wait of 0 ms timed out

  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(pathExists(row.path), !row.removed);
  }
  // What was kept still works as an event.
  EXPECT_TRUE(own->set());
  EXPECT_EQ(newcomer->waitForExit(kt::kGuardMs), 0);
  auto opened = kp::NamedEvent::open(mappedName, nullptr);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->set());
  EXPECT_EQ(holder->waitForExit(kt::kGuardMs), 0);
}

TEST(NamedEventObject, CreatingALiveEventOpensItAndKeepsItsState) {
  const std::string name = kt::uniqueEventName("live");
  auto first = kp::NamedEvent::create(name, kp::EventReset::manual, false, nullptr);
  ASSERT_TRUE(first);
  std::uint32_t code = 0;
  auto second = kp::NamedEvent::create(name, kp::EventReset::manual, true, &code);
  ASSERT_TRUE(second);
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(second->openedExisting());
  EXPECT_FALSE(second->isCreator());
  EXPECT_FALSE(second->test()) << "the initial state of a second create replaced the live one";
  first->set();
  EXPECT_TRUE(second->test());
  // An object of the other reset mode cannot serve as the event asked for.
  EXPECT_FALSE(kp::NamedEvent::create(name, kp::EventReset::automatic, false, &code));
  EXPECT_EQ(code, 183u);
  // Only the creator removes the name.
  second.reset();
  EXPECT_TRUE(kp::NamedEvent::open(name, nullptr));
}

// ---- Across processes -------------------------------------------------------------------------

TEST(NamedEventAcrossProcesses, SetAndWaitMeetInBothDirections) {
  const std::string name = kt::uniqueEventName("both-ways");
  auto event = kp::NamedEvent::create(name, kp::EventReset::automatic, false, nullptr);
  ASSERT_TRUE(event);

  auto waiter = kt::startPeer({"wait", std::to_string(kt::kGuardMs), name});
  ASSERT_TRUE(waiter);
  event->set();
  EXPECT_EQ(waiter->waitForExit(kt::kGuardMs + 5000), 0);
  EXPECT_FALSE(event->test()) << "the peer's wait did not consume the auto-reset event";

  auto setter = kt::startPeer({"set", name});
  ASSERT_TRUE(setter);
  EXPECT_TRUE(event->wait(kt::kGuardMs).signalled());
  EXPECT_EQ(setter->waitForExit(kt::kGuardMs), 0);
  EXPECT_EQ(event->setCount(), 2u);

  auto missing = kt::startPeer({"set", kt::uniqueEventName("nobody")});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->waitForExit(kt::kGuardMs), 101);
}

TEST(NamedEventAcrossProcesses, TheCreatorsCloseRemovesTheNameButNotTheObject) {
  const std::string name = kt::uniqueEventName("creator-closes");
  auto peer = kt::startPeer({"create-and-wait", name, "manual", std::to_string(kt::kGuardMs)});
  ASSERT_TRUE(peer);
  ASSERT_TRUE(kt::eventually([&] { return kp::NamedEvent::open(name, nullptr).has_value(); }));

  std::uint32_t code = 0;
  auto event = kp::NamedEvent::create(name, kp::EventReset::manual, false, &code);
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->openedExisting()) << "a live creator's object was replaced";
  EXPECT_FALSE(kp::NamedEvent::create(name, kp::EventReset::automatic, false, &code));
  EXPECT_EQ(code, 183u);

  event->set();
  EXPECT_EQ(peer->waitForExit(kt::kGuardMs), 0);
  EXPECT_FALSE(kp::NamedEvent::open(name, &code));
  EXPECT_EQ(code, 2u);
  EXPECT_FALSE(pathExists(kt::objectPath(name)));
  // The mapping outlives the name.
  EXPECT_TRUE(event->test());
  EXPECT_TRUE(event->reset());
  EXPECT_FALSE(event->test());
  EXPECT_TRUE(event->set());
  EXPECT_EQ(event->setCount(), 2u);
}

TEST(NamedEventAcrossProcesses, OneSetOfAnAutoResetEventReleasesOneOfTwoWaiters) {
  const std::string autoName = kt::uniqueEventName("auto");
  const std::string releaseName = kt::uniqueEventName("release");
  auto autoEvent = kp::NamedEvent::create(autoName, kp::EventReset::automatic, false, nullptr);
  auto release = kp::NamedEvent::create(releaseName, kp::EventReset::manual, false, nullptr);
  ASSERT_TRUE(autoEvent && release);
  const std::string timeout = std::to_string(kt::kGuardMs);
  auto first = kt::startPeer({"wait", timeout, autoName, releaseName});
  auto second = kt::startPeer({"wait", timeout, autoName, releaseName});
  ASSERT_TRUE(first && second);

  autoEvent->set();
  ASSERT_TRUE(kp::Process::waitForAny({&*first, &*second}, kt::kGuardMs));
  // Whoever did not get the auto-reset event is still waiting, and leaves through the other one.
  release->set();
  std::vector<int> codes = {*first->waitForExit(kt::kGuardMs), *second->waitForExit(kt::kGuardMs)};
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{0, 1}));
  EXPECT_FALSE(autoEvent->test());
}

// ---- LocalEvent -------------------------------------------------------------------------------

TEST(LocalEvent, StateFollowsTheResetMode) {
  struct Row { kp::EventReset reset; bool secondTest; };
  const Row rows[] = {{kp::EventReset::manual, true}, {kp::EventReset::automatic, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.secondTest);
    std::uint32_t code = 99;
    auto event = kp::LocalEvent::create(row.reset, false, &code);
    ASSERT_TRUE(event);
    EXPECT_EQ(code, 0u);
    EXPECT_FALSE(event->test());
    EXPECT_FALSE(readable(event->handle()));
    // Two sets before a test count once, as on an event (not a semaphore).
    event->set();
    event->set();
    EXPECT_TRUE(readable(event->handle())) << "the descriptor must show a signalled event";
    EXPECT_TRUE(event->test());
    EXPECT_EQ(event->test(), row.secondTest);
    event->set();
    event->reset();
    EXPECT_FALSE(event->test());
    EXPECT_TRUE(event->wait(0).timedOut());

    auto initially = kp::LocalEvent::create(row.reset, true, nullptr);
    ASSERT_TRUE(initially);
    EXPECT_TRUE(initially->wait(0).signalled());
    kp::LocalEvent moved = std::move(*initially);
    EXPECT_FALSE(initially->valid());
    EXPECT_FALSE(initially->set());
    EXPECT_EQ(moved.test(), row.secondTest);
  }
}

// ---- waitAny ----------------------------------------------------------------------------------

TEST_P(WaitModeTest, LowestSignalledIndexWinsAndOnlyItIsConsumed) {
  MixedSet set({Kind::namedAuto, Kind::localAuto, Kind::namedManual, Kind::localManual, Kind::descriptor});
  // Bit i: object i is signalled before the wait.
  const unsigned rows[] = {0b11111, 0b11110, 0b11100, 0b11000, 0b10000, 0b00110, 0b10101, 0b01010};
  for (const unsigned mask : rows) {
    for (const std::int64_t timeout : {std::int64_t{0}, kt::kGuardMs}) {
      SCOPED_TRACE(testing::Message() << "mask " << mask << " timeout " << timeout);
      set.clear();
      for (std::size_t i = 0; i < set.size(); ++i) {
        if ((mask >> i) & 1u) {
          set.signal(i);
        }
      }
      const std::size_t expected = static_cast<std::size_t>(std::countr_zero(mask));
      const kp::EventWaitResult result = kp::waitAny(set.objects(), timeout);
      ASSERT_TRUE(result.signalled());
      EXPECT_EQ(result.index, expected);
      for (std::size_t i = 0; i < set.size(); ++i) {
        const bool consumed = i == expected && set.isAuto(i);
        EXPECT_EQ(set.peek(i), ((mask >> i) & 1u) != 0 && !consumed) << "object " << i;
      }
    }
  }
}

TEST_P(WaitModeTest, ASetDuringTheWaitEndsItWithThatIndex) {
  for (const auto& kinds : kCompositions) {
    for (std::size_t target = 0; target < kinds.size(); ++target) {
      SCOPED_TRACE(testing::Message() << kinds.size() << " objects, signal " << target);
      MixedSet set(kinds);
      std::atomic<pid_t> tid{0};
      kp::EventWaitResult result;
      std::thread waiter([&] {
        tid = ::gettid();
        result = kp::waitAny(set.objects(), -1);
      });
      // Signal once the waiter sleeps in its wait, so the wake-up road is the one tested.
      EXPECT_TRUE(kt::eventually([&] { return tid.load() != 0 && kt::threadState(tid) == 'S'; }));
      set.signal(target);
      waiter.join();
      ASSERT_TRUE(result.signalled());
      EXPECT_EQ(result.index, target);
      EXPECT_EQ(set.peek(target), !set.isAuto(target));
    }
  }
}

TEST_P(WaitModeTest, AnUnsignalledSetTimesOutNoEarlierThanAsked) {
  for (const auto& kinds : kCompositions) {
    SCOPED_TRACE(kinds.size());
    MixedSet set(kinds);
    EXPECT_TRUE(kp::waitAny(set.objects(), 0).timedOut());
    const std::int64_t start = kp::nowNs();
    EXPECT_TRUE(kp::waitAny(set.objects(), 60).timedOut());
    EXPECT_GE(kp::nowNs() - start, 60'000'000);
  }
}

TEST_P(WaitModeTest, OneSetOfAnAutoResetEventReleasesOneOfTwoThreads) {
  // The second object lets the thread that did not get the event leave.
  const std::vector<std::vector<Kind>> rows = {{Kind::namedAuto, Kind::namedManual},
                                               {Kind::namedAuto, Kind::localManual},
                                               {Kind::localAuto, Kind::localManual}};
  for (const auto& kinds : rows) {
    SCOPED_TRACE(static_cast<int>(kinds.back()));
    MixedSet set(kinds);
    std::atomic<pid_t> tids[2] = {0, 0};
    std::atomic<int> finished{0};
    kp::EventWaitResult results[2];
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i) {
      waiters.emplace_back([&, i] {
        tids[i] = ::gettid();
        results[i] = kp::waitAny(set.objects(), -1);
        ++finished;
      });
    }
    EXPECT_TRUE(kt::eventually([&] {
      return tids[0] != 0 && tids[1] != 0 && kt::threadState(tids[0]) == 'S' && kt::threadState(tids[1]) == 'S';
    }));
    set.signal(0);
    EXPECT_TRUE(kt::eventually([&] { return finished.load() >= 1; }));
    // Whoever did not get the auto-reset event is still waiting, and leaves through the other one.
    set.signal(1);
    for (auto& waiter : waiters) {
      waiter.join();
    }
    ASSERT_TRUE(results[0].signalled() && results[1].signalled());
    EXPECT_EQ(std::min(results[0].index, results[1].index), 0u);
    EXPECT_EQ(std::max(results[0].index, results[1].index), 1u);
  }
}

TEST_P(WaitModeTest, ALocalEventCancelsAWaitOnANamedEventAndADescriptor) {
  // The shape of a stop watcher or a pipe thread: the named stop event, a socket, and a private
  // event that the owner sets to end the wait.
  MixedSet set({Kind::namedManual, Kind::descriptor, Kind::localManual});
  kp::EventWaitResult result;
  std::thread watcher([&] { result = kp::waitAny(set.objects(), -1); });
  set.signal(2);
  watcher.join();
  ASSERT_TRUE(result.signalled());
  EXPECT_EQ(result.index, 2u);
  EXPECT_FALSE(set.peek(0));
}

INSTANTIATE_TEST_SUITE_P(BothWays, WaitModeTest, testing::Bool(), modeName);

TEST(WaitAny, RefusesSetsItCannotWaitOn) {
  auto event = kp::NamedEvent::create(kt::uniqueEventName("bad-sets"), kp::EventReset::manual, true, nullptr);
  ASSERT_TRUE(event);
  kp::NamedEvent movedFrom;
  kp::LocalEvent invalidLocal;
  std::vector<kp::WaitObject> tooMany(kp::kMaxWaitObjects + 1, kp::WaitObject(*event));

  struct Row { const char* label; std::vector<kp::WaitObject> objects; std::uint32_t code; };
  const Row rows[] = {
      {"empty", {}, 87},
      {"more than 64", tooMany, 87},
      {"moved-from named event", {*event, movedFrom}, 6},
      {"invalid local event", {invalidLocal, *event}, 6},
      {"negative descriptor", {kp::WaitObject::descriptor(-1), *event}, 6},
      // A number no descriptor has: poll reports it invalid.
      {"closed descriptor", {kp::WaitObject::descriptor(1 << 20), *event}, 6},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const kp::EventWaitResult result = kp::waitAny(row.objects, 0);
    EXPECT_EQ(result.status, kp::EventWaitResult::Status::failed);
    EXPECT_EQ(result.error, row.code);
  }
  std::vector<kp::WaitObject> sixtyFour(kp::kMaxWaitObjects, kp::WaitObject(*event));
  EXPECT_TRUE(kp::waitAny(sixtyFour, 0).signalled());
}
