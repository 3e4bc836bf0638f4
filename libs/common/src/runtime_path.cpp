/*
 * Judges and normalizes relative paths that may use either slash, then joins them to a root.
 * Windows root forms are recognized by text alone, so the answer does not depend on the platform's
 * path rules. joinRuntimeRelative normalizes but does not call isSafeRuntimeRelativePath; a caller
 * that wants bad paths refused must ask first.
 */
#include "kestova/common/runtime_path.hpp"

#include <vector>

namespace kestova::common {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool hasDriveLetterPrefix(std::string_view text) {
  return text.size() >= 2 && isAsciiLetter(text[0]) && text[1] == ':';
}

// Whether the text begins with a Windows root name other than a drive letter:
// "\\server", "\\?\", "\\.\" or "\??\" (either separator in each place).
bool hasNetworkOrDeviceRootName(std::string_view text) {
  if (text.size() < 2 || !isSeparator(text[0])) {
    return false;
  }
  if (text.size() >= 4 && isSeparator(text[3]) && (text.size() == 4 || !isSeparator(text[4])) &&
      ((isSeparator(text[1]) && (text[2] == '?' || text[2] == '.')) ||
       (text[1] == '?' && text[2] == '?'))) {
    return true;
  }
  return text.size() >= 3 && isSeparator(text[1]) && !isSeparator(text[2]);
}

// Returns views into text, which must outlive them. Neighbouring separators give empty elements:
// "a//b" becomes "a", "", "b".
std::vector<std::string_view> splitElements(std::string_view text) {
  std::vector<std::string_view> elements;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || isSeparator(text[i])) {
      elements.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return elements;
}

}  // namespace

bool isSafeRuntimeRelativePath(std::string_view text) {
  if (text.empty() || text.find('\0') != std::string_view::npos) {
    return false;
  }
  // "C:/x" is refused, while "C:x" goes on as an ordinary first element.
  if (hasDriveLetterPrefix(text)) {
    if (text.size() >= 3 && isSeparator(text[2])) {
      return false;
    }
  } else if (hasNetworkOrDeviceRootName(text)) {
    return false;
  }
  for (const auto element : splitElements(text)) {
    if (element == "..") {
      return false;
    }
  }
  return true;
}

std::string normalizeRuntimeRelativePath(std::string_view text) {
  std::string out;
  for (const auto element : splitElements(text)) {
    // ".." is dropped, not resolved: "a/../b" becomes "a/b". Dropping empty elements also removes
    // leading slashes, so "/a" becomes "a" and cannot replace the root when joined.
    if (element.empty() || element == "." || element == "..") {
      continue;
    }
    if (!out.empty()) {
      out.push_back('/');
    }
    out.append(element);
  }
  return out;
}

std::filesystem::path joinRuntimeRelative(const std::filesystem::path& root, std::string_view text) {
  const std::string normal = normalizeRuntimeRelativePath(text);
  // Appending an empty path would add a trailing separator to the root.
  if (normal.empty()) {
    return root;
  }
  return root / normal;
}

}  // namespace kestova::common
