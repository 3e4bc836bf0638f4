#include "kestova/platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <system_error>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>

#include "kestova/platform/clock.hpp"
#include "kestova/platform/errors.hpp"
#include "wait_support.hpp"

extern char** environ;

namespace kestova::platform {

struct Process::State {
  pid_t pid = -1;
  int pidfd = -1;
  bool ownGroup = false;
  std::mutex mutex;
  bool exited = false;
  int exitCode = 0;
  // Exit code to report when the process dies of our SIGKILL; INT_MIN when none.
  std::atomic<int> terminationCode{INT_MIN};

  ~State() {
    if (pidfd >= 0) {
      ::close(pidfd);
    }
  }

  // One non-blocking look; must be called with the mutex held.
  bool pollLocked() {
    if (exited) {
      return true;
    }
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid) {
      return false;
    }
    exited = true;
    if (WIFEXITED(status)) {
      exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      const int sig = WTERMSIG(status);
      const int forced = terminationCode.load();
      exitCode = (sig == SIGKILL && forced != INT_MIN) ? forced : 128 + sig;
    } else {
      exitCode = 1;
    }
    return true;
  }

  void kill(int reportedExitCode) {
    std::lock_guard<std::mutex> lock(mutex);
    if (pollLocked()) {
      // The leader has ended, but what it started may still run in its group: a job's end takes
      // them too. The id cannot name another group while any of them lives.
      if (ownGroup) {
        ::kill(-pid, SIGKILL);
      }
      return;
    }
    terminationCode.store(reportedExitCode);
    if (ownGroup) {
      ::kill(-pid, SIGKILL);
    }
    ::kill(pid, SIGKILL);
  }
};

namespace {

int openStdio(const ChildStdio& stdio, bool forWriting, StartError* error) {
  switch (stdio.kind) {
    case ChildStdio::Kind::inherit:
      return -1;
    case ChildStdio::Kind::null: {
      const int fd = ::open("/dev/null", (forWriting ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
      if (fd < 0 && error) {
        *error = {StartError::Stage::stdio, win32ErrorFromErrno(errno), "/dev/null"};
      }
      return fd < 0 ? -2 : fd;
    }
    case ChildStdio::Kind::file: {
      const int flags = forWriting ? (O_WRONLY | O_CREAT | O_TRUNC) : O_RDONLY;
      const int fd = ::open(stdio.path.c_str(), flags | O_CLOEXEC, 0644);
      if (fd < 0 && error) {
        *error = {StartError::Stage::stdio, win32ErrorFromErrno(errno), stdio.path};
      }
      return fd < 0 ? -2 : fd;
    }
  }
  return -1;
}

void closeIfOpen(int fd) {
  if (fd >= 0) {
    ::close(fd);
  }
}

std::vector<std::string> buildEnvironment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::map<std::string, std::string> byName;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    std::string name = eq == std::string::npos ? entry : entry.substr(0, eq);
    if (!byName.count(name)) {
      order.push_back(name);
    }
    byName[name] = entry;
  }
  for (const auto& [name, value] : extra) {
    if (!byName.count(name)) {
      order.push_back(name);
    }
    byName[name] = name + "=" + value;
  }
  std::vector<std::string> out;
  out.reserve(order.size());
  for (const auto& name : order) {
    out.push_back(byName[name]);
  }
  return out;
}

[[noreturn]] void failInChild(int statusFd, int err) {
  ssize_t ignored = ::write(statusFd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void childAfterFork(const ProcessOptions& options, bool newGroup, pid_t parent,
                                 int inFd, int outFd, int errFd, int statusFd, int goFd,
                                 char* const* argv, char* const* envp) {
  if (newGroup) {
    ::setpgid(0, 0);
  }
  if (goFd >= 0) {
    // Held until the job's keeper knows this group (the suspended start of a job member): an
    // owner that dies before that closes the pipe, and nothing of the child ever runs.
    char go = 0;
    ssize_t got;
    do {
      got = ::read(goFd, &go, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1) {
      ::_exit(127);
    }
  }
  if (options.killWithParent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) {
      ::_exit(127);
    }
  }
  // Signal state is inherited across exec: give the child a clean one.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      ::sigaction(sig, &defaults, nullptr);
    }
  }
  const int fds[3] = {inFd, outFd, errFd};
  for (int target = 0; target < 3; ++target) {
    const int fd = fds[target];
    if (fd < 0) {
      continue;
    }
    if (fd == target) {
      const int flags = ::fcntl(fd, F_GETFD);
      ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    } else if (::dup2(fd, target) < 0) {
      failInChild(statusFd, errno);
    }
  }
  if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) {
    failInChild(statusFd, errno);
  }
  // Every descriptor but the standard three closes at exec (the status pipe included).
  ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
  ::execve(options.executable.c_str(), argv, envp);
  failInChild(statusFd, errno);
}

