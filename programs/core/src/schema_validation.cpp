/*
 * Checks a parsed configuration document against the version 1 rules and fills a CoreConfiguration
 * at the same time. Checker goes through the sections in a fixed order, copies readable values
 * into the model, and records each problem as a text that starts with the JSON path concerned.
 * Later sections resolve their references against ids collected by earlier ones, and the cross
 * checks then compare finished sections with each other. A problem does not end the run, so one
 * pass can report several, and the model may hold rejected values whenever the error list is not
 * empty.
 */
#include "schema_validation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <set>
#include <string_view>
#include <utility>

#include "kestova/common/runtime_path.hpp"

namespace kestova::core {

namespace {

using Names = std::initializer_list<std::string_view>;

// Names are matched exactly and at any depth by rejectRuntimeGeneratedKeys, so a new configuration
// key must not reuse one of them anywhere in the document.
constexpr std::array<std::string_view, 7> kRuntimeGeneratedKeys = {
    "instanceId", "generation", "processId", "pid", "sessionId", "consumerSessionId",
    "stateRevision"};

// Child ids the Core gives its own processes; a consumer id equal to one of them would share
// that child's log and summary files.
constexpr std::array<std::string_view, 5> kReservedProcessIds = {
    "canonical-runtime", "live-router", "high-quality-router", "live-ultra-low-latency-router",
    "program-thru-router"};

bool contains(Names names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Null stands both for a container that is not an object and for an absent name, so callers can
// test one result for both. The pointer leads into the document and is valid only while that stays
// alive and unchanged.
const Json* memberOf(const Json& container, std::string_view name) {
  if (!container.is_object()) {
    return nullptr;
  }
  const auto it = container.find(name);
  return it == container.end() ? nullptr : &*it;
}

// Numbers are truncated toward zero and then saturated into the target range, so a value can
// never wrap into an accepted one (4294967297 is not 1, -1 is not 4294967295).
template <typename Unsigned>
Unsigned saturate(const Json& value) {
  constexpr Unsigned kMax = std::numeric_limits<Unsigned>::max();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    return v > kMax ? kMax : static_cast<Unsigned>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    // The sign is tested first because the cast to an unsigned type below would turn -1 into a
    // huge value.
    if (v < 0) {
      return 0;
    }
    return static_cast<std::uint64_t>(v) > kMax ? kMax : static_cast<Unsigned>(v);
  }
  const double d = value.get<double>();
  // Testing against 1.0 covers negatives and fractions alike: 0.9 and -3.5 both give 0. NaN needs
  // its own test, since an ordered comparison with it is false and converting it to an integer is
  // undefined.
  if (std::isnan(d) || d < 1.0) {
    return 0;
  }
  // 2^32 and 2^64 are exact doubles; anything at or above the limit saturates.
  constexpr double kLimit = static_cast<double>(kMax) + 1.0;
  // For 32 bits the limit is 4294967296.0, so 4294967295.7 is still truncated to 4294967295 while
  // 4294967296.0 saturates. For 64 bits kMax already rounds to 2^64 as a double, and adding 1.0
  // leaves it there.
  if (d >= kLimit) {
    return kMax;
  }
  return static_cast<Unsigned>(d);
}

// Holds references to the caller's model and error list, which must outlive it, plus the ids seen
// so far. The id sets are not cleared between runs, so an instance is good for one document. The
// model's consumer list must be empty at the start, because consumerIndices_ runs parallel to it
// from the first element.
class Checker {
 public:
  Checker(CoreConfiguration& configuration, std::vector<std::string>& errors)
      : cfg_(configuration), errors_(errors) {}

  void run(const Json& root);

 private:
  void error(std::string text) { appendValidationError(errors_, std::move(text)); }

  // Typed member readers: a missing member (or a container that is not an object) and a member
  // of the wrong type are reported; the field keeps its default in both cases.
  // The common frame of every reader: `convert` takes the member and sets the field, or returns
  // false when the member has the wrong type.
  template <typename Convert>
  bool readMember(const Json& container, std::string_view name, const std::string& path,
                  Convert convert) {
    // An explicit JSON null is a present member: it is handed to `convert` and reported as an
    // invalid type, not as a missing value.
    const Json* v = memberOf(container, name);
    if (v == nullptr) {
      missing(path, name);
      return false;
    }
    // `convert` must leave the field untouched when it returns false; that is what preserves the
    // default after a type error.
    if (!convert(*v)) {
      invalidType(path, name);
      return false;
    }
    return true;
  }

  // Numbers of every kind, and booleans as 0 and 1.
  bool requireNumber(const Json& container, std::string_view name, const std::string& path,
                     std::uint32_t& field) {
    return readMember(container, name, path, [&](const Json& v) {
      if (v.is_boolean()) {
        field = v.get<bool>() ? 1 : 0;
      } else if (v.is_number()) {
        // A negative or oversized number is no type error here; it is clamped and left to the
        // caller's range check. A deadline of -5 becomes 0 and fails 1000..120000, and 4294967297
        // becomes 4294967295 and fails too.
        field = saturate<std::uint32_t>(v);
      } else {
        return false;
      }
      return true;
    });
  }

