#include "kestova/platform/named_event.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "kestova/platform/errors.hpp"
#include "kestova/platform/process.hpp"
#include "named_event_testing.hpp"
#include "wait_support.hpp"

namespace kestova::platform {

namespace {

// ---- The shared object ------------------------------------------------------------------------

struct SharedEvent {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t manualReset;
  std::uint32_t signalled;
  std::uint64_t setCount;
  std::uint32_t creatorPid;
  std::uint32_t reserved;
};
static_assert(sizeof(SharedEvent) == 32);
static_assert(offsetof(SharedEvent, manualReset) == 8 && offsetof(SharedEvent, signalled) == 12 &&
              offsetof(SharedEvent, setCount) == 16 && offsetof(SharedEvent, creatorPid) == 24);
static_assert(std::endian::native == std::endian::little,
              "the shared layout is little-endian and is used in place");

constexpr std::uint32_t kMagic = 0x5456454B;  // "KEVT"
constexpr std::uint32_t kVersion = 1;
constexpr off_t kObjectSize = sizeof(SharedEvent);
constexpr char kObjectPrefix[] = "kestova-evt-";
// Where shm_open keeps its objects on Linux. The creator builds its object here unnamed and links
// it under the name that shm_open looks up.
constexpr char kShmDirectory[] = "/dev/shm/";
// A create that keeps meeting objects that vanish or go stale under it gives up after this many
// rounds instead of looping without end.
constexpr int kPublishAttempts = 64;

SharedEvent* eventOf(void* words) { return static_cast<SharedEvent*>(words); }

std::atomic_ref<std::uint32_t> signalledWord(SharedEvent* event) {
  return std::atomic_ref<std::uint32_t>(event->signalled);
}

std::string fileNameOf(const std::string& name) {
  std::string file = kObjectPrefix;
  file.reserve(file.size() + name.size());
  for (const char c : name) {
    file.push_back(c == '\\' || c == '/' ? '_' : c);
  }
  return file;
}

bool nameUsable(const std::string& name) {
  return !name.empty() && name.find('\0') == std::string::npos &&
         fileNameOf(name).size() <= NAME_MAX;
}

// ---- Futex calls ------------------------------------------------------------------------------

// futex_waitv (kernel 5.16) takes these; older headers lack the names.
constexpr std::uint32_t kFutex2SizeU32 = 0x02;
constexpr std::uint32_t kFutex2Private = 128;
#ifdef __NR_futex_waitv
constexpr long kSysFutexWaitv = __NR_futex_waitv;
#else
constexpr long kSysFutexWaitv = 449;  // the same number on every architecture
#endif

struct FutexWaitv {
  std::uint64_t value;
  std::uint64_t address;
  std::uint32_t flags;
  std::uint32_t reserved;
};

// Returns 0 when woken, -1 with errno EAGAIN (the word differs), EINTR or ETIMEDOUT otherwise.
// `deadline` is absolute on CLOCK_MONOTONIC (FUTEX_WAIT_BITSET measures it there); null waits
// without limit.
long futexWait(std::uint32_t* word, std::uint32_t expected, const timespec* deadline, bool shared) {
  const int op = shared ? FUTEX_WAIT_BITSET : FUTEX_WAIT_BITSET_PRIVATE;
  return ::syscall(SYS_futex, word, op, expected, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void futexWakeAll(std::uint32_t* word, bool shared) {
  ::syscall(SYS_futex, word, shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool ordinaryWaitEnd(int err) { return err == EAGAIN || err == EINTR || err == ETIMEDOUT; }

std::atomic<bool> gFutexWaitvDisabled{false};

bool kernelHasFutexWaitv() {
  // An empty vector is refused with EINVAL by a kernel that knows the call; ENOSYS, or EPERM from
  // a seccomp filter, means it cannot be used.
  static const bool available = [] {
    const long r = ::syscall(kSysFutexWaitv, nullptr, 0, 0, nullptr, 0);
    return r < 0 && errno == EINVAL;
  }();
  return available;
}

// ---- Who created what -------------------------------------------------------------------------

// Objects this process created and still holds, by device and inode. A stale object can carry
// this process's own id (an earlier process had it); this set tells the two apart.
std::mutex& createdMutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<std::pair<std::uint64_t, std::uint64_t>>& createdObjects() {
  static std::set<std::pair<std::uint64_t, std::uint64_t>> objects;
  return objects;
}

bool createdHere(std::uint64_t device, std::uint64_t inode) {
  std::lock_guard lock(createdMutex());
  return createdObjects().count({device, inode}) != 0;
}

bool isZombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return false;  // unreadable: the kill check already found the process
  }
  // The state follows the command name, which is in parentheses and may hold anything.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) {
    return false;
  }
  const char state = line[close + 2];
  return state == 'Z' || state == 'X';
}

bool creatorAlive(std::uint32_t creatorPid, std::uint64_t device, std::uint64_t inode) {
  if (creatorPid == 0 || creatorPid > static_cast<std::uint32_t>(INT_MAX)) {
    return false;
  }
  const pid_t pid = static_cast<pid_t>(creatorPid);
  if (pid == ::getpid()) {
    return createdHere(device, inode);
  }
  if (::kill(pid, 0) != 0 && errno == ESRCH) {
    return false;
  }
  // A creator that died but was not reaped yet has closed everything it will ever close.
  return !isZombie(pid);
}

// ---- Opening an object ------------------------------------------------------------------------

struct Mapped {
  SharedEvent* event = nullptr;
  int fd = -1;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  void release() {
    if (event != nullptr) {
      ::munmap(event, kObjectSize);
      event = nullptr;
    }
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }
};

// Opens and checks the object at `objectName`; 0 or a Win32-equivalent code.
std::uint32_t openObject(const std::string& objectName, Mapped* out) {
  const int fd = ::shm_open(objectName.c_str(), O_RDWR, 0);
  if (fd < 0) {
    // A symbolic link (refused by shm_open's O_NOFOLLOW) or a folder (which glibc reports as
    // EINVAL; the name itself was checked already) is not an event.
    return errno == ELOOP || errno == EISDIR || errno == EINVAL ? kErrorInvalidHandle
                                                                : win32ErrorFromErrno(errno);
  }
  Mapped mapped;
  mapped.fd = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const std::uint32_t code = win32ErrorFromErrno(errno);
    mapped.release();
    return code;
  }
  if (!S_ISREG(st.st_mode) || st.st_size != kObjectSize) {
    mapped.release();
    return kErrorInvalidHandle;
  }
  if (st.st_uid != ::geteuid()) {
    mapped.release();
    return kErrorAccessDenied;
  }
  void* words = ::mmap(nullptr, kObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (words == MAP_FAILED) {
    const std::uint32_t code = win32ErrorFromErrno(errno);
    mapped.release();
    return code;
  }
  mapped.event = eventOf(words);
  if (mapped.event->magic != kMagic || mapped.event->version != kVersion ||
      mapped.event->manualReset > 1) {
    mapped.release();
    return kErrorInvalidHandle;
  }
  mapped.device = static_cast<std::uint64_t>(st.st_dev);
  mapped.inode = static_cast<std::uint64_t>(st.st_ino);
  *out = mapped;
  return 0;
}

// Unlinks a stale object, unless the name has moved on to another object meanwhile. Every
// creator that found the same stale object takes its lock first, so none of them can unlink the
// fresh object that another has just linked under the name. True when this call removed it.
bool unlinkStale(Mapped& stale, const std::string& objectName) {
  while (::flock(stale.fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  const std::string path = kShmDirectory + objectName.substr(1);
  struct stat st {};
  bool removed = false;
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == stale.device &&
      static_cast<std::uint64_t>(st.st_ino) == stale.inode) {
    removed = ::shm_unlink(objectName.c_str()) == 0;
  }
  stale.release();  // closing the descriptor drops the lock
  return removed;
}

// ---- Sweeping what dead creators left ---------------------------------------------------------

// How much later than an object's birth a process must have started before it is taken for a
// newcomer that reuses the creator's id. The start is read on the boot clock and the birth on the
// wall clock, so the margin covers their coarse ticks (10 ms for process starts) with room.
constexpr std::int64_t kStartAfterBirthMarginNs = 1'000'000'000;

std::int64_t clockNs(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// When the object came to be, on the wall clock: its birth time where the file system keeps one
// (tmpfs does), else its last status change, which can only be later.
std::optional<std::int64_t> objectBirthRealtimeNs(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME | STATX_CTIME, &sx) != 0) {
    return std::nullopt;
  }
  const statx_timestamp* when = (sx.stx_mask & STATX_BTIME) != 0   ? &sx.stx_btime
                                : (sx.stx_mask & STATX_CTIME) != 0 ? &sx.stx_ctime
                                                                   : nullptr;
  if (when == nullptr) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(when->tv_sec) * 1'000'000'000 + when->tv_nsec;
}

// True when the process that holds `pid` now started clearly after `birthRealtimeNs`, so it
// cannot be the one that made the object then. False when that cannot be read.
bool startedAfter(pid_t pid, std::int64_t birthRealtimeNs) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) {
    return false;
  }
  const std::optional<std::uint64_t> ticks = startTimeFromStatText(text);
  const long perSecond = ::sysconf(_SC_CLK_TCK);
  if (!ticks || perSecond <= 0) {
    return false;
  }
  const auto hz = static_cast<std::uint64_t>(perSecond);
  if (*ticks / hz > static_cast<std::uint64_t>(INT64_MAX / 1'000'000'000 - 1)) {
    return false;
  }
  // Process start times count from boot on the boot clock; the birth is moved onto that clock.
  const auto startBootNs =
      static_cast<std::int64_t>(*ticks / hz * 1'000'000'000 + *ticks % hz * 1'000'000'000 / hz);
  const std::int64_t birthBootNs =
      birthRealtimeNs - (clockNs(CLOCK_REALTIME) - clockNs(CLOCK_BOOTTIME));
  return startBootNs > birthBootNs + kStartAfterBirthMarginNs;
}

// True unless /proc shows that process `pid` has no mapping of the object. A creator maps its
// object from before the name appears until it has unlinked it again.
bool mayMapObject(pid_t pid, std::uint64_t device, std::uint64_t inode) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  if (!maps) {
    return true;
  }
  const auto dev = static_cast<dev_t>(device);
  std::string line;
  bool readSome = false;
  while (std::getline(maps, line)) {
    readSome = true;
    // "start-end perms offset major:minor inode path"
    std::istringstream fields(line);
    std::string range;
    std::string perms;
    std::string offset;
    std::string deviceText;
    std::uint64_t mappedInode = 0;
    if (!(fields >> range >> perms >> offset >> deviceText >> mappedInode)) {
      continue;
    }
    unsigned int major = 0;
    unsigned int minor = 0;
    if (std::sscanf(deviceText.c_str(), "%x:%x", &major, &minor) == 2 && major == ::major(dev) &&
        minor == ::minor(dev) && mappedInode == inode) {
      return true;
    }
  }
  // A process always maps something; an empty listing is one that could not be read.
  return !readSome || maps.bad();
}

// True only when the object's creator has certainly gone. An object without a creator id, or
// with one no process can have, proves nothing (a tool may still be writing it) and is kept.
bool creatorProvablyDead(const Mapped& object) {
  const std::uint32_t creatorPid = object.event->creatorPid;
  if (creatorPid == 0 || creatorPid > static_cast<std::uint32_t>(INT_MAX)) {
    return false;
  }
  const auto pid = static_cast<pid_t>(creatorPid);
  if (pid == ::getpid()) {
    return !createdHere(object.device, object.inode);  // an earlier process had this id
  }
  if (::kill(pid, 0) != 0 && errno == ESRCH) {
    return true;
  }
  if (isZombie(pid)) {
    return true;
  }
  // Someone has the id. Ids are reused once their process has gone: the holder is a newcomer
  // only when it started after the object was born and has no mapping of it. Either test alone
  // could mislead (the wall clock may have been stepped; a tool of the contract may keep no
  // mapping), so both must agree.
  const std::optional<std::int64_t> birth = objectBirthRealtimeNs(object.fd);
  return birth && startedAfter(pid, *birth) && !mayMapObject(pid, object.device, object.inode);
}

bool tryAcquire(SharedEvent* event, bool manual) {
  auto word = signalledWord(event);
  std::uint32_t value = word.load();
  if (manual) {
    return value != 0;
  }
  // Any non-zero value counts as signalled, so a foreign writer's 2 cannot make waiters spin.
  while (value != 0) {
    if (word.compare_exchange_weak(value, 0)) {
      return true;
    }
  }
  return false;
}

}  // namespace