// Forks every child that must die with this process. A parent-death signal follows the thread
// that forked, not the process, so a child forked by a thread that is later joined (a monitor
// thread's relaunch) would be killed at that join. This one thread is never joined and lives
// until the program exits; it blocks every signal so that none meant for the program lands here.
class ChildStarter {
 public:
  static ChildStarter& instance() {
    // Never destroyed: its thread must outlive every caller, static destructors included.
    static ChildStarter* starter = new ChildStarter();
    return *starter;
  }

  // Runs `task` on the starter thread and waits for it (at once when there is no such thread).
  void run(const std::function<void()>& task) {
    // A forked copy of this program has no such thread: it forks on the caller's thread.
    if (!started_ || std::this_thread::get_id() == threadId_ || ::getpid() != ownerPid_) {
      task();
      return;
    }
    Request request{&task, false};
    std::unique_lock<std::mutex> lock(mutex_);
    queue_.push_back(&request);
    wake_.notify_all();
    done_.wait(lock, [&] { return request.done; });
  }

 private:
  struct Request {
    const std::function<void()>* task;
    bool done;
  };

  ChildStarter() {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
      std::thread thread([this] { loop(); });
      threadId_ = thread.get_id();
      thread.detach();
      started_ = true;
    } catch (const std::system_error&) {
      started_ = false;  // the callers fork themselves
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Request* request = queue_.front();
      queue_.pop_front();
      lock.unlock();
      (*request->task)();
      lock.lock();
      request->done = true;
      done_.notify_all();
    }
  }

  bool started_ = false;
  pid_t ownerPid_ = ::getpid();
  std::thread::id threadId_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Request*> queue_;
};

// The keeper of a job: a forked copy of this process that runs only async-signal-safe calls. It
// reads 32-bit messages: a positive value records that process group, zero disarms it (the owner
// closed the job itself), end of file means the owner died: every recorded group gets SIGKILL.
[[noreturn]] void keeperMain(int readEnd, int writeEnd) {
  ::close(writeEnd);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, nullptr);
  ::sigaction(SIGQUIT, &ignore, nullptr);
  ::sigaction(SIGHUP, &ignore, nullptr);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (readEnd != 3) {
    ::dup2(readEnd, 3);
  }
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    for (int fd = 0; fd < 3; ++fd) {
      if (null != fd) {
        ::dup2(null, fd);
      }
    }
  }
  // Nothing of the owner stays open here: a held copy of a pipe or socket would keep its peer
  // from seeing the owner's end.
  ::syscall(SYS_close_range, 4u, ~0u, 0u);
  ::prctl(PR_SET_NAME, "kestova-keeper", 0, 0, 0);

  constexpr int kMaxGroups = 1024;
  pid_t groups[kMaxGroups];
  int count = 0;
  for (;;) {
    std::int32_t message = 0;
    const ssize_t got = ::read(3, &message, sizeof message);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got == static_cast<ssize_t>(sizeof message)) {
      if (message == 0) {
        ::_exit(0);
      }
      if (message > 0 && count < kMaxGroups) {
        groups[count++] = message;
      }
      continue;
    }
    for (int i = 0; i < count; ++i) {
      ::kill(-groups[i], SIGKILL);
    }
    ::_exit(0);
  }
}

}  // namespace

Process::~Process() {
  if (state_) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->pollLocked();
  }
}

Process::Process(Process&& other) noexcept = default;
Process& Process::operator=(Process&& other) noexcept = default;