  // Numbers of every kind; a boolean is no number here.
  bool requireUnsigned64(const Json& container, std::string_view name, const std::string& path,
                         std::uint64_t& field) {
    return readMember(container, name, path, [&](const Json& v) {
      if (!v.is_number()) {
        return false;
      }
      // Byte sizes are read in 64 bits, so 4294967297 keeps its value and is judged by the range
      // check as written.
      field = saturate<std::uint64_t>(v);
      return true;
    });
  }

  bool requireString(const Json& container, std::string_view name, const std::string& path,
                     std::string& field) {
    return readMember(container, name, path, [&](const Json& v) {
      if (!v.is_string()) {
        return false;
      }
      field = v.get<std::string>();
      return true;
    });
  }

  bool requireBoolean(const Json& container, std::string_view name, const std::string& path,
                      bool& field) {
    return readMember(container, name, path, [&](const Json& v) {
      if (!v.is_boolean()) {
        return false;
      }
      field = v.get<bool>();
      return true;
    });
  }

  // Optional members: read only when present, so only the type can be wrong.
  void optionalString(const Json& container, std::string_view name, const std::string& path,
                      std::string& field) {
    // Absence keeps the default and reports nothing. A present member goes through the strict
    // reader, so null or a number is still an error.
    if (memberOf(container, name) != nullptr) {
      requireString(container, name, path, field);
    }
  }
  void optionalBool(const Json& container, std::string_view name, const std::string& path,
                    bool& field) {
    if (memberOf(container, name) != nullptr) {
      requireBoolean(container, name, path, field);
    }
  }

  void missing(const std::string& path, std::string_view name) {
    // Callers pass the container's path without the name: "$.profiles[0]" and "id" give
    // "$.profiles[0].id: required value is missing".
    error(path + "." + std::string(name) + ": required value is missing");
  }
  void invalidType(const std::string& path, std::string_view name) {
    error(path + "." + std::string(name) + ": invalid type");
  }

  void checkUnknownKeys(const Json& object, Names allowed, const std::string& path) {
    // A value that is no object has no keys to judge, and its shape is reported elsewhere. The
    // comparison below is case-sensitive: "Width" counts as an unknown key and also leaves "width"
    // missing.
    if (!object.is_object()) {
      return;
    }
    for (const auto& item : object.items()) {
      if (!contains(allowed, item.key())) {
        error(path + "." + item.key() + ": unknown key");
      }
    }
  }

  // Serves profile, Program Thru and Consumer queues, which differ only in the policies they
  // accept. The queue is returned with whatever could be read, even after a report, so that
  // crossChecks can still compare capacities.
  QueueSettings validateQueueSection(const Json& value, const std::string& path, Names policies) {
    QueueSettings queue;
    if (!value.is_object()) {
      error(path + ": expected object");
      return queue;
    }
    checkUnknownKeys(value, {"capacityBytes", "overflowPolicy"}, path);
    requireUnsigned64(value, "capacityBytes", path, queue.capacityBytes);
    requireString(value, "overflowPolicy", path, queue.overflowPolicy);
    // The upper limit is 512 MiB. The test looks at the field and not at the result of the read,
    // so after a missing or mistyped member it judges the default.
    if (queue.capacityBytes < 1 || queue.capacityBytes > 536870912) {
      error(path + ".capacityBytes: expected 1..536870912");
    }
    if (!contains(policies, queue.overflowPolicy)) {
      error(path + ".overflowPolicy: unsupported policy");
    }
    return queue;
  }

  // A configured document path: runtime-relative, and none of the Core's own entries.
  void checkDocumentPath(const std::string& text, const std::string& path, bool rotated) {
    if (!common::isSafeRuntimeRelativePath(text)) {
      error(path + ": expected runtime-relative path");
      return;
    }
    // The reserved-name test works on the normalised form, so a different spelling of the same
    // path is judged alike.
    const std::string normal = common::normalizeRuntimeRelativePath(text);
    bool reserved = isReservedRuntimePath(normal);
    if (!reserved && rotated) {
      // Rotated generations append ".<n>"; "x.tmp" would become "x.tmp.1", which every start
      // deletes as a stale temporary.
      const std::string last = normal.substr(normal.rfind('/') + 1);
      reserved = (last + ".").find(".tmp.") != std::string::npos;
    }
    if (reserved) {
      error(path + ": reserved runtime file name");
    }
  }

  void checkRoot(const Json& root);
  void checkCore(const Json& root);
  void checkInputAdapter(const Json& root);
  void checkProfiles(const Json& root);
  void checkProgramThru(const Json& root);
  void checkOutputAdapters(const Json& root);
  void checkConsumers(const Json& root);
  void crossChecks(const Json& root);
  void rejectRuntimeGeneratedKeys(const Json& root);
  bool statePathCollidesWithDiagnostics() const;