namespace detail {
bool futexWaitvAvailable() { return !gFutexWaitvDisabled.load() && kernelHasFutexWaitv(); }
void disableFutexWaitvForTesting(bool disabled) { gFutexWaitvDisabled.store(disabled); }

std::size_t removeStaleEventObjects() {
  std::vector<std::string> names;
  if (DIR* directory = ::opendir(kShmDirectory)) {
    while (const dirent* entry = ::readdir(directory)) {
      if (std::string_view(entry->d_name).starts_with(kObjectPrefix)) {
        names.emplace_back(entry->d_name);
      }
    }
    ::closedir(directory);
  }
  std::size_t removed = 0;
  for (const std::string& name : names) {
    const std::string object = "/" + name;
    Mapped existing;
    // Foreign objects (another layout, another owner, not complete) are never touched, nor are
    // names that are gone by now.
    if (openObject(object, &existing) != 0) {
      continue;
    }
    if (creatorProvablyDead(existing)) {
      removed += unlinkStale(existing, object) ? 1 : 0;
    } else {
      existing.release();
    }
  }
  return removed;
}
}  // namespace detail

// ---- NamedEvent -------------------------------------------------------------------------------

NamedEvent::~NamedEvent() { close(); }

NamedEvent::NamedEvent(NamedEvent&& other) noexcept
    : words_(std::exchange(other.words_, nullptr)),
      manual_(other.manual_),
      creator_(std::exchange(other.creator_, false)),
      openedExisting_(std::exchange(other.openedExisting_, false)),
      creatorPid_(other.creatorPid_),
      device_(other.device_),
      inode_(other.inode_),
      objectName_(std::move(other.objectName_)) {}

NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept {
  if (this != &other) {
    close();
    words_ = std::exchange(other.words_, nullptr);
    manual_ = other.manual_;
    creator_ = std::exchange(other.creator_, false);
    openedExisting_ = std::exchange(other.openedExisting_, false);
    creatorPid_ = other.creatorPid_;
    device_ = other.device_;
    inode_ = other.inode_;
    objectName_ = std::move(other.objectName_);
  }
  return *this;
}

void NamedEvent::close() {
  if (words_ == nullptr) {
    return;
  }
  if (creator_) {
    {
      std::lock_guard lock(createdMutex());
      createdObjects().erase({device_, inode_});
    }
    // A forked child holds a copy of this object; only the creator itself removes the name, and
    // only while the name still refers to its object.
    if (creatorPid_ == ::getpid()) {
      const std::string path = kShmDirectory + objectName_.substr(1);
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == device_ &&
          static_cast<std::uint64_t>(st.st_ino) == inode_) {
        ::shm_unlink(objectName_.c_str());
      }
    }
  }
  ::munmap(words_, kObjectSize);
  words_ = nullptr;
  creator_ = false;
  openedExisting_ = false;
}

std::string NamedEvent::objectName(const std::string& name) { return "/" + fileNameOf(name); }

std::optional<NamedEvent> NamedEvent::open(const std::string& name, std::uint32_t* error) {
  std::uint32_t ignored = 0;
  std::uint32_t& code = error != nullptr ? *error : ignored;
  code = 0;
  if (!nameUsable(name)) {
    code = kErrorInvalidParameter;
    return std::nullopt;
  }
  NamedEvent event;
  event.objectName_ = objectName(name);
  Mapped mapped;
  code = openObject(event.objectName_, &mapped);
  if (code != 0) {
    return std::nullopt;
  }
  if (!creatorAlive(mapped.event->creatorPid, mapped.device, mapped.inode)) {
    // What a dead creator left behind is what Windows would already have destroyed.
    mapped.release();
    code = kErrorFileNotFound;
    return std::nullopt;
  }
  ::close(std::exchange(mapped.fd, -1));
  event.words_ = mapped.event;
  event.manual_ = mapped.event->manualReset != 0;
  event.device_ = mapped.device;
  event.inode_ = mapped.inode;
  return event;
}