std::optional<Process> Process::start(const ProcessOptions& options, Job* job, StartError* error) {
  if (options.killWithParent && !options.forkOnCallingThread) {
    std::optional<Process> started;
    ChildStarter::instance().run([&] { started = startHere(options, job, error); });
    return started;
  }
  return startHere(options, job, error);
}

std::optional<Process> Process::startHere(const ProcessOptions& options, Job* job,
                                          StartError* error) {
  StartError localError;
  StartError* err = error ? error : &localError;

  const int inFd = openStdio(options.standardInput, false, err);
  if (inFd == -2) {
    return std::nullopt;
  }
  const int outFd = openStdio(options.standardOutput, true, err);
  if (outFd == -2) {
    closeIfOpen(inFd);
    return std::nullopt;
  }
  const int errFd = openStdio(options.standardError, true, err);
  if (errFd == -2) {
    closeIfOpen(inFd);
    closeIfOpen(outFd);
    return std::nullopt;
  }

  std::vector<std::string> argStrings;
  argStrings.push_back(options.executable);
  argStrings.insert(argStrings.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  std::vector<std::string> envStrings = buildEnvironment(options.environment);
  std::vector<char*> envp;
  for (auto& e : envStrings) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  int statusPipe[2];
  if (::pipe2(statusPipe, O_CLOEXEC) != 0) {
    *err = {StartError::Stage::exec, win32ErrorFromErrno(errno), {}};
    closeIfOpen(inFd);
    closeIfOpen(outFd);
    closeIfOpen(errFd);
    return std::nullopt;
  }

  const bool newGroup = job != nullptr || options.ownProcessGroup;
  // A job whose keeper must learn the child's group holds the child before exec until then.
  int goPipe[2] = {-1, -1};
  if (job != nullptr && job->ownerDeath_ == Job::OwnerDeath::killMembers &&
      ::pipe2(goPipe, O_CLOEXEC) != 0) {
    *err = {StartError::Stage::job, win32ErrorFromErrno(errno), {}};
    ::close(statusPipe[0]);
    ::close(statusPipe[1]);
    closeIfOpen(inFd);
    closeIfOpen(outFd);
    closeIfOpen(errFd);
    return std::nullopt;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(statusPipe[0]);
    closeIfOpen(goPipe[1]);
    childAfterFork(options, newGroup, parent, inFd, outFd, errFd, statusPipe[1], goPipe[0],
                   argv.data(), envp.data());
  }
  const int forkErrno = errno;
  closeIfOpen(goPipe[0]);
  ::close(statusPipe[1]);
  closeIfOpen(inFd);
  closeIfOpen(outFd);
  closeIfOpen(errFd);
  if (pid < 0) {
    ::close(statusPipe[0]);
    closeIfOpen(goPipe[1]);
    *err = {StartError::Stage::exec, win32ErrorFromErrno(forkErrno), {}};
    return std::nullopt;
  }
  if (newGroup) {
    ::setpgid(pid, pid);  // also in the parent, so the group exists before anyone signals it
  }
  if (goPipe[1] >= 0) {
    const bool recorded = job->recordGroup(pid);
    char go = 1;
    if (recorded) {
      while (::write(goPipe[1], &go, 1) < 0 && errno == EINTR) {
      }
    }
    ::close(goPipe[1]);  // without the byte the child ends before exec
    if (!recorded) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      ::close(statusPipe[0]);
      *err = {StartError::Stage::job, kErrorNotEnoughMemory, {}};
      return std::nullopt;
    }
  }

  int childErrno = 0;
  ssize_t got;
  do {
    got = ::read(statusPipe[0], &childErrno, sizeof childErrno);
  } while (got < 0 && errno == EINTR);
  ::close(statusPipe[0]);
  if (got > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    *err = {StartError::Stage::exec, win32ErrorFromErrno(childErrno), {}};
    return std::nullopt;
  }

  auto state = std::make_shared<State>();
  state->pid = pid;
  state->ownGroup = newGroup;
  state->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (job) {
    job->add(state);
  }
  return Process(std::move(state));
}

pid_t Process::pid() const { return state_ ? state_->pid : -1; }

std::optional<int> Process::exitCode() {
  if (!state_) {
    return std::nullopt;
  }
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->pollLocked()) {
    return state_->exitCode;
  }
  return std::nullopt;
}