  CoreConfiguration& cfg_;
  std::vector<std::string>& errors_;
  // Filled by checkProfiles and used by checkConsumers to resolve profileId. Empty and repeated
  // ids are not added.
  std::set<std::string, std::less<>> profileIds_;
  std::set<std::string, std::less<>> outputAdapterIds_;
  // Adapters that an earlier Consumer already took. A second claim is an error, so an Output
  // Adapter serves at most one Consumer.
  std::set<std::string, std::less<>> claimedOutputAdapterIds_;
  std::set<std::string, std::less<>> consumerIds_;
  // Grows in step with cfg_.consumers. Elements that are not objects are skipped, so for [7,
  // {...}] the model's consumer 0 has array index 1, and error texts must use the latter.
  std::vector<std::size_t> consumerIndices_;  // array index of each consumer in the model
};

// The order carries data. checkInputAdapter must come before checkProfiles and checkProgramThru,
// which compare their inputAdapterId with its id. Profiles, Program Thru and Output Adapters must
// all come before checkConsumers, which looks up references to each of them. crossChecks needs the
// whole model and therefore comes last.
void Checker::run(const Json& root) {
  checkRoot(root);
  checkCore(root);
  checkInputAdapter(root);
  checkProfiles(root);
  checkProgramThru(root);
  checkOutputAdapters(root);
  checkConsumers(root);
  crossChecks(root);
}

void Checker::checkRoot(const Json& root) {
  checkUnknownKeys(root,
                   {"schemaVersion", "description", "core", "inputAdapters", "profiles",
                    "programThru", "outputAdapters", "consumers"},
                   "$");
  requireNumber(root, "schemaVersion", "$", cfg_.schemaVersion);
  // Another version is reported, but the rest of the document is still checked by the version 1
  // rules.
  if (cfg_.schemaVersion != 1) {
    error("$.schemaVersion: only version 1 is supported");
  }
  if (const Json* description = memberOf(root, "description")) {
    if (description->is_string()) {
      cfg_.description = description->get<std::string>();
    } else {
      error("$.description: invalid type");
    }
  }
}

void Checker::checkCore(const Json& root) {
  const Json* core = memberOf(root, "core");
  // One error stands for the whole section: its nested members are not reported one by one, and
  // the fields keep their defaults for the later checks.
  if (core == nullptr || !core->is_object()) {
    error("$.core: required object is missing");
    return;
  }
  const std::string path = "$.core";
  checkUnknownKeys(*core,
                   {"startupDeadlineMilliseconds", "shutdownDeadlineMilliseconds", "state",
                    "diagnostics", "startUnusedProfiles"},
                   path);
  requireNumber(*core, "startupDeadlineMilliseconds", path, cfg_.startupDeadlineMilliseconds);
  requireNumber(*core, "shutdownDeadlineMilliseconds", path, cfg_.shutdownDeadlineMilliseconds);
  optionalBool(*core, "startUnusedProfiles", path, cfg_.startUnusedProfiles);
  const std::pair<const char*, std::uint32_t> deadlines[] = {
      {"startupDeadlineMilliseconds", cfg_.startupDeadlineMilliseconds},
      {"shutdownDeadlineMilliseconds", cfg_.shutdownDeadlineMilliseconds}};
  for (const auto& [name, value] : deadlines) {
    // The range is one second to two minutes. waitForStartup multiplies the start-up value by
    // 1'000'000 to get nanoseconds, which it does in 64 bits because 120000 would overflow 32.
    if (value < 1000 || value > 120000) {
      error(path + "." + name + ": expected 1000..120000");
    }
  }

  const Json* state = memberOf(*core, "state");
  if (state == nullptr || !state->is_object()) {
    error("$.core.state: required object is missing");
  } else {
    const std::string statePath = "$.core.state";
    checkUnknownKeys(*state, {"path", "publishIntervalMilliseconds"}, statePath);
    requireString(*state, "path", statePath, cfg_.statePath);
    requireNumber(*state, "publishIntervalMilliseconds", statePath,
                  cfg_.statePublishIntervalMilliseconds);
    // The state document is replaced under one fixed name, so the extra rule for rotated names is
    // switched off here; the diagnostics path below passes true.
    checkDocumentPath(cfg_.statePath, "$.core.state.path", false);
    // runUntilStopped compares the clock with the next publication once per pass of about 25 ms,
    // so even the shortest interval spans about two passes.
    if (cfg_.statePublishIntervalMilliseconds < 50 || cfg_.statePublishIntervalMilliseconds > 5000) {
      error("$.core.state.publishIntervalMilliseconds: expected 50..5000");
    }
  }

  const Json* diagnostics = memberOf(*core, "diagnostics");
  if (diagnostics == nullptr || !diagnostics->is_object()) {
    error("$.core.diagnostics: required object is missing");
  } else {
    const std::string diagPath = "$.core.diagnostics";
    checkUnknownKeys(*diagnostics, {"path", "maxFileBytes", "maxFiles"}, diagPath);
    requireString(*diagnostics, "path", diagPath, cfg_.diagnosticsPath);
    requireUnsigned64(*diagnostics, "maxFileBytes", diagPath, cfg_.diagnosticsMaxFileBytes);
    requireNumber(*diagnostics, "maxFiles", diagPath, cfg_.diagnosticsMaxFiles);
    checkDocumentPath(cfg_.diagnosticsPath, "$.core.diagnostics.path", true);
    // The limits are 64 KiB and 100 MiB.
    if (cfg_.diagnosticsMaxFileBytes < 65536 || cfg_.diagnosticsMaxFileBytes > 104857600) {
      error("$.core.diagnostics.maxFileBytes: expected 65536..104857600");
    }
    // statePathCollidesWithDiagnostics repeats this upper limit as the cap of its loop. Raising it
    // here alone would leave the later generations unchecked there.
    if (cfg_.diagnosticsMaxFiles < 1 || cfg_.diagnosticsMaxFiles > 10) {
      error("$.core.diagnostics.maxFiles: expected 1..10");
    }
  }
}

void Checker::checkInputAdapter(const Json& root) {
  const Json* adapters = memberOf(root, "inputAdapters");
  // After this return the model's adapter still has its default id, so references from profiles
  // and Program Thru may be reported as undefined as well.
  if (adapters == nullptr || !adapters->is_array() || adapters->size() != 1) {
    error("$.inputAdapters: version 1 requires exactly one Adapter");
    return;
  }
  const Json& adapter = (*adapters)[0];
  if (!adapter.is_object()) {
    error("$.inputAdapters[0]: expected object");
    return;
  }
  const std::string path = "$.inputAdapters[0]";
  auto& model = cfg_.inputAdapter;
  checkUnknownKeys(adapter, {"id", "type", "settings", "canonicalInput"}, path);
  requireString(adapter, "id", path, model.id);
  requireString(adapter, "type", path, model.type);
  if (model.type != "input-file" && model.type != "tcp-raw-av-v2") {
    error(path + ".type: unsupported Adapter type");
  }
  const Json* settings = memberOf(adapter, "settings");
  if (settings == nullptr || !settings->is_object()) {
    error(path + ".settings: required object is missing");
  } else {
    checkUnknownKeys(*settings, {"endpoint"}, path + ".settings");
    requireString(*settings, "endpoint", path + ".settings", model.endpoint);
  }
  const Json* canonical = memberOf(adapter, "canonicalInput");
  if (canonical == nullptr || !canonical->is_object()) {
    error(path + ".canonicalInput: required object is missing");
  } else {
    checkUnknownKeys(*canonical, {"streamId"}, path + ".canonicalInput");
    requireString(*canonical, "streamId", path + ".canonicalInput", model.streamId);
  }
}

void Checker::checkProfiles(const Json& root) {
  const Json* profiles = memberOf(root, "profiles");
  if (profiles == nullptr || !profiles->is_array() || profiles->empty()) {
    error("$.profiles: expected non-empty array");
  } else {
    for (std::size_t i = 0; i < profiles->size(); ++i) {
      const Json& element = (*profiles)[i];
      const std::string p = "$.profiles[" + std::to_string(i) + "]";
      if (!element.is_object()) {
        error(p + ": expected object");
        continue;
      }
      ProfileConfig profile;
      checkUnknownKeys(element, {"id", "inputAdapterId", "video", "audio", "queue"}, p);
      requireString(element, "id", p, profile.id);
      requireString(element, "inputAdapterId", p, profile.inputAdapterId);
      // A repeated id is reported at its later occurrence and the first one keeps it. The profile
      // is appended to the model either way.
      if (profile.id.empty() || profileIds_.count(profile.id) != 0) {
        error(p + ".id: empty or duplicate ID");
      } else {
        profileIds_.insert(profile.id);
      }
      // Exactly one input Adapter is allowed, so a reference is resolved by comparing with its id;
      // no set of ids is needed.
      if (profile.inputAdapterId != cfg_.inputAdapter.id) {
        error(p + ".inputAdapterId: undefined Adapter reference");
      }

      const Json* video = memberOf(element, "video");
      if (video == nullptr || !video->is_object()) {
        error(p + ".video: required object is missing");
      } else {
        const std::string vp = p + ".video";
        auto& v = profile.video;
        checkUnknownKeys(*video,
                         {"pixelFormat", "width", "height", "frameRateNumerator",
                          "frameRateDenominator", "scanMode"},
                         vp);
        requireString(*video, "pixelFormat", vp, v.pixelFormat);
        requireNumber(*video, "width", vp, v.width);
        requireNumber(*video, "height", vp, v.height);
        requireNumber(*video, "frameRateNumerator", vp, v.frameRateNumerator);
        requireNumber(*video, "frameRateDenominator", vp, v.frameRateDenominator);
        requireString(*video, "scanMode", vp, v.scanMode);
        // One report covers the whole section, however many fields are wrong. The rate must be
        // written as 24 over 1: 48 over 2 has the same value but is refused. Width and height need
        // only be non-zero, and a negative size was clamped to 0 by requireNumber and so fails
        // here.
        const bool supported = v.pixelFormat == "NV12" && v.scanMode == "progressive" &&
                               v.frameRateNumerator == 24 && v.frameRateDenominator == 1 &&
                               v.width != 0 && v.height != 0;
        if (!supported) {
          error(vp + ": unsupported format");
        }
      }

      const Json* audio = memberOf(element, "audio");
      if (audio == nullptr || !audio->is_object()) {
        error(p + ".audio: required object is missing");
      } else {
        const std::string ap = p + ".audio";
        auto& a = profile.audio;
        checkUnknownKeys(*audio, {"sampleFormat", "sampleRate", "channels", "layout"}, ap);
        requireString(*audio, "sampleFormat", ap, a.sampleFormat);
        requireNumber(*audio, "sampleRate", ap, a.sampleRate);
        requireNumber(*audio, "channels", ap, a.channels);
        requireString(*audio, "layout", ap, a.layout);
        // As with video, each field has a single accepted value and one report covers all four.
        const bool supported = a.sampleFormat == "S16LE" && a.sampleRate == 48000 &&
                               a.channels == 2 && a.layout == "stereo";
        if (!supported) {
          error(ap + ": unsupported format");
        }
      }

      const Json* queue = memberOf(element, "queue");
      // Only absence is tested here; a queue that is not an object gets its report from
      // validateQueueSection.
      if (queue == nullptr) {
        error(p + ".queue: required object is missing");
      } else {
        profile.queue = validateQueueSection(*queue, p + ".queue", {"drop_oldest_video", "reject_newest"});
      }
      cfg_.profiles.push_back(std::move(profile));
    }
  }
  // Judges the set of accepted ids, even when the array was missing. The ids live, live and
  // high-quality leave two entries and pass, because the repeat was already reported on its own
  // element; live, high-quality and preview leave three and fail.
  const bool exactlyLiveAndHighQuality = profileIds_.size() == 2 && profileIds_.count("live") != 0 &&
                                         profileIds_.count("high-quality") != 0;
  if (!exactlyLiveAndHighQuality) {
    error("$.profiles: version 1 requires live and high-quality exactly once");
  }
}

void Checker::checkProgramThru(const Json& root) {
  const Json* programThru = memberOf(root, "programThru");
  if (programThru == nullptr) {
    return;
  }
  // Set before the type test, so a malformed section still counts as configured and crossChecks
  // still demands a Consumer for it.
  cfg_.programThruConfigured = true;
  if (!programThru->is_object()) {
    error("$.programThru: expected object");
    return;
  }
  const std::string path = "$.programThru";
  auto& model = cfg_.programThru;
  checkUnknownKeys(*programThru, {"id", "inputAdapterId", "videoTransport", "video", "queue"}, path);
  requireString(*programThru, "id", path, model.id);
  requireString(*programThru, "inputAdapterId", path, model.inputAdapterId);
  optionalString(*programThru, "videoTransport", path, model.videoTransport);
  // Decided before the transport is known to be valid: an unknown transport gets its own report
  // and is then held to the CPU limits below.
  const bool sharedTexture = model.videoTransport == "d3d11_shared_texture";
  if (!sharedTexture && model.videoTransport != "cpu_raw_frame") {
    error("$.programThru.videoTransport: expected cpu_raw_frame or d3d11_shared_texture");
  }
  // The fixed id also fixes a child's name. exitFailsRun appends "-router" to it, which gives
  // "program-thru-router", one of the entries in kReservedProcessIds.
  if (model.id != "program-thru") {
    error("$.programThru.id: version 1 requires program-thru");
  }
  if (model.inputAdapterId != cfg_.inputAdapter.id) {
    error("$.programThru.inputAdapterId: undefined Adapter reference");
  }

  const Json* video = memberOf(*programThru, "video");
  if (video == nullptr || !video->is_object()) {
    error("$.programThru.video: required object is missing");
  } else {
    const std::string vp = "$.programThru.video";
    auto& v = model.video;
    checkUnknownKeys(*video,
                     {"preserveInputFormat", "pixelFormat", "maximumWidth", "maximumHeight",
                      "maximumFrameRateNumerator", "maximumFrameRateDenominator", "scanMode"},
                     vp);
    requireBoolean(*video, "preserveInputFormat", vp, v.preserveInputFormat);
    requireString(*video, "pixelFormat", vp, v.pixelFormat);
    requireNumber(*video, "maximumWidth", vp, v.maximumWidth);
    requireNumber(*video, "maximumHeight", vp, v.maximumHeight);
    requireNumber(*video, "maximumFrameRateNumerator", vp, v.maximumFrameRateNumerator);
    requireNumber(*video, "maximumFrameRateDenominator", vp, v.maximumFrameRateDenominator);
    requireString(*video, "scanMode", vp, v.scanMode);
    // These are compared for equality and are not ceilings: with cpu_raw_frame a maximumWidth of
    // 1280 is refused just as 3840 is.
    const std::uint32_t maxWidth = sharedTexture ? 3840 : 1920;
    const std::uint32_t maxHeight = sharedTexture ? 2160 : 1080;
    const bool passes = v.preserveInputFormat && v.pixelFormat == "NV12" &&
                        v.maximumWidth == maxWidth && v.maximumHeight == maxHeight &&
                        v.maximumFrameRateNumerator == 60 && v.maximumFrameRateDenominator == 1 &&
                        v.scanMode == "progressive";
    if (!passes) {
      error(sharedTexture
                ? "$.programThru.video: version 1 shared-texture transport supports input-format "
                  "preservation up to 3840x2160/60 progressive NV12"
                : "$.programThru.video: version 1 CPU raw-frame transport supports input-format "
                  "preservation up to 1920x1080/60 progressive NV12");
    }
  }

  const Json* queue = memberOf(*programThru, "queue");
  if (queue == nullptr) {
    error("$.programThru.queue: required object is missing");
  } else {
    // Dropping old video, which a profile queue may choose, is not accepted for this route.
    model.queue = validateQueueSection(*queue, "$.programThru.queue", {"reject_newest"});
  }
}

void Checker::checkOutputAdapters(const Json& root) {
  const Json* adapters = memberOf(root, "outputAdapters");
  if (adapters == nullptr || !adapters->is_array() || adapters->empty()) {
    error("$.outputAdapters: expected non-empty array");
    return;
  }
  for (std::size_t i = 0; i < adapters->size(); ++i) {
    const Json& element = (*adapters)[i];
    const std::string o = "$.outputAdapters[" + std::to_string(i) + "]";
    if (!element.is_object()) {
      error(o + ": expected object");
      continue;
    }
    OutputAdapterConfig adapter;
    checkUnknownKeys(element, {"id", "type", "settings"}, o);
    requireString(element, "id", o, adapter.id);
    requireString(element, "type", o, adapter.type);
    // Only the first use of a non-empty id is recorded, so a Consumer that names an empty adapter
    // id cannot resolve it.
    if (adapter.id.empty() || outputAdapterIds_.count(adapter.id) != 0) {
      error(o + ".id: empty or duplicate ID");
    } else {
      outputAdapterIds_.insert(adapter.id);
    }
    if (adapter.type != "output-window" && adapter.type != "gstreamer-window") {
      error(o + ".type: unsupported Output Adapter type");
    }
    const Json* settings = memberOf(element, "settings");
    if (settings == nullptr || !settings->is_object()) {
      error(o + ".settings: required object is missing");
    } else {
      const std::string sp = o + ".settings";
      checkUnknownKeys(*settings, {"visible", "audioEnabled", "directVideoPath"}, sp);
      // Visibility must be stated for each adapter, whereas the two switches below keep their
      // defaults when absent.
      requireBoolean(*settings, "visible", sp, adapter.visible);
      optionalBool(*settings, "audioEnabled", sp, adapter.audioEnabled);
      optionalBool(*settings, "directVideoPath", sp, adapter.directVideoPath);
    }
    cfg_.outputAdapters.push_back(std::move(adapter));
  }
}

// A consumer id names the child's log and summary files, so it must be one plain file-name
// component and none of the names the Core keeps for its own children and files.
bool isUnsafeConsumerId(std::string_view id) {
  // Both would pass the character test below, yet they name folders and not files.
  if (id == "." || id == "..") {
    return true;
  }
  for (const char c : id) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
    // look like a control character below 0x20. With it, ids outside ASCII get through this loop.
    const auto byte = static_cast<unsigned char>(c);
    // A slash of either kind would lead into another folder, and on Windows a colon introduces a
    // drive or an alternate stream.
    if (c == '/' || c == '\\' || c == ':' || byte < 0x20 || byte == 0x7f) {
      return true;
    }
  }
  return std::find(kReservedProcessIds.begin(), kReservedProcessIds.end(), id) !=
             kReservedProcessIds.end() ||
         isReservedRuntimeEntryName(id);
}

void Checker::checkConsumers(const Json& root) {
  const Json* consumers = memberOf(root, "consumers");
  if (consumers == nullptr || !consumers->is_array() || consumers->empty()) {
    error("$.consumers: expected non-empty array");
    return;
  }
  for (std::size_t i = 0; i < consumers->size(); ++i) {
    const Json& element = (*consumers)[i];
    const std::string k = "$.consumers[" + std::to_string(i) + "]";
    if (!element.is_object()) {
      error(k + ": expected object");
      continue;
    }
    ConsumerConfig consumer;
    checkUnknownKeys(element,
                     {"id", "profileId", "programThruId", "mode", "outputAdapterId", "required",
                      "queue"},
                     k);
    requireString(element, "id", k, consumer.id);
    optionalString(element, "profileId", k, consumer.profileId);
    optionalString(element, "programThruId", k, consumer.programThruId);
    optionalString(element, "mode", k, consumer.mode);
    // Any text other than the exact mode name counts as not ultra-low-latency in the rules below,
    // including a mode that is reported as unsupported.
    const bool ultraLowLatency = consumer.mode == "ultra-low-latency";
    if (!ultraLowLatency && consumer.mode != "standard") {
      error(k + ".mode: expected standard or ultra-low-latency");
    }
    requireString(element, "outputAdapterId", k, consumer.outputAdapterId);
    requireBoolean(element, "required", k, consumer.required);

    if (consumer.id.empty() || consumerIds_.count(consumer.id) != 0) {
      error(k + ".id: empty or duplicate ID");
    } else {
      consumerIds_.insert(consumer.id);
      // Tested only when the id is new; a repeat has the same text and was judged at its first
      // occurrence.
      if (isUnsafeConsumerId(consumer.id)) {
        error(k + ".id: unsafe or reserved ID");
      }
    }

    // Equal emptiness means that both references were given or neither was. With "live" and an
    // empty programThruId the comparison is false == true, so the check passes and the profile is
    // looked up. A reference written as an empty string counts as absent.
    if (consumer.profileId.empty() == consumer.programThruId.empty()) {
      error(k + ": expected exactly one of profileId or programThruId");
    } else if (!consumer.profileId.empty()) {
      if (profileIds_.count(consumer.profileId) == 0) {
        error(k + ".profileId: undefined profile reference");
      }
    } else if (!cfg_.programThruConfigured || cfg_.programThru.id != consumer.programThruId) {
      error(k + ".programThruId: undefined Program Thru reference");
    }
    if (!consumer.programThruId.empty() && ultraLowLatency) {
      error(k + ".mode: Program Thru is already the authoritative low-latency route; "
                "ultra-low-latency is profile Consumer only");
    }
    // A Consumer with only a programThruId gets this report in addition to the one above, since
    // its empty profileId is not "live" either.
    if (ultraLowLatency && consumer.profileId != "live") {
      error(k + ".mode: ultra-low-latency requires the live profile");
    }

    // The order picks the message: unknown first, then taken, and only then is the adapter
    // claimed. The claim stands even if this Consumer has other errors, so a later one naming the
    // same adapter is reported.
    if (outputAdapterIds_.count(consumer.outputAdapterId) == 0) {
      error(k + ".outputAdapterId: undefined Output Adapter reference");
    } else if (claimedOutputAdapterIds_.count(consumer.outputAdapterId) != 0) {
      error(k + ".outputAdapterId: Output Adapter is already in use");
    } else {
      claimedOutputAdapterIds_.insert(consumer.outputAdapterId);
    }

    if (const Json* queue = memberOf(element, "queue")) {
      // The mark tells crossChecks to compare this capacity with the route's, which has to wait
      // until the model is complete.
      consumer.hasDeprecatedQueue = true;
      consumer.queue = validateQueueSection(*queue, k + ".queue", {"disconnect"});
    }
    // The two appends belong together, because crossChecks uses one position for both lists. A
    // Consumer with errors is kept too, so that it still counts there.
    cfg_.consumers.push_back(std::move(consumer));
    consumerIndices_.push_back(i);
  }
}

// Whether the state document and the diagnostics file (or one of its rotated generations,
// "<diagnostics>.<n>") would be the same file, or one would have to be a folder holding the
// other. Paths that are not runtime-relative are compared as written: they are reported anyway.
bool Checker::statePathCollidesWithDiagnostics() const {
  if (!common::isSafeRuntimeRelativePath(cfg_.statePath) ||
      !common::isSafeRuntimeRelativePath(cfg_.diagnosticsPath)) {
    return cfg_.statePath == cfg_.diagnosticsPath;
  }
  const std::string state = common::normalizeRuntimeRelativePath(cfg_.statePath);
  const std::string diagnostics = common::normalizeRuntimeRelativePath(cfg_.diagnosticsPath);
  // "logs/state" lies inside "logs" because the character after the prefix is a slash, while
  // "logs2" does not, although it starts the same way. The size test comes first and keeps the
  // index within the text.
  const auto sameOrInside = [](const std::string& path, const std::string& other) {
    return path == other ||
           (path.size() > other.size() && path.compare(0, other.size(), other) == 0 &&
            path[other.size()] == '/');
  };
  // Both directions are needed, since either path could be the folder that holds the other.
  if (sameOrInside(state, diagnostics) || sameOrInside(diagnostics, state)) {
    return true;
  }
  // The cap keeps the loop short when maxFiles was out of range, for instance clamped to
  // 4294967295; that value has its own report.
  const std::uint32_t maxFiles = std::min<std::uint32_t>(cfg_.diagnosticsMaxFiles, 10);
  // A maxFiles of 5 gives the generations ".1" to ".4". For 0, 1 and 2 the single generation ".1"
  // is tested.
  const std::uint32_t lastRotated = maxFiles > 2 ? maxFiles - 1 : 1;
  for (std::uint32_t n = 1; n <= lastRotated; ++n) {
    // One direction is enough here. The suffix adds no slash, so a generation can lie inside the
    // state path only if the diagnostics path does, and that was tested above.
    if (sameOrInside(state, diagnostics + "." + std::to_string(n))) {
      return true;
    }
  }
  return false;
}

void Checker::crossChecks(const Json& root) {
  if (cfg_.startUnusedProfiles) {
    for (const char* name : {"live", "high-quality"}) {
      // A Consumer that has only a programThruId does not count, because its profileId is empty.
      const bool used = std::any_of(cfg_.consumers.begin(), cfg_.consumers.end(),
                                    [&](const ConsumerConfig& c) { return c.profileId == name; });
      if (!used) {
        error(std::string("$.consumers: version 1 requires at least one Consumer for profile ") +
              name + " unless $.core.startUnusedProfiles is false");
      }
    }
  }
  // Counts by the presence of a reference, so a Consumer whose Program Thru id is undefined is
  // included.
  const auto programThruConsumers = static_cast<std::size_t>(
      std::count_if(cfg_.consumers.begin(), cfg_.consumers.end(),
                    [](const ConsumerConfig& c) { return !c.programThruId.empty(); }));
  const bool sharedTexture =
      cfg_.programThruConfigured && cfg_.programThru.videoTransport == "d3d11_shared_texture";
  if (cfg_.programThruConfigured && programThruConsumers == 0) {
    error("$.consumers: configured Program Thru requires at least one Consumer");
  }
  // With a shared texture and no Consumer at all, both this report and the one above are made.
  if (sharedTexture && programThruConsumers != 1) {
    error("$.consumers: d3d11_shared_texture Program Thru requires exactly one Consumer");
  }
  if (hasUltraLowLatencyConsumer(cfg_) && !sharedTexture) {
    error("$.consumers: ultra-low-latency requires a configured d3d11_shared_texture Program Thru");
  }
  for (std::size_t i = 0; i < cfg_.consumers.size(); ++i) {
    const ConsumerConfig& consumer = cfg_.consumers[i];
    if (!consumer.hasDeprecatedQueue) {
      continue;
    }
    // Stays null when the selected route does not exist, which checkConsumers has already
    // reported; the comparison is then skipped.
    const QueueSettings* routeQueue = nullptr;
    if (!consumer.programThruId.empty()) {
      if (cfg_.programThruConfigured) {
        routeQueue = &cfg_.programThru.queue;
      }
    } else if (const ProfileConfig* profile = findProfile(cfg_, consumer.profileId)) {
      routeQueue = &profile->queue;
    }
    // Only the capacity is compared. The policies cannot match, since a Consumer queue accepts
    // "disconnect" and the route queues accept other values.
    if (routeQueue != nullptr && routeQueue->capacityBytes != consumer.queue.capacityBytes) {
      error("$.consumers[" + std::to_string(consumerIndices_[i]) +
            "].queue.capacityBytes: deprecated Consumer queue must match the selected route queue");
    }
  }
  // Two paths that both stayed empty would compare as equal and be reported as a collision, so an
  // empty state path is left out.
  if (!cfg_.statePath.empty() && statePathCollidesWithDiagnostics()) {
    error("$.core: state and diagnostics paths must be distinct");
  }
  rejectRuntimeGeneratedKeys(root);
}

// Walks the whole document depth first without recursion, so that deep nesting cannot exhaust
// the stack, and with one path text that grows and shrinks with the walk, so that deep nesting
// costs linear time. Members are visited in key order, elements in index order; a forbidden name
// is reported before the member's own contents.
void Checker::rejectRuntimeGeneratedKeys(const Json& root) {
  // One frame for each container that is still open. Frames point into the document, which must
  // not change during the walk or their iterators would become invalid.
  struct Level {
    const Json* container;
    Json::const_iterator next;
    std::size_t index;       // of `next`, for arrays
    std::size_t pathLength;  // the container's own path
  };
  std::string path = "$";
  std::vector<Level> levels;
  // Expects `path` to be extended to the value already, so the saved length is that of the value's
  // own path. Scalars have nothing to visit and open no frame.
  const auto enter = [&](const Json& value) {
    if (value.is_array() || value.is_object()) {
      levels.push_back({&value, value.cbegin(), 0, path.size()});
    }
  };
  enter(root);
  // The walk ends early once the error list has reached its limit, so forbidden names further on
  // may go unreported.
  while (!levels.empty() && errors_.size() < kMaxValidationErrors) {
    Level& level = levels.back();
    // Cuts off what the previous sibling added. With a pathLength of 6 for "$.core", the text
    // "$.core.state.path" shrinks back to "$.core".
    path.resize(level.pathLength);
    if (level.next == level.container->cend()) {
      levels.pop_back();
      continue;
    }
    // The frame moves on before the child is entered, so the walk resumes at the next sibling once
    // the child's frame is popped.
    const auto member = level.next++;
    // Elements have no key, so they add their index to the path and skip the name test; objects
    // inside the array are still entered.
    if (level.container->is_array()) {
      path += "[" + std::to_string(level.index++) + "]";
    } else {
      path += "." + member.key();
      if (std::find(kRuntimeGeneratedKeys.begin(), kRuntimeGeneratedKeys.end(), member.key()) !=
          kRuntimeGeneratedKeys.end()) {
        error(path + ": runtime-generated key is forbidden");
      }
    }
    enter(member.value());  // may reallocate `levels`; `level` is not used after this
  }
}

}  // namespace

// Each call uses a fresh Checker, so the id sets start empty. Problems show only in `errors`, and
// the configuration may be partly filled when there are some.
void runSchemaChecks(const Json& root, CoreConfiguration& configuration,
                     std::vector<std::string>& errors) {
  Checker(configuration, errors).run(root);
}

}  // namespace kestova::core
