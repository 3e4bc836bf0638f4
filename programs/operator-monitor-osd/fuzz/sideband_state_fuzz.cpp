// Arbitrary bytes as one sideband line. A state that is accepted must be one the window can draw
// as it is: four texts of 1 to 64 bytes of valid UTF-8 without control bytes, a revision of at
// least 1 and one of the four colours. A refused line names one of the parser's messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kestova/operator_monitor_osd/sideband.hpp"
#include "kestova/platform/utf8.hpp"

namespace {

void checkText(const std::string& text) {
  if (text.empty() || text.size() > 64) std::abort();
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20) std::abort();
  }
  if (!kestova::platform::isValidUtf8(text)) std::abort();
}

bool knownMessage(std::string_view error) {
  using namespace kestova::osd;
  return error == kSidebandNotJson || error == kSidebandFieldsMismatch ||
         error == kSidebandUnsupportedSchema || error == kSidebandInvalidRevision ||
         error == kSidebandInvalidDisplayValue || error == kSidebandSchemaNotSatisfied;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestova::osd;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto state = parseSidebandState(line, error);
  if (!state) {
    if (!knownMessage(error)) std::abort();
    return 0;
  }
  if (!error.empty()) std::abort();
  if (state->revision < 1) std::abort();
  if (static_cast<unsigned>(state->remainColor) > 3) std::abort();
  checkText(state->remain);
  checkText(state->duration);
  checkText(state->startMode);
  checkText(state->endMode);
  return 0;
}
