#pragma once
// Child processes, kill-on-close jobs and exit codes; handles of other processes; the CPU time,
// memory and open descriptors of a process.
//
// Children start from argument vectors (no shell, no re-quoting). An exec failure comes back
// synchronously as a Win32-equivalent code. A process started into a Job leads a process group
// of its own, which the job records; terminating or closing the job sends SIGKILL to every
// recorded group, and a process killed that way reports the exit code the job was terminated
// with. A process killed by any other signal reports 128 + the signal number.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestova::platform {

// How a standard handle of the child is set up.
struct ChildStdio {
  enum class Kind { inherit, null, file };
  Kind kind = Kind::inherit;
  std::string path;  // for Kind::file: created anew (truncated), write-only

  static ChildStdio inherit() { return {}; }
  static ChildStdio null() { return {Kind::null, {}}; }
  static ChildStdio file(std::string p) { return {Kind::file, std::move(p)}; }
};

struct ProcessOptions {
  std::string executable;               // path; becomes argv[0]
  std::vector<std::string> arguments;   // argv[1..]
  std::string workingDirectory;         // empty: the parent's
  ChildStdio standardInput;
  ChildStdio standardOutput;
  ChildStdio standardError;
  // Added to (or replacing entries of) the parent's environment.
  std::vector<std::pair<std::string, std::string>> environment;
  // A child started without a job stays in its parent's process group unless this is set
  // (a child that must not receive the terminal's Ctrl+C).
  bool ownProcessGroup = false;
  // SIGKILL the child when this process dies abruptly (PR_SET_PDEATHSIG). The signal follows the
  // thread that forked, so every such child is forked by one internal thread that lives as long
  // as the program, whichever thread calls `start` (a monitor thread that is joined later may
  // start them).
  bool killWithParent = false;

  // --- Children of a single-threaded program ----------------------------------------------
  // killWithParent children are forked by the calling thread itself, not by the internal
  // starter thread. Only for a caller whose thread lives as long as the program (the main
  // thread of a program that waits for its one child): the parent-death signal follows the
  // thread that forked, and this spares such a program a thread of its own.
  bool forkOnCallingThread = false;
};

class Job;

// The outcome of a start: either a running process or the reason it is not.
struct StartError {
  enum class Stage { stdio, exec, job };
  Stage stage = Stage::exec;
  std::uint32_t code = 0;  // Win32-equivalent code (exec: 2 not found, 5 no permission ...)
  std::string path;        // the file concerned, for stdio failures
};

class Process {
 public:
  Process() = default;
  ~Process();  // does not kill; reaps if it can without waiting
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts a child. With a job, the child leads its own process group, recorded by the job.
  static std::optional<Process> start(const ProcessOptions& options, Job* job, StartError* error);

  bool valid() const { return state_ != nullptr; }
  pid_t pid() const;

  // The exit code once the process has ended, without waiting.
  std::optional<int> exitCode();
  // Waits at most timeoutMs (negative: without limit) for the end.
  std::optional<int> waitForExit(std::int64_t timeoutMs);
  // SIGKILL; the process then reports `reportedExitCode` (125, 126 ...).
  bool terminate(int reportedExitCode);

  // Signals the process itself (not its group): a stop request (SIGINT, SIGTERM, and the
  // terminal's other two: SIGHUP when it went away, SIGQUIT for Ctrl+Break) that its own handlers
  // act on, a pause and resume (SIGSTOP, SIGCONT), or an abrupt end (SIGKILL, which then reports
  // 137). False once it has ended.
  enum class Signal { interrupt, terminate, pause, resume, kill, hangup, quit };
  bool sendSignal(Signal signal);

  // Waits at most timeoutMs (negative: without limit) until at least one of the processes has
  // ended; returns at once when one already has. True when one has ended. A supervisor that
  // polls its children uses it in place of a plain sleep, so an exit is seen at once. Invalid
  // entries and null pointers are skipped.
  static bool waitForAny(const std::vector<Process*>& processes, std::int64_t timeoutMs);

  struct State;

 private:
  explicit Process(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static std::optional<Process> startHere(const ProcessOptions& options, Job* job,
                                          StartError* error);
  std::shared_ptr<State> state_;
};

// A kill-on-close group of processes.
//
// A job made with OwnerDeath::killMembers also holds a keeper process: it learns every recorded
// process group over a pipe and SIGKILLs them all when that pipe reaches end of file because
// this process died without closing the job (a SIGKILL), so the members' own children end too,
// which a parent-death signal (direct children only) cannot do. A member is held before exec
// until its keeper knows its group, so no moment exists in which it could escape; a start into a
// closed job, or one whose keeper cannot be started, fails (stage job). A job closed normally
// disarms its keeper first. The keeper holds no descriptor of this process but its pipe (its standard handles
// are /dev/null) and ignores the terminal's interrupt, quit and hang-up signals.
class Job {
 public:
  enum class OwnerDeath { ignore, killMembers };

