#pragma once
// Libraries loaded at run time (a vendor runtime that the program must not link against).
//
// Rules every user can rely on:
// - `SharedLibrary` owns one loader handle; it is move-only and releases the handle in its
//   destructor (or in `close`).
// - Every load resolves all of the library's symbols at once (RTLD_NOW): a library whose
//   dependencies are missing or incomplete fails to open, with the loader's message, instead of
//   aborting the process at its first call.
// - The library's symbols stay local to it (RTLD_LOCAL): they never satisfy another library's
//   undefined symbols, and two libraries exporting the same name do not collide.
// - A path that contains a '/' names that file; a bare file name goes through the loader's
//   search (LD_LIBRARY_PATH, the cache, the default folders), as the loader does for any library.
// - Releasing the handle need not unload the code: the loader keeps a library that is still
//   referenced elsewhere, or marked non-unloadable, mapped. A library loaded again may therefore
//   find its static data as the previous load left it; neither side may rely on a reset.
// - Pointers from `symbol` are valid only while the library is open.
// - Failures never throw: `open` gives false and the loader's text.

#include <string>

namespace kestova::platform {

class SharedLibrary {
 public:
  SharedLibrary() = default;
  ~SharedLibrary();
  SharedLibrary(SharedLibrary&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Loads the library at `path` (see the rules for bare names), closing any library held before.
  // False with the loader's message in `error` when it cannot be loaded; `error` is cleared on
  // success.
  bool open(const std::string& path, std::string& error);

  bool isOpen() const { return handle_ != nullptr; }
  explicit operator bool() const { return isOpen(); }

  // The address of the exported symbol `name`, or null when the library does not export it (or
  // none is open).
  void* symbol(const char* name) const;

  // Releases the handle (see the rules: the code may stay mapped). Safe when nothing is open.
  void close();

 private:
  void* handle_ = nullptr;
};

}  // namespace kestova::platform
