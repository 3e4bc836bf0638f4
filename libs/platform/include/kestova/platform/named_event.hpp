#pragma once
// Events that programs meet on by name, process-local events, and one wait over both.
//
// Rules every user can rely on:
// - A `NamedEvent` is a 32-byte shared-memory object that shm_open finds as
//   "/kestova-evt-" + the whole name with every `\` and `/` replaced by `_`, mode 0600. Its
//   layout, little-endian, is the contract between programs and any tool that meets on it:
//     offset  0  u32 magic 0x5456454B ("KEVT")
//     offset  4  u32 version 1
//     offset  8  u32 manual reset (0 or 1)
//     offset 12  u32 signalled (0 or 1), the futex word
//     offset 16  u64 set count, incremented by every set
//     offset 24  u32 process id of the creator
//     offset 28  u32 reserved 0
//   Set stores 1, increments the count and wakes every waiter (FUTEX_WAKE, shared: the word is
//   seen by several processes). Reset stores 0. An auto-reset event is consumed by a successful
//   test or wait, which moves the word from signalled to 0 with a compare-and-swap, so one set
//   releases exactly one waiter however many processes wait.
// - The creator writes the whole object before its name appears (it is made as an unnamed file
//   in /dev/shm, the folder of shm_open, and linked to its name once complete), so an opener never
//   sees a half-written object. Published objects are never truncated, so a mapping never faults.
// - The creator unlinks the name when it closes the event (only if the name still refers to its
//   object, and never from a forked child); mappings held by others stay valid and keep working
//   among their holders. An object whose creator has died is stale: opening it reports "not
//   found" (2) as the gone Windows object would, and creating it replaces it. "Died" is judged by
//   the creator's process id (gone, or a zombie; an object carrying this process's own id counts
//   only if this process created it), so a stale object whose id an unrelated process has taken
//   since still counts as live.
// - A creator that is killed never unlinks its names. So the first create of every program
//   removes each event object of this user in /dev/shm whose creator has certainly gone: its id
//   is free or a zombie's, or the process holding the id now started after the object was born
//   and has no mapping of it (the id was reused). An object whose creator may live, one without a
//   creator id, and anything not of this layout or owner are never touched.
// - Creating a name that a live creator holds opens that object instead (`openedExisting()`),
//   keeping its state and ignoring the requested initial state, as CreateEvent does. When its
//   reset mode differs from the requested one the create fails with 183 (already exists): such an
//   object cannot serve as the event asked for.
// - Only objects of this layout, owned by this user, are used. Anything else at the name (wrong
//   size, magic, version or reset flag, not a regular file) is refused with 6 (invalid handle) and
//   left alone; an object of another owner gives 5 (access denied).
// - A `LocalEvent` is a process-local event on an eventfd, manual or auto reset; its descriptor
//   is readable while it is signalled, so other modules can watch it as a cancel descriptor.
// - `waitAny` waits for the first of up to 64 named events, local events and plain descriptors
//   (a socket, a pidfd, the stop-signal eventfd; readable, hung up or in error counts, and nothing
//   is consumed). It returns the lowest index that is signalled and consumes only that object.
//   Futex words cannot be polled, so the wait is joined inside this module: named events alone
//   are waited for on the calling thread (FUTEX_WAIT for one, futex_waitv for several); a set
//   that mixes them with descriptors polls the descriptors on the calling thread while a helper
//   thread, with every signal blocked, waits on the futex words and wakes the poll through an
//   eventfd (on kernels without futex_waitv, one helper per named event). Helpers live only for
//   the wait. Callers never poll in time slices.
// - A wait ends only when an object is signalled, the timeout runs out or a call fails. A signal
//   that interrupts it (EINTR) resumes it with the time that is left; never an early timeout.
//   A wait can be cancelled by putting a `LocalEvent` in its set and setting it.
// - Failures carry Win32-equivalent codes from `errors`. Owners are move-only and release the
//   mapping or descriptor in their destructor. One event may be used by several threads at once;
//   it must outlive every wait on it.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>

namespace kestova::platform {

enum class EventReset { manual, automatic };

struct EventWaitResult {
  enum class Status { signalled, timeout, failed };
  Status status = Status::failed;
  std::size_t index = 0;    // the object that ended the wait (signalled)
  std::uint32_t error = 0;  // Win32-equivalent code (failed)