  Job() = default;
  explicit Job(OwnerDeath ownerDeath) : ownerDeath_(ownerDeath) {}
  ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // SIGKILL to every recorded process group, also to the group of a member that has already
  // ended (what it started may still run); members then report `reportedExitCode`. Close a job
  // soon after its members are seen to end, while their group ids cannot have been reused.
  void terminate(int reportedExitCode);
  // The same as the destructor: ends every member still alive (reported code 1, as a job
  // closed with kill-on-close does).
  void close();

 private:
  friend class Process;
  void add(std::shared_ptr<Process::State> state);
  // Tells the keeper (started on first use) about a new member's group, before the member may
  // run. False when the job is closed or no keeper can be started.
  bool recordGroup(pid_t group);
  // Starts the keeper when none runs yet; with mutex_ held. False when it cannot be started.
  bool startKeeperLocked();
  void tellKeeperLocked(std::int32_t message);
  OwnerDeath ownerDeath_ = OwnerDeath::ignore;
  int keeperPipe_ = -1;    // write end; -1 while no keeper runs
  pid_t keeperPid_ = -1;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Process::State>> members_;
  bool closed_ = false;
};

// The result of waiting for a process to end.
struct ProcessWaitResult {
  enum class Status { exited, timeout, failed };
  Status status = Status::failed;
  std::uint32_t error = 0;  // Win32-equivalent code (failed)

  bool exited() const { return status == Status::exited; }
};

// An owning handle of another process (not necessarily a child), opened by its id: the
// counterpart of OpenProcess with SYNCHRONIZE access.
//
// It holds a pidfd, so it keeps referring to the process it was opened on even after that id is
// reused; it can tell whether that process still runs and wait for its end, but reads no exit code
// (only a parent can). The handle is move-only and closes the pidfd in its destructor. A signal
// that interrupts a wait resumes it with the time that is left.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ~ProcessHandle();
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  // Opens the process `pid`. Codes: 87 for no such process (ESRCH) or an id outside 1..INT_MAX,
  // 5 when it may not be opened (EPERM), others through `errors`. A process that has ended but
  // not yet been reaped still opens, and reports that it is not alive.
  static std::optional<ProcessHandle> open(std::int64_t pid, std::uint32_t* error);

  bool valid() const { return handle_ >= 0; }
  pid_t pid() const { return pid_; }
  // True while the process runs; never waits.
  bool alive() const;
  // Waits at most timeoutMs (negative: without limit) for the process to end.
  ProcessWaitResult waitForExit(std::int64_t timeoutMs) const;
  // The pidfd: readable once the process has ended. For waits on several objects at once
  // (`named_event`'s waitAny as a descriptor); owned by this handle.
  int waitHandle() const { return handle_; }

 private:
  int handle_ = -1;
  pid_t pid_ = -1;
};

// Prepares the calling process to supervise children: reopens closed fds 0-2 on /dev/null,
// resets SIGCHLD to its default disposition (an ignored SIGCHLD loses every exit code) and
// unblocks SIGINT, SIGTERM and SIGHUP.
void prepareSupervisorProcess();

// Keeps frame-sized buffers (up to 32 MiB) on the heap, and up to `residentBytes` of free heap
// mapped. A program that receives multi-megabyte frames many times a second on one thread and
// frees them on another would otherwise have each frame's pages mapped, faulted in and unmapped
// again: by default the allocator serves such sizes with their own mappings and gives the heap's
// free top back after every burst of frees. Memory of a full queue then stays resident after it
// drains (the peak is unchanged). Process-wide: call once at start, before other threads run.
void keepLargeBuffersResident(std::size_t residentBytes);

// The absolute path of the running executable (/proc/self/exe).
std::string selfExecutablePath();
// The same; on failure the result is empty and `error` holds the Win32-equivalent code of the
// failure (never 0; a path longer than the read buffer gives 122, the buffer-too-small code).
std::string selfExecutablePath(std::uint32_t& error);
// The folder that holds the running executable.
std::string selfExecutableDirectory();
// The image path of another process (/proc/PID/exe), empty when it cannot be read.
std::string processImagePath(pid_t pid);
// Signals a process that this program did not start (a supervisor's child, seen by its id).
// False when there is no such process or it may not be signalled.
bool signalProcess(pid_t pid, Process::Signal signal);
// True while a process with this id exists and is not a zombie.
bool processIsAlive(pid_t pid);
// The id of the calling process.
pid_t currentProcessId();

// What every thread of this process is doing now, for a log written when something hangs (no
// debugger needed): per thread a line "thread <id> \"<name>\"" and its frames, innermost first,
// each as "#<n> 0x<address> <symbol>+0x<offset> (<module>+0x<offset in module>)" with whatever of
// the symbol is known (functions the executable does not export show only the module offset,
// which `addr2line -f -C -e <module>` names). Each thread is interrupted by a real-time signal of
// this module and records its stack in the handler; a thread that blocks that signal (as the
// PulseAudio client's threads do) is listed without frames at once, and one that has not
// answered within `answerTimeoutMs` is listed as such. A system call the signal interrupts
// restarts where the system restarts calls (others return EINTR, as with any signal). Any
// thread may ask; reports are made one at a time.
std::string threadStacksReport(std::int64_t answerTimeoutMs = 500);

