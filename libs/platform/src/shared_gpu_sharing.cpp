// Shared textures and fences of the software device: files in /dev/shm that other processes open
// by token, and fences whose waits are futex waits on the shared mapping.

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "kestova/platform/errors.hpp"
#include "kestova/platform/shared_gpu.hpp"
#include "shared_gpu_storage.hpp"
#include "wait_support.hpp"

static_assert(std::endian::native == std::endian::little,
              "the shared object headers are little-endian and written in place");

namespace kestova::platform {

namespace {

constexpr std::size_t kHeaderBytes = 64;
constexpr std::uint32_t kTextureMagic = 0x5845544B;  // "KTEX"
constexpr std::uint32_t kFenceMagic = 0x434E464B;    // "KFNC"
constexpr std::uint32_t kLayoutVersion = 1;
constexpr std::uint32_t kKindTexture = 1;
constexpr std::uint32_t kKindFence = 2;
constexpr std::uint32_t kNv12Format = 103;

// Fence layout offsets.
constexpr std::size_t kFenceLuidOffset = 16;
constexpr std::size_t kFenceValueOffset = 24;
constexpr std::size_t kFenceWordOffset = 32;

// The folders a shared file may live in, in order of preference. Names are links, which must be
// on the file's own file system, so a name sits beside its file.
constexpr const char* kFolders[] = {"/dev/shm", "/tmp"};
constexpr std::string_view kNamePrefix = "kestova-h-";

std::uint32_t readU32(const std::uint8_t* bytes, std::size_t offset) {
  std::uint32_t value;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

std::uint64_t readU64(const std::uint8_t* bytes, std::size_t offset) {
  std::uint64_t value;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

void writeU32(std::uint8_t* bytes, std::size_t offset, std::uint32_t value) {
  std::memcpy(bytes + offset, &value, sizeof value);
}

void writeU64(std::uint8_t* bytes, std::size_t offset, std::uint64_t value) {
  std::memcpy(bytes + offset, &value, sizeof value);
}

bool validToken(std::uint64_t token) { return token != 0 && token != ~std::uint64_t{0}; }

// A random token that a receiver can tell from "no handle" (0) and INVALID_HANDLE_VALUE.
bool drawToken(std::uint64_t& token) {
  do {
    std::uint64_t value = 0;
    ssize_t got;
    do {
      got = ::getrandom(&value, sizeof value, 0);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof value)) {
      return false;
    }
    token = value;
  } while (!validToken(token));
  return true;
}

std::string folderPath(const char* folder, std::string_view name) {
  std::string path(folder);
  path += '/';
  path += name;
  return path;
}

// "kestova-h-<pid>-<token>" parsed strictly (decimal, no leading zeros, nothing after).
bool parseHandleName(std::string_view name, std::int64_t& pid, std::uint64_t& token) {
  if (name.substr(0, kNamePrefix.size()) != kNamePrefix) {
    return false;
  }
  name.remove_prefix(kNamePrefix.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos) {
    return false;
  }
  const std::string_view pidText = name.substr(0, dash);
  const std::string_view tokenText = name.substr(dash + 1);
  auto decimal = [](std::string_view text, auto& value) {
    if (text.empty() || (text.size() > 1 && text[0] == '0')) {
      return false;
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size();
  };
  return decimal(pidText, pid) && decimal(tokenText, token) && pid > 0;
}

long futexWait(std::uint32_t* word, std::uint32_t expected, const timespec* deadline,
               bool shared) {
  // FUTEX_WAIT_BITSET measures an absolute deadline on CLOCK_MONOTONIC.
  const int op = shared ? FUTEX_WAIT_BITSET : FUTEX_WAIT_BITSET_PRIVATE;
  return ::syscall(SYS_futex, word, op, expected, deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void futexWakeAll(std::uint32_t* word, bool shared) {
  ::syscall(SYS_futex, word, shared ? FUTEX_WAKE : FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr,
            0);
}

}  // namespace

// ---- Shared files -------------------------------------------------------------------------------

namespace detail {

std::unique_ptr<SharedObjectFile> SharedObjectFile::create(std::size_t size,
                                                           std::uint32_t* result) {
  int fd = -1;
  int savedErrno = 0;
  const char* folder = nullptr;
  for (const char* candidate : kFolders) {
    fd = ::open(candidate, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      savedErrno = errno;
      continue;
    }
    // Reserve the pages: a tmpfs that fills up later would otherwise kill the writer with
    // SIGBUS in the middle of a copy instead of refusing the object here.
    int reserved = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (reserved == 0 && ::fchmod(fd, 0600) != 0) {
      reserved = errno;
    }
    if (reserved != 0) {
      savedErrno = reserved;
      ::close(fd);
      fd = -1;
      continue;
    }
    folder = candidate;
    break;
  }
  if (fd < 0) {
    *result = savedErrno == ENOSPC || savedErrno == ENOMEM
                  ? kGpuOutOfMemory
                  : hresultFromWin32(win32ErrorFromErrno(savedErrno));
    return nullptr;
  }
  // MAP_POPULATE: the pages are in place before the first frame, which must not pay for
  // hundreds of page faults inside a frame interval.
  void* mapping =
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
  struct stat status {};
  if (mapping == MAP_FAILED || ::fstat(fd, &status) != 0) {
    if (mapping != MAP_FAILED) {
      ::munmap(mapping, size);
    }
    ::close(fd);
    *result = kGpuOutOfMemory;
    return nullptr;
  }
  std::unique_ptr<SharedObjectFile> file(new SharedObjectFile());
  file->fd_ = fd;
  file->base_ = static_cast<std::uint8_t*>(mapping);
  file->size_ = size;
  file->folder_ = folder;
  file->device_ = status.st_dev;
  file->inode_ = status.st_ino;
  *result = kGpuOk;
  return file;
}

std::unique_ptr<SharedObjectFile> SharedObjectFile::open(std::uint64_t token, HeaderCheck check,
                                                         const void* context,
                                                         std::uint32_t* result) {
  if (!validToken(token)) {
    *result = kGpuInvalidHandle;
    return nullptr;
  }
  const std::string name = sharedHandleName(::getpid(), token);
  int fd = -1;
  const char* folder = nullptr;
  for (const char* candidate : kFolders) {
    // O_NOFOLLOW: a planted symbolic link never leads elsewhere. O_NONBLOCK: a planted FIFO
    // cannot hold the open.
    fd = ::open(folderPath(candidate, name).c_str(),
                O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
      folder = candidate;
      break;
    }
    if (errno != ENOENT) {
      // Something other than a regular file sits at the name (a link, a folder, a device).
      const bool notAnObject = errno == ELOOP || errno == EISDIR || errno == ENXIO;
      *result = notAnObject ? kGpuAccessDenied : hresultFromWin32(win32ErrorFromErrno(errno));
      return nullptr;
    }
  }
  if (fd < 0) {
    *result = kGpuFileNotFound;
    return nullptr;
  }
  auto refuse = [&](std::uint32_t code) -> std::unique_ptr<SharedObjectFile> {
    ::close(fd);
    *result = code;
    return nullptr;
  };
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    return refuse(hresultFromWin32(win32ErrorFromErrno(errno)));
  }
  // Only objects this module made for this user: anyone can create names in /dev/shm.
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
    return refuse(kGpuAccessDenied);
  }
  if (status.st_size < static_cast<off_t>(kHeaderBytes)) {
    return refuse(kGpuInvalidArgument);
  }
  std::uint8_t header[kHeaderBytes];
  ssize_t got;
  do {
    got = ::pread(fd, header, sizeof header, 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof header)) {
    return refuse(kGpuInvalidArgument);
  }
  // The header decides the size the reader will touch; a file of another size is refused here,
  // before a mapping could fault past its end.
  if (const std::uint32_t code =
          check(header, static_cast<std::uint64_t>(status.st_size), context);
      code != kGpuOk) {
    return refuse(code);
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  void* mapping =
      ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (mapping == MAP_FAILED) {
    return refuse(kGpuOutOfMemory);
  }
  std::unique_ptr<SharedObjectFile> file(new SharedObjectFile());
  file->fd_ = fd;
  file->base_ = static_cast<std::uint8_t*>(mapping);
  file->size_ = size;
  file->folder_ = folder;
  file->device_ = status.st_dev;
  file->inode_ = status.st_ino;
  *result = kGpuOk;
  return file;
}

SharedObjectFile::~SharedObjectFile() {
  // Names the other process never had closed: remove them while they still lead to this object
  // (a name of the same text made later for another object is left alone).
  for (const std::string& path : names_) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && status.st_dev == device_ &&
        status.st_ino == inode_) {
      ::unlink(path.c_str());
    }
  }
  if (base_ != nullptr) {
    ::munmap(base_, size_);
  }
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::uint32_t SharedObjectFile::linkFor(pid_t pid, std::uint64_t& token) {
  std::lock_guard lock(namesMutex_);
  // Forget names that were closed meanwhile, so a long-lived object keeps a short list.
  std::erase_if(names_, [](const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) != 0;
  });
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::uint64_t drawn = 0;
    if (!drawToken(drawn)) {
      return win32ErrorFromErrno(errno != 0 ? errno : EIO);
    }
    const std::string path = folderPath(folder_.c_str(), sharedHandleName(pid, drawn));
    // Linking an O_TMPFILE file through its /proc/self/fd entry gives it a name without any
    // privilege; the name refers to the very inode this process maps.
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      names_.push_back(path);
      token = drawn;
      return 0;
    }
    if (errno != EEXIST) {
      return win32ErrorFromErrno(errno);
    }
    // The token is in use for that process already: draw another, so the handles a process
    // holds at once are always distinct.
  }
  return kErrorAlreadyExists;
}

namespace {

class SharedTextureStorage final : public TextureStorage {
 public:
  explicit SharedTextureStorage(std::unique_ptr<SharedObjectFile> file) : file_(std::move(file)) {
    bytes_ = file_->base() + kHeaderBytes;
  }
  SharedObjectFile* sharedFile() const override { return file_.get(); }

