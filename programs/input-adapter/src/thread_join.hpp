#pragma once
// Ending a worker thread of one of the adapter's parts. Stop may be called again after the
// thread ended by itself, and must join it then too, or the next start would find it joinable.
// Joining from the thread itself would wait forever; that mistake is reported instead.

#include <system_error>
#include <thread>

namespace poc {

// Joins `thread` when it is joinable; throws std::system_error (resource_deadlock_would_occur)
// when called on the thread itself, leaving it joinable.
inline void joinWorker(std::thread& thread) {
  if (!thread.joinable()) {
    return;
  }
  if (thread.get_id() == std::this_thread::get_id()) {
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
  }
  thread.join();
}

}  // namespace poc