std::optional<NamedEvent> NamedEvent::create(const std::string& name, EventReset reset,
                                             bool initiallySignalled, std::uint32_t* error) {
  std::uint32_t ignored = 0;
  std::uint32_t& code = error != nullptr ? *error : ignored;
  code = 0;
  if (!nameUsable(name)) {
    code = kErrorInvalidParameter;
    return std::nullopt;
  }
  // A creator that was killed never unlinked its names, and nothing else would remove them
  // until the next boot: the first create of every program clears what dead creators left.
  static std::once_flag staleObjectsRemoved;
  std::call_once(staleObjectsRemoved, [] { detail::removeStaleEventObjects(); });
  const bool manual = reset == EventReset::manual;
  const std::string object = objectName(name);
  const std::string path = kShmDirectory + object.substr(1);

  // The object is complete before it gets its name.
  Mapped fresh;
  fresh.fd = ::open(kShmDirectory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fresh.fd < 0) {
    code = win32ErrorFromErrno(errno);
    return std::nullopt;
  }
  struct stat st {};
  void* words = MAP_FAILED;
  if (::fchmod(fresh.fd, 0600) != 0 || ::ftruncate(fresh.fd, kObjectSize) != 0 ||
      ::fstat(fresh.fd, &st) != 0 ||
      (words = ::mmap(nullptr, kObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fresh.fd, 0)) ==
          MAP_FAILED) {
    code = win32ErrorFromErrno(errno);
    fresh.release();
    return std::nullopt;
  }
  fresh.event = eventOf(words);
  fresh.device = static_cast<std::uint64_t>(st.st_dev);
  fresh.inode = static_cast<std::uint64_t>(st.st_ino);
  *fresh.event = SharedEvent{kMagic, kVersion, manual ? 1u : 0u, initiallySignalled ? 1u : 0u,
                             0, static_cast<std::uint32_t>(::getpid()), 0};

  // Known as this process's own before anyone can see it: another thread that meets it under
  // its name must not take it for a stale object that carries this process's id.
  const auto forget = [&] {
    std::lock_guard lock(createdMutex());
    createdObjects().erase({fresh.device, fresh.inode});
  };
  {
    std::lock_guard lock(createdMutex());
    createdObjects().insert({fresh.device, fresh.inode});
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fresh.fd);
  for (int attempt = 0; attempt < kPublishAttempts; ++attempt) {
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      NamedEvent event;
      event.words_ = std::exchange(fresh.event, nullptr);
      event.manual_ = manual;
      event.creator_ = true;
      event.creatorPid_ = ::getpid();
      event.device_ = fresh.device;
      event.inode_ = fresh.inode;
      event.objectName_ = object;
      fresh.release();
      return event;
    }
    if (errno != EEXIST) {
      code = win32ErrorFromErrno(errno);
      forget();
      fresh.release();
      return std::nullopt;
    }
    Mapped existing;
    const std::uint32_t openCode = openObject(object, &existing);
    if (openCode == kErrorFileNotFound) {
      continue;  // its creator closed it meanwhile
    }
    if (openCode != 0) {
      // Something else holds the name: refuse it and leave it alone.
      code = openCode;
      forget();
      fresh.release();
      return std::nullopt;
    }
    if (creatorAlive(existing.event->creatorPid, existing.device, existing.inode)) {
      forget();
      fresh.release();
      if ((existing.event->manualReset != 0) != manual) {
        existing.release();
        code = kErrorAlreadyExists;
        return std::nullopt;
      }
      ::close(std::exchange(existing.fd, -1));
      NamedEvent event;
      event.words_ = std::exchange(existing.event, nullptr);
      event.manual_ = manual;
      event.openedExisting_ = true;
      event.device_ = existing.device;
      event.inode_ = existing.inode;
      event.objectName_ = object;
      return event;
    }
    unlinkStale(existing, object);
  }
  forget();
  fresh.release();
  code = kErrorGenFailure;
  return std::nullopt;
}