std::optional<int> Process::waitForExit(std::int64_t timeoutMs) {
  if (!state_) {
    return std::nullopt;
  }
  return waitForAny({this}, timeoutMs) ? exitCode() : std::nullopt;
}

bool Process::terminate(int reportedExitCode) {
  if (!state_) {
    return false;
  }
  state_->kill(reportedExitCode);
  return true;
}

namespace {
int signalNumber(Process::Signal signal) {
  switch (signal) {
    case Process::Signal::interrupt:
      return SIGINT;
    case Process::Signal::terminate:
      return SIGTERM;
    case Process::Signal::pause:
      return SIGSTOP;
    case Process::Signal::resume:
      return SIGCONT;
    case Process::Signal::kill:
      return SIGKILL;
    case Process::Signal::hangup:
      return SIGHUP;
    case Process::Signal::quit:
      return SIGQUIT;
  }
  return SIGINT;
}
}  // namespace

bool Process::sendSignal(Signal signal) {
  if (!state_) {
    return false;
  }
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->pollLocked()) {
    return false;
  }
  return ::kill(state_->pid, signalNumber(signal)) == 0;
}

bool signalProcess(pid_t pid, Process::Signal signal) {
  return pid > 0 && ::kill(pid, signalNumber(signal)) == 0;
}

bool Process::waitForAny(const std::vector<Process*>& processes, std::int64_t timeoutMs) {
  const std::int64_t deadline = timeoutMs < 0 ? INT64_MAX : nowNs() + timeoutMs * 1'000'000;
  for (;;) {
    std::vector<pollfd> fds;
    bool withoutPidfd = false;
    for (Process* process : processes) {
      if (process == nullptr || !process->state_) {
        continue;
      }
      if (process->exitCode()) {
        return true;
      }
      if (process->state_->pidfd >= 0) {
        fds.push_back({process->state_->pidfd, POLLIN, 0});
      } else {
        withoutPidfd = true;
      }
    }
    const std::int64_t now = nowNs();
    if (now >= deadline) {
      return false;
    }
    const std::int64_t leftMs =
        deadline == INT64_MAX ? 1000 : (deadline - now + 999'999) / 1'000'000;
    int waitMs = static_cast<int>(std::min<std::int64_t>(leftMs, 1000));
    if (withoutPidfd) {
      waitMs = std::min(waitMs, 5);  // such a process can only be polled
    }
    if (fds.empty()) {
      sleepForMs(waitMs);
      continue;
    }
    ::poll(fds.data(), fds.size(), waitMs);
  }
}

Job::~Job() { close(); }

bool Job::startKeeperLocked() {
  if (keeperPipe_ >= 0) {
    return true;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return false;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    keeperMain(fds[0], fds[1]);
  }
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    return false;
  }
  keeperPipe_ = fds[1];
  keeperPid_ = pid;
  return true;
}

void Job::tellKeeperLocked(std::int32_t message) {
  if (keeperPipe_ < 0) {
    return;
  }
  ssize_t written;
  do {
    written = ::write(keeperPipe_, &message, sizeof message);
  } while (written < 0 && errno == EINTR);
}

void Job::add(std::shared_ptr<Process::State> state) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) {
    state->kill(1);
    return;
  }

  std::erase_if(members_, [](const auto& member) {
    std::lock_guard<std::mutex> memberLock(member->mutex);
    return member->pollLocked();
  });
  members_.push_back(std::move(state));
}

bool Job::recordGroup(pid_t group) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || !startKeeperLocked()) {
    return false;
  }
  tellKeeperLocked(static_cast<std::int32_t>(group));
  return true;
}

void Job::terminate(int reportedExitCode) {
  std::vector<std::shared_ptr<Process::State>> alive;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    alive = members_;
  }
  for (const auto& s : alive) {
    s->kill(reportedExitCode);
  }
}

void Job::close() {
  terminate(1);
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  members_.clear();
  if (keeperPipe_ >= 0) {
    tellKeeperLocked(0);
    ::close(keeperPipe_);
    keeperPipe_ = -1;
    int status = 0;
    while (::waitpid(keeperPid_, &status, 0) < 0 && errno == EINTR) {
    }
    keeperPid_ = -1;
  }
}

