#pragma once
// Paths relative to a runtime directory, as configuration files and runtime documents name them.
//
// The texts follow Windows conventions ("state\state.json", "C:state.json"), because the
// configuration and the documents are shared with the Windows build of the system. Every program
// that resolves such a text uses these functions, so the Core and its readers agree on the file
// a text names, and no accepted text can reach outside the runtime directory.

#include <filesystem>
#include <string>
#include <string_view>

namespace kestova::common {

// Whether a text may be used as a runtime-relative path. False for an empty text, for a text
// that is absolute by the Windows rules (a drive letter, ":" and a separator; a UNC name such as
// \\server; a device prefix such as \\?\ or \\.\), for a text with any element ".." (both "\" and
// "/" separate elements), and for a text that holds a NUL byte (the file system would cut the
// name there). Drive-relative ("C:state.json") and root-relative ("\state.json") texts are
// accepted.
bool isSafeRuntimeRelativePath(std::string_view text);

// The normal form of a runtime-relative text: "\" becomes "/", and empty and "." elements are
// dropped, so "./a\\b//c" and "a/b/c" both become "a/b/c". ".." elements are dropped as well
// (a safe text has none). "C:" is kept as ordinary characters. The text "." gives "".
std::string normalizeRuntimeRelativePath(std::string_view text);

// The file that a runtime-relative text names below `root`: `root` joined with the normal form.
// The result always lies inside `root` (a leading separator does not make the text absolute);
// an empty normal form gives `root` itself. Check the text with isSafeRuntimeRelativePath first:
// a text that fails the check must not be used at all.
std::filesystem::path joinRuntimeRelative(const std::filesystem::path& root, std::string_view text);

}  // namespace kestova::common
