#include "kestova/platform/shared_library.hpp"

#include <dlfcn.h>

namespace kestova::platform {

SharedLibrary::~SharedLibrary() { close(); }

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

bool SharedLibrary::open(const std::string& path, std::string& error) {
  close();
  if (path.empty()) {
    // dlopen(NULL) would hand back the main program itself.
    error = "empty library path";
    return false;
  }
  dlerror();  // clear a message left by an earlier call of this thread
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* message = dlerror();
    error = message != nullptr ? message : "cannot load " + path;
    return false;
  }
  error.clear();
  return true;
}

void* SharedLibrary::symbol(const char* name) const {
  if (handle_ == nullptr || name == nullptr) {
    return nullptr;
  }
  return dlsym(handle_, name);
}

void SharedLibrary::close() {
  if (handle_ != nullptr) {
    dlclose(handle_);
    handle_ = nullptr;
  }
}

}  // namespace kestova::platform