ProcessHandle::~ProcessHandle() {
  if (handle_ >= 0) {
    ::close(handle_);
  }
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), pid_(std::exchange(other.pid_, -1)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) {
      ::close(handle_);
    }
    handle_ = std::exchange(other.handle_, -1);
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

std::optional<ProcessHandle> ProcessHandle::open(std::int64_t pid, std::uint32_t* error) {
  std::uint32_t ignored = 0;
  std::uint32_t& code = error != nullptr ? *error : ignored;
  // Ids that no process can have are refused before they could reach the kernel truncated (a
  // 64-bit value narrowed to pid_t) or with a special meaning (0 and negative ids name groups).
  if (pid <= 0 || pid > INT_MAX) {
    code = kErrorInvalidParameter;
    return std::nullopt;
  }
  // A pidfd is close-on-exec from birth.
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) {
    code = win32ErrorFromErrno(errno);
    return std::nullopt;
  }
  code = 0;
  ProcessHandle handle;
  handle.handle_ = static_cast<int>(fd);
  handle.pid_ = static_cast<pid_t>(pid);
  return handle;
}

bool ProcessHandle::alive() const {
  if (handle_ < 0) {
    return false;
  }
  pollfd entry{handle_, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&entry, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready == 0;
}

ProcessWaitResult ProcessHandle::waitForExit(std::int64_t timeoutMs) const {
  using Status = ProcessWaitResult::Status;
  if (handle_ < 0) {
    return {Status::failed, kErrorInvalidHandle};
  }
  pollfd entry{handle_, POLLIN, 0};
  const int ready = detail::pollUntil(&entry, 1, detail::Deadline(timeoutMs));
  if (ready < 0) {
    return {Status::failed, win32ErrorFromErrno(errno)};
  }
  return {ready > 0 ? Status::exited : Status::timeout, 0};
}

void prepareSupervisorProcess() {
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
  ::signal(SIGCHLD, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void keepLargeBuffersResident(std::size_t residentBytes) {
  // The largest threshold the allocator takes for its own mappings on 64-bit systems.
  constexpr int kLargestMappingThreshold = 32 * 1024 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kLargestMappingThreshold);
  const std::size_t cap = static_cast<std::size_t>(std::numeric_limits<int>::max());
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(std::min(residentBytes, cap)));
}

std::string processImagePath(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) {
    return {};
  }
  buffer.resize(static_cast<size_t>(n));
  return buffer;
}

std::string selfExecutablePath() { return processImagePath(::getpid()); }