bool NamedEvent::set() {
  if (words_ == nullptr) {
    return false;
  }
  SharedEvent* event = eventOf(words_);
  signalledWord(event).store(1);
  std::atomic_ref<std::uint64_t>(event->setCount).fetch_add(1);
  futexWakeAll(&event->signalled, true);
  return true;
}

bool NamedEvent::reset() {
  if (words_ == nullptr) {
    return false;
  }
  signalledWord(eventOf(words_)).store(0);
  return true;
}

bool NamedEvent::test() { return words_ != nullptr && tryAcquire(eventOf(words_), manual_); }

EventWaitResult NamedEvent::wait(std::int64_t timeoutMs) { return waitAny({*this}, timeoutMs); }

std::uint64_t NamedEvent::setCount() const {
  if (words_ == nullptr) {
    return 0;
  }
  return std::atomic_ref<std::uint64_t>(eventOf(words_)->setCount).load();
}

// ---- LocalEvent -------------------------------------------------------------------------------

namespace {

// Takes the event's count; true when it was signalled. Several sets before a take count once,
// which is what an auto-reset event does.
bool takeEventfd(int fd) {
  std::uint64_t value = 0;
  for (;;) {
    if (::read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) {
      return true;
    }
    if (errno != EINTR) {
      return false;
    }
  }
}

}  // namespace

LocalEvent::~LocalEvent() {
  if (handle_ >= 0) {
    ::close(handle_);
  }
}

LocalEvent::LocalEvent(LocalEvent&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), manual_(other.manual_) {}

LocalEvent& LocalEvent::operator=(LocalEvent&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) {
      ::close(handle_);
    }
    handle_ = std::exchange(other.handle_, -1);
    manual_ = other.manual_;
  }
  return *this;
}

std::optional<LocalEvent> LocalEvent::create(EventReset reset, bool initiallySignalled,
                                             std::uint32_t* error) {
  const int fd = ::eventfd(initiallySignalled ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    if (error != nullptr) {
      *error = win32ErrorFromErrno(errno);
    }
    return std::nullopt;
  }
  if (error != nullptr) {
    *error = 0;
  }
  LocalEvent event;
  event.handle_ = fd;
  event.manual_ = reset == EventReset::manual;
  return event;
}

