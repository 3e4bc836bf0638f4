#pragma once
// Whole-file reads and writes, appends, atomic document replacement, and recordings.
//
// Documents that other programs read while they change are replaced atomically: the new text goes
// to a temporary file in the same folder, is flushed to the disk, and is renamed over the target.
// A reader therefore sees the old document or the new one, never a mixture, and a failed save
// leaves the old document whole. The temporary name belongs to the caller (the Core uses
// "<file name>.tmp.<pid>", other programs "<path>.tmp"), so it is a parameter; `temporaryPathFor`
// gives the plain "<path>.tmp" form.
//
// A recording, a file that grows while a program runs (captured audio), is written through
// `RecordingFile`: each append lands whole or not at all, so a full disk leaves the file ending
// after its last whole piece.
//
// Every function reports a failure as false plus, when asked for, the Win32-equivalent code of
// the failing call (see errors.hpp); none of them throws for a file-system failure. Where a user
// is told why a file could not be written, `FileReplace` and `FileWrite` carry the system's own
// words as well.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestova::platform {

// Reads every byte of a file, unchanged. A directory, or anything else that cannot be opened and
// read as a file, gives false.
bool readWholeFile(const std::filesystem::path& path, std::string& bytes,
                   std::uint32_t* error = nullptr);

// Creates or truncates the file and writes all of `bytes`. Not atomic: a reader may see the file
// empty or partly written. Other processes may open the file meanwhile.
bool writeWholeFile(const std::filesystem::path& path, std::string_view bytes,
                    std::uint32_t* error = nullptr);

// Appends `bytes` in one write to the end of the file, creating it when missing. Other writers
// appending at the same time never interleave inside one call's bytes.
bool appendToFile(const std::filesystem::path& path, std::string_view bytes,
                  std::uint32_t* error = nullptr);

// What tells one version of a file from another without reading it. A document replaced by
// rename is a new inode; one rewritten in place changes its size or its modification time, kept
// to the nanosecond.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modifiedNs = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file that `path` names (symbolic links followed); nothing when it cannot be
// queried (missing, not accessible).
std::optional<FileIdentity> fileIdentity(const std::filesystem::path& path);

// The outcome of `appendWholeLine`.
struct LineAppend {
  bool written = false;         // the line is in the file, whole
  std::uint32_t error = 0;      // Win32-equivalent code of the failure, 0 on success
  std::string cause;            // the system's own words for the failure ("File too large"),
                                // which that code alone often cannot tell (disk full, quota)
  std::uint64_t cutBytes = 0;   // bytes of a torn last line removed before the append
  bool undoFailed = false;      // a failed append could not be taken back: the file may end
                                // in a torn line, which the next append cuts off
};

// Appends one line (`line` must end with '\n') to a file of whole lines, creating it when
// missing, so that the file only ever holds whole lines: a write that fails or is cut short
// (disk full, file-size limit) is undone by truncating the file back to the length it had, and a
// torn last line left behind by an earlier writer that could not undo its own (a killed process,
// a failed undo) is cut off first, back to the last '\n'. For a file with one writer at a time.
LineAppend appendWholeLine(const std::filesystem::path& path, std::string_view line);

// The outcome of `readRegularFile`.
enum class RegularFileRead {
  Read,         // `bytes` holds the whole file
  Unavailable,  // missing, not accessible, not a regular file (directory, FIFO, device), or a
                // read failed
  TooLarge,     // longer than the limit; nothing was kept
};

// Reads a regular file of at most `maxBytes` bytes (symbolic links followed). The size is checked
// before the file is opened, and the open never blocks: a FIFO or a device named by the path is
// refused instead of waiting for a writer or reading without end. A file that grows past the
// limit while it is read is TooLarge too, so memory stays bounded by the limit.
RegularFileRead readRegularFile(const std::filesystem::path& path, std::size_t maxBytes,
                                std::string& bytes, std::uint32_t* error = nullptr);

// "<target>.tmp".
std::filesystem::path temporaryPathFor(const std::filesystem::path& target);

