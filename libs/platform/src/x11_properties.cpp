#include "x11_properties.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <cstring>
#include <limits>
#include <string_view>

#include "kestova/platform/x11_window.hpp"
#include "x11_display.hpp"

namespace kestova::platform::x11 {

namespace {

// Titles longer than this are cut; a window cannot make a listing allocate without bound.
constexpr long kMaxTitleBytes = 256 * 1024;

// Text up to the first NUL byte: X text properties separate list items with NUL, and a title is
// the first item (what window managers show). The item is cut when the read limit ended the
// property before its NUL.
struct FirstItem {
  std::string_view text;
  bool cut = false;
};
FirstItem firstItem(const RawProperty& property) {
  const auto* data = reinterpret_cast<const char*>(property.bytes.data());
  const void* nul = std::memchr(data, 0, property.bytes.size());
  if (nul == nullptr) {
    return {{data, property.bytes.size()}, property.truncated};
  }
  return {{data, static_cast<std::size_t>(static_cast<const char*>(nul) - data)}, false};
}

// A text cut by the read limit may end inside a sequence; drop that incomplete tail rather than
// turn a cut into a replacement character. A sequence that the limit left whole stays.
std::string_view withoutCutSequence(const FirstItem& item) {
  const std::string_view text = item.text;
  if (!item.cut) {
    return text;
  }
  std::size_t end = text.size();
  std::size_t continuations = 0;
  while (end > 0 && continuations < 3 &&
         (static_cast<unsigned char>(text[end - 1]) & 0xC0) == 0x80) {
    --end;
    ++continuations;
  }
  if (end == 0) {
    return text;
  }
  const auto lead = static_cast<unsigned char>(text[end - 1]);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (length > 1 && continuations + 1 < length) {
    return text.substr(0, end - 1);
  }
  return text;
}

std::string latin1ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return out;
}

}  // namespace

std::optional<RawProperty> readProperty(Display* display, Window window, Atom property,
                                        long maxBytes) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  const long maxLongs = (maxBytes + 3) / 4;
  if (XGetWindowProperty(display, window, property, 0, maxLongs, False, AnyPropertyType, &type,
                         &format, &count, &after, &data) != Success) {
    return std::nullopt;
  }
  RawProperty result;
  result.type = type;
  result.format = format;
  result.truncated = after > 0;
  if (data != nullptr) {
    if (format == 8) {
      result.bytes.assign(data, data + count);
    } else if (format == 16) {
      const auto* values = reinterpret_cast<const short*>(data);
      for (unsigned long i = 0; i < count; ++i) {
        result.items.push_back(static_cast<unsigned short>(values[i]));
      }
    } else if (format == 32) {
      const auto* values = reinterpret_cast<const unsigned long*>(data);
      result.items.assign(values, values + count);
    }
    XFree(data);
  }
  if (type == None) {
    return std::nullopt;
  }
  return result;
}

std::optional<std::vector<unsigned long>> readCardinals(Display* display, Window window,
                                                        Atom property, Atom type,
                                                        std::size_t minItems,
                                                        std::size_t maxItems) {
  const long maxBytes = static_cast<long>(maxItems) * 4 + 4;
  auto raw = readProperty(display, window, property, maxBytes);
  if (!raw || raw->type != type || raw->format != 32 || raw->truncated ||
      raw->items.size() < minItems || raw->items.size() > maxItems) {
    return std::nullopt;
  }
  // Xlib hands 32-bit items over in longs; a server never sets the upper half, but a value is
  // trusted only in its 32 bits.
  for (auto& item : raw->items) {
    item &= 0xFFFFFFFFul;
  }
  return std::move(raw->items);
}

std::string readTitle(Display* display, Window window, Atom netWmName, Atom utf8String) {
  if (auto name = readProperty(display, window, netWmName, kMaxTitleBytes);
      name && name->type == utf8String && name->format == 8) {
    return decodeUtf8Lenient(withoutCutSequence(firstItem(*name)));
  }
  auto name = readProperty(display, window, XA_WM_NAME, kMaxTitleBytes);
  if (!name || name->format != 8) {
    return {};
  }
  const std::string_view raw = withoutCutSequence(firstItem(*name));
  if (raw.empty()) {
    return {};
  }
  std::string bytes(raw);
  XTextProperty property{};
  property.value = reinterpret_cast<unsigned char*>(bytes.data());
  property.encoding = name->type;
  property.format = 8;
  property.nitems = bytes.size();
  char** list = nullptr;
  int listCount = 0;
  // Xlib knows the legacy encodings (COMPOUND_TEXT above all); what it cannot convert, or a
  // conversion it refuses, falls back to reading the bytes directly.
  const int status = Xutf8TextPropertyToTextList(display, &property, &list, &listCount);
  std::string text;
  if (status >= Success && list != nullptr) {
    for (int i = 0; i < listCount; ++i) {
      text += list[i];
    }
    XFreeStringList(list);
    return decodeUtf8Lenient(text);
  }
  if (list != nullptr) {
    XFreeStringList(list);
  }
  if (name->type == XA_STRING) {
    return latin1ToUtf8(bytes);
  }
  return decodeUtf8Lenient(bytes);
}

bool serverKnowsClientProcesses(Display* display) {
  int eventBase = 0;
  int errorBase = 0;
  int major = 0;
  int minor = 0;
  // Client ids (and with them process ids) came with version 1.2.
  return XResQueryExtension(display, &eventBase, &errorBase) &&
         XResQueryVersion(display, &major, &minor) && (major > 1 || (major == 1 && minor >= 2));
}

std::uint32_t windowProcessId(Display* display, Window window, bool serverKnowsClientProcesses,
                              Atom netWmPid) {
  if (serverKnowsClientProcesses) {
    ErrorTrap trap(display);
    XResClientIdSpec spec{};
    spec.client = window;
    spec.mask = XRES_CLIENT_ID_PID_MASK;
    long count = 0;
    XResClientIdValue* values = nullptr;
    std::uint32_t pid = 0;
    if (XResQueryClientIds(display, 1, &spec, &count, &values) == Success) {
      for (long i = 0; i < count; ++i) {
        const pid_t found = XResGetClientPid(&values[i]);
        if (found > 0) {
          pid = static_cast<std::uint32_t>(found);
        }
      }
    }
    if (values != nullptr) {
      XResClientIdsDestroy(count, values);
    }
    if (pid != 0) {
      return pid;
    }
  }
  // The server knows no process for clients on other machines or connected over TCP; the
  // window's own claim is the next best. A claim too large for a process id is no claim.
  ErrorTrap trap(display);
  const auto pid = readCardinals(display, window, netWmPid, XA_CARDINAL, 1, 1);
  return pid && (*pid)[0] <= std::numeric_limits<std::uint32_t>::max()
             ? static_cast<std::uint32_t>((*pid)[0])
             : 0;
}

}  // namespace kestova::platform::x11