 private:
  std::unique_ptr<SharedObjectFile> file_;
};

std::uint64_t textureFileSize(std::uint32_t rowPitch, std::uint32_t height) {
  return kHeaderBytes + std::uint64_t{rowPitch} * (std::uint64_t{height} + height / 2);
}

struct TextureCheckContext {
  AdapterLuid luid;
  bool checkLuid = true;
};

// Everything a reader relies on: the layout, a picture this device can hold, and a file of
// exactly the size the header describes.
std::uint32_t checkTextureHeader(const std::uint8_t* h, std::uint64_t fileSize,
                                 const void* context) {
  const auto& expected = *static_cast<const TextureCheckContext*>(context);
  const std::uint32_t width = readU32(h, 24);
  const std::uint32_t height = readU32(h, 28);
  const std::uint32_t pitch = readU32(h, 44);
  if (readU32(h, 0) != kTextureMagic || readU32(h, 4) != kLayoutVersion ||
      readU32(h, 8) != kKindTexture || readU32(h, 12) != kNv12Format || readU64(h, 56) != 0) {
    return kGpuInvalidArgument;
  }
  if (expected.checkLuid && readU64(h, 16) != expected.luid.value()) {
    return kGpuInvalidArgument;
  }
  if (width == 0 || height == 0 || width > kMaxTextureDimension ||
      height > kMaxTextureDimension || width % 2 != 0 || height % 2 != 0) {
    return kGpuInvalidArgument;
  }
  // One subresource is all this layout holds.
  if (readU32(h, 32) != 1 || readU32(h, 36) != 1 || readU32(h, 40) != 1) {
    return kGpuInvalidArgument;
  }
  if (pitch < width || pitch % 64 != 0 || fileSize != textureFileSize(pitch, height)) {
    return kGpuInvalidArgument;
  }
  return kGpuOk;
}

std::uint32_t checkFenceHeader(const std::uint8_t* h, std::uint64_t fileSize,
                               const void* context) {
  const auto& luid = *static_cast<const AdapterLuid*>(context);
  if (fileSize != kHeaderBytes || readU32(h, 0) != kFenceMagic ||
      readU32(h, 4) != kLayoutVersion || readU32(h, 8) != kKindFence || readU32(h, 12) != 0 ||
      readU64(h, kFenceLuidOffset) != luid.value()) {
    return kGpuInvalidArgument;
  }
  return kGpuOk;
}

}  // namespace

std::unique_ptr<TextureStorage> createSharedTextureStorage(const TextureDesc& desc,
                                                           AdapterLuid luid,
                                                           std::uint32_t rowPitch,
                                                           std::uint32_t* result) {
  auto file = SharedObjectFile::create(textureFileSize(rowPitch, desc.height), result);
  if (!file) {
    return nullptr;
  }
  std::uint8_t* h = file->base();
  writeU32(h, 0, kTextureMagic);
  writeU32(h, 4, kLayoutVersion);
  writeU32(h, 8, kKindTexture);
  writeU32(h, 12, kNv12Format);
  writeU64(h, 16, luid.value());
  writeU32(h, 24, desc.width);
  writeU32(h, 28, desc.height);
  writeU32(h, 32, desc.mipLevels);
  writeU32(h, 36, desc.arraySize);
  writeU32(h, 40, desc.sampleCount);
  writeU32(h, 44, rowPitch);
  writeU32(h, 48, desc.bindFlags);
  writeU32(h, 52, desc.miscFlags);
  writeU64(h, 56, 0);
  return std::make_unique<SharedTextureStorage>(std::move(file));
}

}  // namespace detail