// ---------------------------------------------------------------------------------------------
// Finding a program on PATH

// The program `name` as execvp would find it, resolved before any fork so that a missing
// program is reported by the caller, not by a child. A name that holds a slash is taken as a
// path. Otherwise every entry of `searchPath` is tried in order (an empty entry is the current
// directory; when PATH is unset the system's default search path is used), and the first regular
// file that this process may execute wins. None when there is no such file; `error` (when given)
// then holds the Win32-equivalent code: 2 for not found, 5 when a match exists but may not be
// executed.
std::optional<std::string> findExecutableOnPath(std::string_view name,
                                                std::uint32_t* error = nullptr);
std::optional<std::string> findExecutableOnPath(std::string_view name,
                                                const std::optional<std::string>& searchPath,
                                                std::uint32_t* error = nullptr);

// CPU time a process has used so far, in all its threads (ended ones included), as the kernel
// accounts it in clock ticks (10 ms at the usual 100 Hz): a reading is only as fine as that, so
// measure differences over seconds.
struct ProcessCpuTime {
  std::int64_t userNs = 0;
  std::int64_t systemNs = 0;
  std::int64_t totalNs() const { return userNs + systemNs; }
};

// A process's resident memory now and the most it has had resident so far.
struct ProcessMemory {
  std::uint64_t residentBytes = 0;      // VmRSS
  std::uint64_t peakResidentBytes = 0;  // VmHWM
};

// None when there is no such process (or it has been reaped) or its record cannot be read; a
// process that has ended but is not reaped yet still has its CPU time but no memory.
std::optional<ProcessCpuTime> processCpuTime(pid_t pid);
std::optional<ProcessMemory> processMemory(pid_t pid);
// How many descriptors (files, sockets, pipes, event and timer descriptors) a process holds open
// now. A leak of any of them shows as a count that keeps growing. None when there is no such
// process (or it has ended: its table is gone even before it is reaped) or its table may not be
// read (another user's process).
std::optional<std::size_t> processOpenDescriptorCount(pid_t pid);

// The readers behind them, on the text of /proc/<pid>/stat (whose command name, in parentheses,
// may itself hold blanks and parentheses) with the clock ticks per second, and on the text of
// /proc/<pid>/status. None when a needed field is missing, not a number, or too large for its
// result (a corrupt record).
std::optional<ProcessCpuTime> cpuTimeFromStatText(std::string_view text, long ticksPerSecond);
std::optional<ProcessMemory> memoryFromStatusText(std::string_view text);

// ---- Load sampling ------------------------------------------------------------------------------
// A process watched for its load over a long run, by a sampler that reads it once a second.
//
// An id alone is not a process: once the process ends and is reaped, /proc/<id> vanishes, and a
// later process may take the id, whose figures would then pass for the watched one's (a CPU time
// that jumps or runs backwards). A probe therefore holds the process's pidfd and the start time
// its record carried when it was opened (field 22 of /proc/<pid>/stat, clock ticks after boot),
// and gives a reading only while the pidfd shows the process alive after the read and the record
// still carries that start time. Anything else is a failed read (none), never a wrong figure. A
// probe is move-only and may be read from one thread at a time.

// Resident and private memory of a process.
struct ProcessMemoryUse {
  std::uint64_t residentBytes = 0;  // VmRSS
  std::uint64_t privateBytes = 0;   // RssAnon + VmSwap: memory no other process shares
};

class ProcessLoadProbe {
 public:
  // Opens `pid`. Codes as ProcessHandle::open; 87 as well when its record cannot be read (it was
  // reaped meanwhile).
  static std::optional<ProcessLoadProbe> open(std::int64_t pid, std::uint32_t* error);

  pid_t pid() const { return handle_.pid(); }
  std::uint64_t startTimeTicks() const { return startTicks_; }
  // CPU time of the process's own threads (not of its children); none once it is no longer the
  // process that was opened, or when its record cannot be read.
  std::optional<ProcessCpuTime> cpuTime() const;
  // Its memory; none under the same conditions.
  std::optional<ProcessMemoryUse> memoryUse() const;

 private:
  bool stillTheSameProcess() const;
  ProcessHandle handle_;
  std::uint64_t startTicks_ = 0;
};

// The readers behind the probe, on the texts of /proc/<pid>/stat and /proc/<pid>/status. None
// when a needed field is missing, not a number, or too large for its result.
std::optional<std::uint64_t> startTimeFromStatText(std::string_view text);
std::optional<ProcessMemoryUse> memoryUseFromStatusText(std::string_view text);

// Processors online now (at least 1): a load over the whole machine divides by it.
std::uint32_t onlineProcessorCount();

// An environment variable of this process: none when it is not set, "" when it is set but empty.
std::optional<std::string> environmentVariable(const std::string& name);
// Sets an environment variable of this process, replacing its value; children started afterwards
// inherit it. False when the name is empty or holds "=", or the system refuses.
bool setEnvironmentVariable(const std::string& name, const std::string& value);

}  // namespace kestova::platform
