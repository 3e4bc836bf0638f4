#pragma once
// The NDI 6 runtime, loaded at run time, and the sender that publishes the route through it.
//
// Every start loads the library afresh (release, then load), so a runtime installed or replaced
// while the host runs is picked up by the next start. Video goes out without conversion: the
// frame points into the item's payload. Audio is converted from interleaved S16LE to planar float
// in one buffer that is reused (and only grows), used by the sender thread alone.

#include <memory>
#include <string>
#include <vector>

#include "kestova/output_ndi/media.hpp"
#include "kestova/output_ndi/ndi_api.hpp"

namespace kestova::platform {
class SharedLibrary;
}

namespace kestova::output_ndi {

class NdiRuntime {
 public:
  NdiRuntime();
  ~NdiRuntime();  // release
  NdiRuntime(const NdiRuntime&) = delete;
  NdiRuntime& operator=(const NdiRuntime&) = delete;

  // Loads and initialises once; true at once when a table is already held.
  bool load(std::string& error);
  // Destroys the sender and the runtime and unloads the library; safe in any state.
  void release();

  std::unique_ptr<platform::SharedLibrary> module;
  const ndi::FunctionTable* table = nullptr;
  bool initialized = false;
  ndi::SendInstance sender = nullptr;
  std::vector<float> conversionBuffer;
};

namespace NdiSender {

// Release, load, then create the sender named `sourceName` (no groups, no clocking).
bool create(NdiRuntime& runtime, const std::string& sourceName, std::string& error);
// Sends one item of the current generation.
bool send(NdiRuntime& runtime, const MediaQueueItem& item, std::string& error);
// The frame for a video item; it points into item.payload, which must outlive the send.
bool prepareVideoFrame(const MediaQueueItem& item, ndi::VideoFrameV2& frame, std::string& error);
// Interleaved S16LE to planar float into `buffer` (resized to channels x frames).
bool convertAudio(const MediaQueueItem& item, std::vector<float>& buffer, std::string& error);

}  // namespace NdiSender

}  // namespace kestova::output_ndi