// ---- Fences -------------------------------------------------------------------------------------

GpuFence::GpuFence(std::shared_ptr<GpuDevice> device,
                   std::unique_ptr<detail::SharedObjectFile> file, std::uint8_t* words)
    : device_(std::move(device)), file_(std::move(file)), words_(words) {}

GpuFence::~GpuFence() = default;

std::uint64_t GpuFence::completedValue() const {
  return std::atomic_ref<std::uint64_t>(
             *reinterpret_cast<std::uint64_t*>(words_ + kFenceValueOffset))
      .load(std::memory_order_acquire);
}

void GpuFence::signal(std::uint64_t value) {
  auto* word = reinterpret_cast<std::uint32_t*>(words_ + kFenceWordOffset);
  std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(words_ + kFenceValueOffset))
      .store(value, std::memory_order_release);
  // The word changes after the value, so a waiter that read the old word before checking the
  // value cannot sleep through this signal: its FUTEX_WAIT sees the new word and returns.
  std::atomic_ref<std::uint32_t>(*word).fetch_add(1, std::memory_order_acq_rel);
  futexWakeAll(word, shared());
}

std::uint32_t GpuFence::waitFor(std::uint64_t value, std::int64_t timeoutMs) const {
  const std::int64_t bounded =
      timeoutMs < 0 || timeoutMs > kFenceWaitLimitMs ? kFenceWaitLimitMs : timeoutMs;
  const detail::Deadline deadline(bounded);
  auto* word = reinterpret_cast<std::uint32_t*>(words_ + kFenceWordOffset);
  for (;;) {
    const std::uint32_t seen = std::atomic_ref<std::uint32_t>(*word).load(std::memory_order_acquire);
    if (completedValue() >= value) {
      return kGpuOk;
    }
    if (deadline.passed()) {
      return kGpuWaitTimeout;
    }
    const timespec at = deadline.absolute();
    // EAGAIN (a signal came in between), EINTR and ETIMEDOUT all loop to the checks above.
    futexWait(word, seen, &at, shared());
  }
}