  bool signalled() const { return status == Status::signalled; }
  bool timedOut() const { return status == Status::timeout; }
};

// The most objects one wait takes (Windows' MAXIMUM_WAIT_OBJECTS).
inline constexpr std::size_t kMaxWaitObjects = 64;

class NamedEvent {
 public:
  NamedEvent() = default;
  ~NamedEvent();
  NamedEvent(NamedEvent&& other) noexcept;
  NamedEvent& operator=(NamedEvent&& other) noexcept;
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // Creates the event `name` (the Windows name, "Local\..."), replacing a stale object. A live
  // one is opened instead (see the rules above). Codes: 87 for an empty name, a NUL byte or a
  // name too long for a file name; 6 or 5 for a foreign object; 183 for a reset-mode mismatch.
  static std::optional<NamedEvent> create(const std::string& name, EventReset reset,
                                          bool initiallySignalled, std::uint32_t* error);
  // Opens an existing event. Codes: 2 when there is none (or only a stale one), 6 for an object
  // of the wrong size, magic, version or reset flag, 5 for one of another owner.
  static std::optional<NamedEvent> open(const std::string& name, std::uint32_t* error);

  // The shm_open name of an event name: "/kestova-evt-" + name with `\` and `/` as `_`.
  static std::string objectName(const std::string& name);

  bool valid() const { return words_ != nullptr; }
  // True when this object created the event (and so unlinks its name on close).
  bool isCreator() const { return creator_; }
  // True when `create` found a live event of that name and opened it.
  bool openedExisting() const { return openedExisting_; }
  EventReset resetMode() const { return manual_ ? EventReset::manual : EventReset::automatic; }

  // False only for an invalid (moved-from) object.
  bool set();
  bool reset();
  // Signalled right now? Consumes an auto-reset event when it is.
  bool test();
  // Waits up to timeoutMs (negative: without limit); 0 only tests.
  EventWaitResult wait(std::int64_t timeoutMs);
  // How many times the event has been set since it was created.
  std::uint64_t setCount() const;

 private:
  friend struct WaitAccess;
  void close();

  void* words_ = nullptr;  // the 32-byte shared object
  bool manual_ = false;
  bool creator_ = false;
  bool openedExisting_ = false;
  int creatorPid_ = 0;     // the process that may unlink (not a forked child of it)
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  std::string objectName_;
};

class LocalEvent {
 public:
  LocalEvent() = default;
  ~LocalEvent();
  LocalEvent(LocalEvent&& other) noexcept;
  LocalEvent& operator=(LocalEvent&& other) noexcept;
  LocalEvent(const LocalEvent&) = delete;
  LocalEvent& operator=(const LocalEvent&) = delete;

  // A new event; failure codes come from eventfd (too many descriptors ...).
  static std::optional<LocalEvent> create(EventReset reset, bool initiallySignalled,
                                          std::uint32_t* error);

  bool valid() const { return handle_ >= 0; }
  EventReset resetMode() const { return manual_ ? EventReset::manual : EventReset::automatic; }
  // The eventfd: readable while the event is signalled. Owned by this object.
  int handle() const { return handle_; }

  bool set();
  bool reset();
  bool test();
  EventWaitResult wait(std::int64_t timeoutMs);

 private:
  int handle_ = -1;
  bool manual_ = false;
};

// One entry of a wait: a reference to an event (which must outlive the wait) or a descriptor
// that this module only watches.
class WaitObject {
 public:
  // Implicit, so that a set reads as a list of events: waitAny({stop, cancel}, -1).
  WaitObject(NamedEvent& event) : kind_(Kind::named), named_(&event) {}
  WaitObject(LocalEvent& event) : kind_(Kind::local), local_(&event) {}
  // Readable, hung up or in error counts as signalled; nothing is read from it.
  static WaitObject descriptor(int handle) { return WaitObject(handle); }

 private:
  friend struct WaitAccess;
  enum class Kind { named, local, descriptor };
  explicit WaitObject(int handle) : kind_(Kind::descriptor), handle_(handle) {}
  Kind kind_;
  NamedEvent* named_ = nullptr;
  LocalEvent* local_ = nullptr;
  int handle_ = -1;
};

// Waits up to timeoutMs (negative: without limit; 0: test only) until one of the objects is
// signalled; returns the lowest such index and consumes only that object. Codes: 87 for an empty
// set or more than kMaxWaitObjects, 6 for an invalid event or descriptor.
EventWaitResult waitAny(std::span<const WaitObject> objects, std::int64_t timeoutMs);
EventWaitResult waitAny(std::initializer_list<WaitObject> objects, std::int64_t timeoutMs);

}  // namespace kestova::platform
