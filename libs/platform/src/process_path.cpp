// Finding a program on PATH, the way execvp does, but before any fork.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kestova/platform/errors.hpp"
#include "kestova/platform/process.hpp"

namespace kestova::platform {

namespace {

// Keeping forbidden apart from absent lets a search go on past a file it may not run and still
// report access denied at the end.
enum class Candidate { runnable, forbidden, absent };

// Symbolic links are followed, so a link to a regular file counts; a directory, or a path stat
// fails on for whatever reason, is absent.
Candidate examine(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return Candidate::absent;
  }
  return ::access(path.c_str(), X_OK) == 0 ? Candidate::runnable : Candidate::forbidden;
}

std::string defaultSearchPath() {
  const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
  if (size == 0) {
    return "/bin:/usr/bin";
  }
  std::string path(size, '\0');
  ::confstr(_CS_PATH, path.data(), size);
  // The size confstr returns includes the terminating null, which must not become part of the last
  // directory's name.
  path.resize(size - 1);
  return path;
}

}  // namespace

std::optional<std::string> findExecutableOnPath(std::string_view name, std::uint32_t* error) {
  return findExecutableOnPath(name, environmentVariable("PATH"), error);
}

std::optional<std::string> findExecutableOnPath(std::string_view name,
                                                const std::optional<std::string>& searchPath,
                                                std::uint32_t* error) {
  std::uint32_t ignored = 0;
  std::uint32_t& code = error != nullptr ? *error : ignored;
  // Set first, so the early returns for an empty name or an absent path already carry the right
  // code.
  code = kErrorFileNotFound;
  if (name.empty()) {
    return std::nullopt;
  }
  if (name.find('/') != std::string_view::npos) {
    const std::string path(name);
    switch (examine(path)) {
      case Candidate::runnable:
        code = 0;
        return path;
      case Candidate::forbidden:
        code = kErrorAccessDenied;
        return std::nullopt;
      case Candidate::absent:
        return std::nullopt;
    }
  }
  // Only a missing search path gets the default; an empty one is a single empty entry, so just
  // "./name" is tried.
  const std::string list = searchPath ? *searchPath : defaultSearchPath();
  bool sawForbidden = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = list.find(':', start);
    const std::string directory =
        list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry means the current directory: "/a::/b" with "x" tries "/a/x", "./x", then
    // "/b/x".
    const std::string candidate = (directory.empty() ? "." : directory) + "/" + std::string(name);
    switch (examine(candidate)) {
      case Candidate::runnable:
        code = 0;
        return candidate;
      case Candidate::forbidden:
        sawForbidden = true;
        break;
      case Candidate::absent:
        break;
    }
    if (end == std::string::npos) {
      break;
    }
    // After a trailing colon this equals the list's length, which substr accepts, giving one last
    // empty entry.
    start = end + 1;
  }
  // As execvp: a match that may not be run is reported as such, when nothing runnable follows.
  code = sawForbidden ? kErrorAccessDenied : kErrorFileNotFound;
  return std::nullopt;
}

}  // namespace kestova::platform