std::unique_ptr<GpuFence> GpuDevice::createFence(std::uint64_t initialValue, bool shared,
                                                 std::uint32_t* result) {
  std::uint32_t code = kGpuOk;
  std::unique_ptr<detail::SharedObjectFile> file;
  std::unique_ptr<std::uint64_t[]> local;
  std::uint8_t* words = nullptr;
  if (shared) {
    file = detail::SharedObjectFile::create(kHeaderBytes, &code);
    if (!file) {
      if (result != nullptr) {
        *result = code;
      }
      return nullptr;
    }
    words = file->base();
  } else {
    local = std::make_unique<std::uint64_t[]>(kHeaderBytes / sizeof(std::uint64_t));
    words = reinterpret_cast<std::uint8_t*>(local.get());
  }
  writeU32(words, 0, kFenceMagic);
  writeU32(words, 4, kLayoutVersion);
  writeU32(words, 8, kKindFence);
  writeU64(words, kFenceLuidOffset, luid_.value());
  writeU64(words, kFenceValueOffset, initialValue);
  std::unique_ptr<GpuFence> fence(new GpuFence(shared_from_this(), std::move(file), words));
  fence->local_ = std::move(local);
  if (result != nullptr) {
    *result = kGpuOk;
  }
  return fence;
}

std::unique_ptr<GpuFence> GpuDevice::openSharedFence(std::uint64_t token, std::uint32_t* result) {
  std::uint32_t code = kGpuOk;
  auto file = detail::SharedObjectFile::open(token, detail::checkFenceHeader, &luid_, &code);
  if (result != nullptr) {
    *result = code;
  }
  if (!file) {
    return nullptr;
  }
  std::uint8_t* words = file->base();
  return std::unique_ptr<GpuFence>(new GpuFence(shared_from_this(), std::move(file), words));
}

