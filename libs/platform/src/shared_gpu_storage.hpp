#pragma once
// Internal to `shared_gpu`: where texture bytes live, and the shared-memory files behind textures
// and fences that other processes open.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kestova/platform/shared_gpu.hpp"

namespace kestova::platform::detail {

class SharedObjectFile;

// The bytes of a texture. Textures of this process live on the heap; shared textures in a
// mapped file, after its header.
class TextureStorage {
 public:
  virtual ~TextureStorage() = default;
  std::uint8_t* bytes() const { return bytes_; }
  // The file of a shared texture; null for process memory.
  virtual SharedObjectFile* sharedFile() const { return nullptr; }

 protected:
  std::uint8_t* bytes_ = nullptr;
};

struct TextureAccess {
  static std::uint8_t* bytes(const GpuTexture& texture) { return texture.storage_->bytes(); }
  static bool& mapped(GpuTexture& texture) { return texture.mapped_; }
  static bool mapped(const GpuTexture& texture) { return texture.mapped_; }
  static SharedObjectFile* sharedFile(const GpuTexture& texture) {
    return texture.storage_->sharedFile();
  }
};

// One shared object: an unnamed file (O_TMPFILE) in /dev/shm, or in /tmp where /dev/shm cannot
// hold one, mapped whole. Names are links to it; the file lives while a name or a mapping does.
//
// The object removes the names it linked when it is destroyed, if they still lead to it, so a
// handle that was never closed in the other process leaves nothing behind in the folder.
class SharedObjectFile {
 public:
  // A new zero-filled file of `size` bytes (space reserved, so later writes cannot fault on a
  // full tmpfs), mapped. Null with an HRESULT in *result on failure.
  static std::unique_ptr<SharedObjectFile> create(std::size_t size, std::uint32_t* result);

  // Checks that decide whether an opened file is the object its header claims. Given the first
  // 64 bytes and the file's size, returns kGpuOk or the HRESULT to refuse with.
  using HeaderCheck = std::uint32_t (*)(const std::uint8_t* header, std::uint64_t fileSize,
                                        const void* context);

  // Opens the object that was linked for this process under `token`: the name must be a regular
  // file of this user, readable and writable by nobody else, of at least 64 bytes, and `check`
  // must accept its header and size, all before anything is mapped. Null with an HRESULT on
  // failure: 0x80070002 when there is no such name.
  static std::unique_ptr<SharedObjectFile> open(std::uint64_t token, HeaderCheck check,
                                                const void* context, std::uint32_t* result);

  ~SharedObjectFile();
  SharedObjectFile(const SharedObjectFile&) = delete;
  SharedObjectFile& operator=(const SharedObjectFile&) = delete;

  std::uint8_t* base() const { return base_; }
  std::size_t size() const { return size_; }

  // Links the object as kestova-h-<pid>-<token> beside the file; returns a Win32 code.
  std::uint32_t linkFor(pid_t pid, std::uint64_t& token);

 private:
  SharedObjectFile() = default;

  int fd_ = -1;
  std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
  std::string folder_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  std::mutex namesMutex_;
  std::vector<std::string> names_;  // full paths this object linked
};

}  // namespace kestova::platform::detail

namespace kestova::platform::detail {

// The storage of a new shared NV12 texture: a file with the texture header for `desc` on the
// adapter `luid`, planes at `rowPitch`. Null with an HRESULT in *result.
std::unique_ptr<TextureStorage> createSharedTextureStorage(const TextureDesc& desc,
                                                           AdapterLuid luid,
                                                           std::uint32_t rowPitch,
                                                           std::uint32_t* result);

}  // namespace kestova::platform::detail