std::string selfExecutablePath(std::uint32_t& error) {
  // PATH_MAX bytes hold every path the kernel can report for an executable.
  std::string buffer(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0) {
    error = n < 0 ? win32ErrorFromErrno(errno) : kErrorGenFailure;
    return {};
  }
  if (static_cast<std::size_t>(n) >= buffer.size()) {
    error = kErrorInsufficientBuffer;
    return {};
  }
  error = 0;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

std::string selfExecutableDirectory() {
  std::string path = selfExecutablePath();
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string{} : path.substr(0, slash == 0 ? 1 : slash);
}

bool processIsAlive(pid_t pid) {
  if (pid <= 0) {
    return false;
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return false;
  }
  // The state follows the command name, which is in parentheses and may hold blanks.
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) {
    return false;
  }
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

pid_t currentProcessId() { return ::getpid(); }

namespace {

// The unsigned decimal number that `text` starts with (after blanks) and that ends at a blank, a
// line end or the end of the text, advancing past it.
std::optional<std::uint64_t> takeNumber(std::string_view& text) {
  const std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    return std::nullopt;
  }
  text.remove_prefix(start);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  const char* const last = text.data() + text.size();
  if (error != std::errc() || (end != last && *end != ' ' && *end != '\t' && *end != '\n')) {
    return std::nullopt;
  }
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

// None for a reading beyond what 64-bit nanoseconds hold (nearly 300 years: a corrupt record).
std::optional<std::int64_t> ticksToNs(std::uint64_t ticks, long ticksPerSecond) {
  const unsigned __int128 ns = static_cast<unsigned __int128>(ticks) * 1'000'000'000u /
                               static_cast<unsigned __int128>(ticksPerSecond);
  if (ns > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(ns);
}

std::string readProcFile(pid_t pid, const char* name) {
  if (pid <= 0) {
    return {};
  }
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<ProcessCpuTime> cpuTimeFromStatText(std::string_view text, long ticksPerSecond) {
  if (ticksPerSecond <= 0) {
    return std::nullopt;
  }
  // The command name may hold ") " itself, so the fields start after the last parenthesis.
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) {
    return std::nullopt;
  }
  text.remove_prefix(close + 1);
  // Then, as words: state, ppid, pgrp, session, tty_nr, tpgid, flags, minflt, cminflt, majflt and
  // cmajflt (tty_nr and tpgid may be negative; none is needed); then utime and stime.
  for (int word = 0; word < 11; ++word) {
    const std::size_t start = text.find_first_not_of(' ');
    const std::size_t end =
        start == std::string_view::npos ? std::string_view::npos : text.find(' ', start);
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    text.remove_prefix(end);
  }
  const std::optional<std::uint64_t> userTicks = takeNumber(text);
  const std::optional<std::uint64_t> systemTicks = takeNumber(text);
  if (!userTicks || !systemTicks) {
    return std::nullopt;
  }
  const std::optional<std::int64_t> user = ticksToNs(*userTicks, ticksPerSecond);
  const std::optional<std::int64_t> system = ticksToNs(*systemTicks, ticksPerSecond);
  if (!user || !system) {
    return std::nullopt;
  }
  return ProcessCpuTime{*user, *system};
}

std::optional<ProcessMemory> memoryFromStatusText(std::string_view text) {
  std::optional<std::uint64_t> resident;
  std::optional<std::uint64_t> peak;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    std::optional<std::uint64_t>* target = nullptr;
    if (line.starts_with("VmRSS:")) {
      target = &resident;
    } else if (line.starts_with("VmHWM:")) {
      target = &peak;
    } else {
      continue;
    }
    line.remove_prefix(6);
    const std::optional<std::uint64_t> kilobytes = takeNumber(line);
    if (!kilobytes || line.find_first_not_of(" \t") == std::string_view::npos ||
        line.substr(line.find_first_not_of(" \t")) != "kB" ||
        *kilobytes > std::numeric_limits<std::uint64_t>::max() / 1024) {
      return std::nullopt;
    }
    *target = *kilobytes * 1024;
  }
  if (!resident || !peak) {
    return std::nullopt;
  }
  return ProcessMemory{*resident, *peak};
}

std::optional<ProcessCpuTime> processCpuTime(pid_t pid) {
  const std::string text = readProcFile(pid, "stat");
  if (text.empty()) {
    return std::nullopt;
  }
  return cpuTimeFromStatText(text, ::sysconf(_SC_CLK_TCK));
}

std::optional<ProcessMemory> processMemory(pid_t pid) {
  const std::string text = readProcFile(pid, "status");
  if (text.empty()) {
    return std::nullopt;
  }
  return memoryFromStatusText(text);
}

std::optional<std::size_t> processOpenDescriptorCount(pid_t pid) {
  if (pid <= 0) {
    return std::nullopt;
  }
  // One entry per open descriptor. The listing is taken on a descriptor of its own, so counting
  // this process's table sees that one too; it is left out.
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* directory = ::opendir(path.c_str());
  if (directory == nullptr) {
    return std::nullopt;
  }
  std::size_t count = 0;
  errno = 0;
  while (const dirent* entry = ::readdir(directory)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      ++count;
    }
  }
  const bool complete = errno == 0;
  const bool self = pid == ::getpid();
  ::closedir(directory);
  // A process that has ended (a zombie's table is empty) or ended while it was listed gives no
  // count rather than a partial one.
  if (!complete || !processIsAlive(pid)) {
    return std::nullopt;
  }
  return self ? count - 1 : count;
}

std::optional<std::string> environmentVariable(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

bool setEnvironmentVariable(const std::string& name, const std::string& value) {
  if (name.empty() || name.find('=') != std::string::npos) {
    return false;
  }
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

}  // namespace kestova::platform