std::unique_ptr<GpuTexture> GpuDevice::openSharedTexture(std::uint64_t token,
                                                         std::uint32_t* result) {
  std::uint32_t code = kGpuOk;
  const detail::TextureCheckContext context{luid_, true};
  auto file = detail::SharedObjectFile::open(token, detail::checkTextureHeader, &context, &code);
  if (result != nullptr) {
    *result = code;
  }
  if (!file) {
    return nullptr;
  }
  const std::uint8_t* h = file->base();
  TextureDesc desc;
  desc.width = readU32(h, 24);
  desc.height = readU32(h, 28);
  desc.format = PixelFormat::nv12;
  desc.mipLevels = readU32(h, 32);
  desc.arraySize = readU32(h, 36);
  desc.sampleCount = readU32(h, 40);
  desc.usage = TextureUsage::gpu;
  // Carried as the creator set them: a reader checks them itself (a texture without the
  // shared-NT-handle flag is the creator's mistake, not a broken file).
  desc.bindFlags = readU32(h, 48);
  desc.miscFlags = readU32(h, 52);
  const std::uint32_t pitch = readU32(h, 44);
  return std::unique_ptr<GpuTexture>(
      new GpuTexture(shared_from_this(), desc, pitch,
                     std::make_unique<detail::SharedTextureStorage>(std::move(file))));
}

// ---- Handles in other processes -----------------------------------------------------------------

std::string sharedHandleName(std::int64_t pid, std::uint64_t token) {
  std::string name(kNamePrefix);
  name += std::to_string(pid);
  name += '-';
  name += std::to_string(token);
  return name;
}

namespace {

std::uint32_t linkInto(detail::SharedObjectFile* file, const ProcessHandle& target,
                       std::uint64_t& token) {
  if (file == nullptr || !target.valid()) {
    return kErrorInvalidHandle;
  }
  // A name for a process that has ended would never be opened nor closed by anyone.
  if (!target.alive()) {
    return kErrorInvalidParameter;
  }
  return file->linkFor(target.pid(), token);
}

}  // namespace

std::uint32_t duplicateSharedHandle(const GpuTexture& texture, const ProcessHandle& target,
                                    std::uint64_t& token) {
  return linkInto(detail::TextureAccess::sharedFile(texture), target, token);
}

std::uint32_t duplicateSharedHandle(const GpuFence& fence, const ProcessHandle& target,
                                    std::uint64_t& token) {
  return linkInto(fence.file_.get(), target, token);
}

std::uint32_t closeSharedHandleIn(const ProcessHandle& target, std::uint64_t token) {
  if (!target.valid() || !validToken(token)) {
    return kErrorInvalidHandle;
  }
  const std::string name = sharedHandleName(target.pid(), token);
  for (const char* folder : kFolders) {
    if (::unlink(folderPath(folder, name).c_str()) == 0) {
      return 0;
    }
    if (errno != ENOENT) {
      return win32ErrorFromErrno(errno);
    }
  }
  return kErrorFileNotFound;
}

std::uint32_t sharedTextureAdapterLuid(std::uint64_t token, AdapterLuid& luid) {
  std::uint32_t code = kGpuOk;
  const detail::TextureCheckContext context{{}, false};
  auto file = detail::SharedObjectFile::open(token, detail::checkTextureHeader, &context, &code);
  if (!file) {
    return code;
  }
  luid = AdapterLuid::fromValue(readU64(file->base(), 16));
  return kGpuOk;
}

std::size_t removeStaleSharedHandleNames() {
  std::size_t removed = 0;
  for (const char* folder : kFolders) {
    DIR* directory = ::opendir(folder);
    if (directory == nullptr) {
      continue;
    }
    while (const dirent* entry = ::readdir(directory)) {
      std::int64_t pid = 0;
      std::uint64_t token = 0;
      if (!parseHandleName(entry->d_name, pid, token)) {
        continue;
      }
      // EPERM: the process exists (another user's); only ESRCH means it is gone.
      if (pid <= INT_MAX && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)) {
        continue;
      }
      // Others' names in the sticky folder are refused by the kernel; nothing else to check.
      if (::unlinkat(::dirfd(directory), entry->d_name, 0) == 0) {
        ++removed;
      }
    }
    ::closedir(directory);
  }
  return removed;
}

}  // namespace kestova::platform