bool LocalEvent::set() {
  if (handle_ < 0) {
    return false;
  }
  const std::uint64_t one = 1;
  for (;;) {
    if (::write(handle_, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) {
      return true;
    }
    // EAGAIN: the count is at its ceiling, so the event is signalled already.
    if (errno != EINTR) {
      return errno == EAGAIN;
    }
  }
}

bool LocalEvent::reset() {
  if (handle_ < 0) {
    return false;
  }
  takeEventfd(handle_);
  return true;
}

bool LocalEvent::test() { return handle_ >= 0 && waitAny({*this}, 0).signalled(); }

EventWaitResult LocalEvent::wait(std::int64_t timeoutMs) { return waitAny({*this}, timeoutMs); }

// ---- waitAny ----------------------------------------------------------------------------------

struct WaitAccess {
  using Kind = WaitObject::Kind;
  static Kind kind(const WaitObject& object) { return object.kind_; }
  static NamedEvent* named(const WaitObject& object) { return object.named_; }
  static LocalEvent* local(const WaitObject& object) { return object.local_; }
  static int handle(const WaitObject& object) { return object.handle_; }
  static SharedEvent* shared(const NamedEvent& event) { return eventOf(event.words_); }
};

namespace {

constexpr std::size_t kNoDescriptor = static_cast<std::size_t>(-1);

EventWaitResult signalledAt(std::size_t index) {
  return {EventWaitResult::Status::signalled, index, 0};
}
EventWaitResult failedWith(std::uint32_t code) { return {EventWaitResult::Status::failed, 0, code}; }
EventWaitResult timedOut() { return {EventWaitResult::Status::timeout, 0, 0}; }

// The objects of one wait, with their futex words and descriptors gathered.
struct WaitSet {
  std::span<const WaitObject> objects;
  std::vector<pollfd> fds;            // local events and descriptors, in object order
  std::vector<std::size_t> fdIndex;   // object index -> index in fds, or kNoDescriptor
  std::vector<std::uint32_t*> words;  // the named events' futex words, in object order

  // One look at every object in index order; consumes only the first signalled one.
  std::optional<EventWaitResult> scan() {
    if (!fds.empty()) {
      for (pollfd& entry : fds) {
        entry.revents = 0;
      }
      int ready;
      do {
        ready = ::poll(fds.data(), fds.size(), 0);
      } while (ready < 0 && errno == EINTR);
      if (ready < 0) {
        return failedWith(win32ErrorFromErrno(errno));
      }
    }
    for (std::size_t i = 0; i < objects.size(); ++i) {
      const WaitObject& object = objects[i];
      if (WaitAccess::kind(object) == WaitAccess::Kind::named) {
        const NamedEvent& event = *WaitAccess::named(object);
        if (tryAcquire(WaitAccess::shared(event), event.resetMode() == EventReset::manual)) {
          return signalledAt(i);
        }
        continue;
      }
      const pollfd& entry = fds[fdIndex[i]];
      if ((entry.revents & POLLNVAL) != 0) {
        return failedWith(kErrorInvalidHandle);
      }
      if (WaitAccess::kind(object) == WaitAccess::Kind::local) {
        const LocalEvent& event = *WaitAccess::local(object);
        if ((entry.revents & POLLIN) != 0 &&
            (event.resetMode() == EventReset::manual || takeEventfd(event.handle()))) {
          return signalledAt(i);
        }
      } else if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        return signalledAt(i);
      }
    }
    return std::nullopt;
  }
};

// Scans, and blocks in `block` until something may have changed, until a scan finds a signalled
// object, the deadline passes or `block` fails (false, errno set). The scan comes before the
// deadline check, so a zero timeout still looks once.
template <typename Block>
EventWaitResult waitLoop(WaitSet& set, const detail::Deadline& deadline, Block block) {
  for (;;) {
    if (auto hit = set.scan()) {
      return *hit;
    }
    if (deadline.passed()) {
      return timedOut();
    }
    if (!block()) {
      return failedWith(win32ErrorFromErrno(errno));
    }
  }
}

// Only descriptors: poll on this thread.
EventWaitResult waitDescriptors(WaitSet& set, const detail::Deadline& deadline) {
  return waitLoop(set, deadline, [&] {
    return detail::pollUntil(set.fds.data(), set.fds.size(), deadline) >= 0;
  });
}

// One named event: FUTEX_WAIT on this thread.
EventWaitResult waitOneWord(WaitSet& set, const detail::Deadline& deadline) {
  return waitLoop(set, deadline, [&] {
    const timespec at = deadline.absolute();
    return futexWait(set.words.front(), 0, deadline.unlimited() ? nullptr : &at, true) == 0 ||
           ordinaryWaitEnd(errno);
  });
}

// Several named events: futex_waitv on this thread.
EventWaitResult waitWords(WaitSet& set, const detail::Deadline& deadline) {
  std::vector<FutexWaitv> waiters(set.words.size());
  for (std::size_t i = 0; i < set.words.size(); ++i) {
    waiters[i] = {0, reinterpret_cast<std::uintptr_t>(set.words[i]), kFutex2SizeU32, 0};
  }
  return waitLoop(set, deadline, [&] {
    const timespec at = deadline.absolute();
    return ::syscall(kSysFutexWaitv, waiters.data(), waiters.size(), 0,
                     deadline.unlimited() ? nullptr : &at, CLOCK_MONOTONIC) >= 0 ||
           ordinaryWaitEnd(errno);
  });
}

// ---- Helper wakers for sets that mix named events with descriptors ----------------------------
//
// The calling thread polls the descriptors and `notify`. Helpers wait on the futex words and
// write `notify` when they see a signalled word; they never consume anything, so index order and
// consumption stay with the caller's scan. After notifying, a helper waits for the caller to
// start a new round (its scan may find the word consumed by another process meanwhile), so a
// word that stays signalled cannot make it spin.

constexpr std::uint32_t kQuit = UINT32_MAX;

struct Relay {
  std::uint32_t control = 0;  // round number, kQuit once the helpers must leave (private futex)
  std::uint32_t exited = 0;   // helpers that have left (private futex)
  std::uint32_t error = 0;    // Win32 code of a helper's failed wait
  int notify = -1;            // eventfd

  std::uint32_t round() { return std::atomic_ref<std::uint32_t>(control).load(); }

  void wakeCaller() {
    const std::uint64_t one = 1;
    while (::write(notify, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  // Sleeps until the caller starts another round (or ends the wait).
  void awaitNextRound(std::uint32_t seen) { futexWait(&control, seen, nullptr, false); }

  void fail(int err) {
    std::atomic_ref<std::uint32_t>(error).store(win32ErrorFromErrno(err));
    wakeCaller();
  }

  void leave() {
    std::atomic_ref<std::uint32_t>(exited).fetch_add(1);
    futexWakeAll(&exited, false);
  }
};

bool anySignalled(const std::vector<std::uint32_t*>& words) {
  for (std::uint32_t* word : words) {
    if (std::atomic_ref<std::uint32_t>(*word).load() != 0) {
      return true;
    }
  }
  return false;
}

// One helper for every word, with futex_waitv; the control word is in the same wait, so a new
// round or the quit reaches it whatever it is doing.
void relayWords(std::vector<std::uint32_t*> words, Relay* relay) {
  std::vector<FutexWaitv> waiters(words.size() + 1);
  for (std::size_t i = 0; i < words.size(); ++i) {
    waiters[i] = {0, reinterpret_cast<std::uintptr_t>(words[i]), kFutex2SizeU32, 0};
  }
  for (;;) {
    const std::uint32_t round = relay->round();
    if (round == kQuit) {
      break;
    }
    if (anySignalled(words)) {
      relay->wakeCaller();
      relay->awaitNextRound(round);
      continue;
    }
    waiters.back() = {round, reinterpret_cast<std::uintptr_t>(&relay->control),
                      kFutex2SizeU32 | kFutex2Private, 0};
    if (::syscall(kSysFutexWaitv, waiters.data(), waiters.size(), 0, nullptr, 0) < 0 &&
        !ordinaryWaitEnd(errno)) {
      relay->fail(errno);
      relay->awaitNextRound(round);
    }
  }
  relay->leave();
}

// One helper per word, for kernels without futex_waitv. It sleeps on its word alone, where the
// quit cannot reach it; the caller wakes the word until every helper has left.
void relayWord(std::uint32_t* word, Relay* relay) {
  for (;;) {
    const std::uint32_t round = relay->round();
    if (round == kQuit) {
      break;
    }
    if (std::atomic_ref<std::uint32_t>(*word).load() != 0) {
      relay->wakeCaller();
      relay->awaitNextRound(round);
      continue;
    }
    if (futexWait(word, 0, nullptr, true) != 0 && !ordinaryWaitEnd(errno)) {
      relay->fail(errno);
      relay->awaitNextRound(round);
    }
  }
  relay->leave();
}

void stopHelpers(Relay& relay, std::vector<std::thread>& helpers,
                 const std::vector<std::uint32_t*>& words, bool perWord) {
  std::atomic_ref<std::uint32_t>(relay.control).store(kQuit);
  futexWakeAll(&relay.control, false);
  if (perWord) {
    for (;;) {
      const std::uint32_t left = std::atomic_ref<std::uint32_t>(relay.exited).load();
      if (left >= helpers.size()) {
        break;
      }
      // Waking a shared word also wakes other processes' waiters on it; they look at the word
      // again and go back to sleep.
      for (std::uint32_t* word : words) {
        futexWakeAll(word, true);
      }
      const timespec soon = detail::Deadline(1).absolute();
      futexWait(&relay.exited, left, &soon, false);
    }
  }
  for (std::thread& helper : helpers) {
    helper.join();
  }
}

EventWaitResult waitWithHelpers(WaitSet& set, const detail::Deadline& deadline) {
  const bool perWord = !detail::futexWaitvAvailable();
  Relay relay;
  relay.notify = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (relay.notify < 0) {
    return failedWith(win32ErrorFromErrno(errno));
  }
  std::vector<std::thread> helpers;
  bool started = true;
  {
    // Helpers are born with every signal blocked, so a process-directed signal never lands on a
    // thread that cannot handle it for the program.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      if (perWord) {
        helpers.reserve(set.words.size());
        for (std::uint32_t* word : set.words) {
          helpers.emplace_back(relayWord, word, &relay);
        }
      } else {
        helpers.emplace_back(relayWords, set.words, &relay);
      }
    } catch (const std::system_error&) {
      started = false;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }
  EventWaitResult result = failedWith(kErrorNotEnoughMemory);
  if (started) {
    std::vector<pollfd> watched = set.fds;
    watched.push_back({relay.notify, POLLIN, 0});
    bool notified = false;
    for (;;) {
      if (auto hit = set.scan()) {
        result = *hit;
        break;
      }
      if (const std::uint32_t code = std::atomic_ref<std::uint32_t>(relay.error).load()) {
        result = failedWith(code);
        break;
      }
      if (deadline.passed()) {
        result = timedOut();
        break;
      }
      if (notified) {
        // The word a helper saw was consumed elsewhere before the scan: let them watch again.
        std::atomic_ref<std::uint32_t> control(relay.control);
        const std::uint32_t next = control.load() + 1;
        control.store(next == kQuit ? 0 : next);
        futexWakeAll(&relay.control, false);
        notified = false;
      }
      if (detail::pollUntil(watched.data(), watched.size(), deadline) < 0) {
        result = failedWith(win32ErrorFromErrno(errno));
        break;
      }
      if ((watched.back().revents & POLLIN) != 0) {
        takeEventfd(relay.notify);
        notified = true;
      }
    }
  }
  stopHelpers(relay, helpers, set.words, perWord);
  ::close(relay.notify);
  return result;
}

}  // namespace

EventWaitResult waitAny(std::span<const WaitObject> objects, std::int64_t timeoutMs) {
  if (objects.empty() || objects.size() > kMaxWaitObjects) {
    return failedWith(kErrorInvalidParameter);
  }
  const detail::Deadline deadline(timeoutMs);
  WaitSet set;
  set.objects = objects;
  set.fdIndex.assign(objects.size(), kNoDescriptor);
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const WaitObject& object = objects[i];
    switch (WaitAccess::kind(object)) {
      case WaitAccess::Kind::named: {
        NamedEvent* event = WaitAccess::named(object);
        if (event == nullptr || !event->valid()) {
          return failedWith(kErrorInvalidHandle);
        }
        set.words.push_back(&WaitAccess::shared(*event)->signalled);
        break;
      }
      case WaitAccess::Kind::local: {
        LocalEvent* event = WaitAccess::local(object);
        if (event == nullptr || !event->valid()) {
          return failedWith(kErrorInvalidHandle);
        }
        set.fdIndex[i] = set.fds.size();
        set.fds.push_back({event->handle(), POLLIN, 0});
        break;
      }
      case WaitAccess::Kind::descriptor:
        if (WaitAccess::handle(object) < 0) {
          return failedWith(kErrorInvalidHandle);
        }
        set.fdIndex[i] = set.fds.size();
        set.fds.push_back({WaitAccess::handle(object), POLLIN, 0});
        break;
    }
  }
  if (set.words.empty()) {
    return waitDescriptors(set, deadline);
  }
  if (set.fds.empty() && set.words.size() == 1) {
    return waitOneWord(set, deadline);
  }
  if (set.fds.empty() && detail::futexWaitvAvailable()) {
    return waitWords(set, deadline);
  }
  // Mixed sets, and several named events on a kernel without futex_waitv. Only build helpers
  // when something is left to wait for.
  if (auto hit = set.scan()) {
    return *hit;
  }
  if (deadline.passed()) {
    return timedOut();
  }
  return waitWithHelpers(set, deadline);
}

EventWaitResult waitAny(std::initializer_list<WaitObject> objects, std::int64_t timeoutMs) {
  return waitAny(std::span<const WaitObject>(objects.begin(), objects.size()), timeoutMs);
}

}  // namespace kestova::platform