// The step of `replaceFileAtomically` that failed, for callers that report the two differently
// (nothing could be created, against a write that went wrong).
enum class ReplaceStage {
  Done,             // success
  CreateTemporary,  // the temporary file could not be created or opened
  WriteTemporary,   // writing, syncing or closing the temporary file failed
  Rename,           // the rename over the target failed
};

// Writes `bytes` to `temporary` (created or truncated), flushes it to the disk, and renames it
// over `target`. `temporary` must lie on the same file system as `target` (use the same folder).
// On every failure the temporary file is removed (unless it could not be opened, in which case
// whatever holds that name is left alone) and `target` keeps its previous content. `target`
// itself is replaced: when it is a symbolic link, the link is replaced, not the file it names.
// `stage`, when given, tells which step failed.
bool replaceFileAtomically(const std::filesystem::path& target,
                           const std::filesystem::path& temporary, std::string_view bytes,
                           std::uint32_t* error = nullptr, ReplaceStage* stage = nullptr);

// The same with the temporary file "<target>.tmp".
bool replaceFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                           std::uint32_t* error = nullptr);

// The outcome of `replaceFileWhole`.
struct FileReplace {
  bool written = false;                     // `target` holds the new bytes, whole
  std::uint32_t error = 0;                  // Win32-equivalent code, 0 on success
  std::string cause;                        // the system's own words ("No space left on device")
  ReplaceStage stage = ReplaceStage::Done;  // the step that failed
};

// `replaceFileAtomically` for callers that tell the user why a file could not be written: the
// same steps and guarantees, with the system's words for the failure, which the Win32-equivalent
// code alone often cannot give (a full disk and a file-size limit have no code of their own).
FileReplace replaceFileWhole(const std::filesystem::path& target,
                             const std::filesystem::path& temporary, std::string_view bytes);

// The outcome of a step of a `RecordingFile`.
struct FileWrite {
  bool ok = false;
  std::uint32_t error = 0;  // Win32-equivalent code, 0 on success
  std::string cause;        // the system's own words for the failure
};

// A file that a program writes front to back while it runs (a recording), checked write by
// write. An append either lands whole or not at all: one that fails or is cut short (a full
// disk, a file-size limit) is taken back, so the file always ends after the last whole append
// and a later append never lands behind a torn one. Bytes already written may be overwritten in
// place (a header completed at the end), which needs no new room on the disk. Move-only; the
// destructor closes without a check, `close` reports what the close found.
class RecordingFile {
 public:
  // Creates (or truncates) `path` for writing. Nothing, with the failure in *failure, when it
  // cannot be opened.
  static std::optional<RecordingFile> create(const std::filesystem::path& path,
                                             FileWrite* failure = nullptr);
  ~RecordingFile();
  RecordingFile(RecordingFile&& other) noexcept;
  RecordingFile& operator=(RecordingFile&& other) noexcept;
  RecordingFile(const RecordingFile&) = delete;
  RecordingFile& operator=(const RecordingFile&) = delete;

  // Appends all of `bytes` at the end, or nothing.
  FileWrite append(std::string_view bytes);
  // Writes `bytes` at `offset`; the range must lie within what is written (else code 87).
  FileWrite overwrite(std::uint64_t offset, std::string_view bytes);
  // Closes the file; a second call (or a call on a moved-from file) reports code 6.
  FileWrite close();
  bool isOpen() const { return descriptor_ >= 0; }
  // Bytes in the file: the whole appends so far.
  std::uint64_t size() const { return size_; }

 private:
  explicit RecordingFile(int descriptor) : descriptor_(descriptor) {}
  int descriptor_ = -1;
  std::uint64_t size_ = 0;
};

// Closes a descriptor that the caller owns outright (a raw slot, not one of the owner classes).
// Returns 0, or the Win32-equivalent code of the failure (6 for a descriptor that is not open).
// The descriptor is released even when the call reports a failure, including an interruption by
// a signal: it is never closed a second time here, since Linux may already have handed the
// number to another open. Negative values are not descriptors and give 6 without a call.
std::uint32_t closeDescriptor(int descriptor);

}  // namespace kestova::platform
