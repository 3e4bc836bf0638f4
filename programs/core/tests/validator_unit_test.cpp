// The configuration validator, driven by a table of patches on one valid configuration, each
// mapped to the complete list of errors it must produce, plus the parse layer on raw texts.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base_configuration.hpp"
#include "configuration.hpp"

namespace kc = kestova::core;
using kc::Json;

namespace {

// The patched cases start from this text and address its members by position: consumers 0 and 1
// take the live and the high-quality profile through output adapters w1 and w2, while w3 and w4
// are free for cases that add consumers. Reordering or dropping members of the base makes patches
// fail or hit another element.
const char* const kBase = kc::testing::kBaseConfiguration;

// Patch operations that add a Program Thru (CPU transport, or shared textures) and its consumer.
const std::string kAddProgramThru = R"(
  {"op": "add", "path": "/programThru", "value": {
    "id": "program-thru", "inputAdapterId": "in", "videoTransport": "cpu_raw_frame",
    "video": {"preserveInputFormat": true, "pixelFormat": "NV12", "maximumWidth": 1920,
              "maximumHeight": 1080, "maximumFrameRateNumerator": 60,
              "maximumFrameRateDenominator": 1, "scanMode": "progressive"},
    "queue": {"capacityBytes": 33554432, "overflowPolicy": "reject_newest"}}},
  {"op": "add", "path": "/consumers/-", "value":
    {"id": "c-pt", "programThruId": "program-thru", "outputAdapterId": "w3", "required": true}})";
// Works only after kAddProgramThru in the same patch, because replace needs members that are
// already there. The size changes together with the transport: the shared-texture route demands a
// maximum of 3840x2160, so switching the transport alone would leave 1920x1080 and give the
// kSharedVideo error, as the 4K row expects.
const std::string kSharedTexture = R"(
  {"op": "replace", "path": "/programThru/videoTransport", "value": "d3d11_shared_texture"},
  {"op": "replace", "path": "/programThru/video/maximumWidth", "value": 3840},
  {"op": "replace", "path": "/programThru/video/maximumHeight", "value": 2160})";

// The value is JSON text pasted in as it is, so a string needs its own quotes: "\"file\"" gives an
// operation whose value is the string file, while a bare 5 gives a number. JSON Patch requires the
// target of a replace to exist, so a member that the base lacks has to be set with add.
std::string replace(const std::string& path, const std::string& value) {
  return R"({"op": "replace", "path": ")" + path + R"(", "value": )" + value + "}";
}
// On an object, add sets the member whether or not it is there; on an array it inserts before the
// given index and moves the rest up, and an index of - appends. For example add("/consumers/0",
// "5") makes the live consumer element 1 and the high-quality one element 2, which is why that row
// then patches /consumers/2.
std::string add(const std::string& path, const std::string& value) {
  return R"({"op": "add", "path": ")" + path + R"(", "value": )" + value + "}";
}
// The path must exist when the operation runs. Removing an array element moves the later ones
// down, so a following operation has to count from the new positions; /consumers/2 exists only
// after kAddProgramThru has appended it to the two consumers of the base.
std::string remove(const std::string& path) {
  return R"({"op": "remove", "path": ")" + path + R"("})";
}

// Whether a profile counts as used depends on the id a consumer names, not on whether that id
// resolves. With the profiles emptied, both consumers still name live and high-quality, so that
// row expects undefined references but neither this message nor kStartHighQuality; a consumer
// renamed to profile x leaves live unused and brings this one.
const std::string kStartLive =
    "$.consumers: version 1 requires at least one Consumer for profile live unless "
    "$.core.startUnusedProfiles is false";
const std::string kStartHighQuality =
    "$.consumers: version 1 requires at least one Consumer for profile high-quality unless "
    "$.core.startUnusedProfiles is false";
// One message stands for the whole video block, whichever member is off. The maximum has to match
// rather than stay below a limit: with the CPU transport, widths of 1280 and 4096 both give it,
// and so does preserveInputFormat set to false or to a non-boolean.
const std::string kCpuVideo =
    "$.programThru.video: version 1 CPU raw-frame transport supports input-format preservation "
    "up to 1920x1080/60 progressive NV12";
// The same check for the other transport, with 3840x2160 in place of 1920x1080. The block from
// kAddProgramThru, accepted for CPU frames, is refused once only the transport changes.
const std::string kSharedVideo =
    "$.programThru.video: version 1 shared-texture transport supports input-format preservation "
    "up to 3840x2160/60 progressive NV12";
// Concerns the configuration as a whole, so it is filed under $.consumers without an index and
// follows the messages of single consumers. A consumer with the wrong profile for this mode can
// therefore give both, as the high-quality row expects.
const std::string kUllNeedsShared =
    "$.consumers: ultra-low-latency requires a configured d3d11_shared_texture Program Thru";
// Only the tail of a message, because the consumer's index varies: rows put "$.consumers[1]" or
// "$.consumers[2]" in front. A consumer that names both routes gets it as well, next to the error
// about the routes.
const std::string kUllOnProgramThru =
    ".mode: Program Thru is already the authoritative low-latency route; ultra-low-latency is "
    "profile Consumer only";

// One case of the table: the patch is applied to a fresh copy of the base and the resulting error
// list must equal errors exactly. An empty patch validates the base itself, and an empty errors
// list means that the configuration must be accepted.
struct Row {
  std::string name;
  // An entry is not always one operation: kAddProgramThru carries two and kSharedTexture three,
  // already separated by commas, which fits because entries are joined with commas too.
  std::vector<std::string> patch;  // JSON Patch operations applied to kBase, in order
  // Complete and in the order of reporting, since vectors are compared element by element; a
  // change in the order of the validator's checks breaks rows even when the same messages appear.
  std::vector<std::string> errors;
};

// Builds one JSON Patch array from the operations, applies it to a newly parsed base, so that no
// row sees the changes of another, and hands the result to the validator as text. A malformed
// operation or a missing path throws here, which ends the whole test instead of marking a single
// row as failed.
std::vector<std::string> validatePatched(const std::vector<std::string>& operations) {
  std::string patchText = "[";
  for (std::size_t i = 0; i < operations.size(); ++i) {
    // The separator goes before each entry but the first, since JSON allows no trailing comma. No
    // entries give "[]", a patch that changes nothing; kAddProgramThru with kSharedTexture gives
    // an array of five operations.
    patchText += (i == 0 ? "" : ",") + operations[i];
  }
  patchText += "]";
  const Json document = Json::parse(kBase).patch(Json::parse(patchText));
  // The document goes back to text because the validator takes text and does its own parsing. A
  // parsed object cannot hold the same key twice, so duplicate keys and broken syntax are out of
  // reach here and are covered from raw texts in ParseLayer.
  return kc::validateConfigurationText(document.dump()).errors;
}

// Within an object the expected order is unknown keys, then missing or mistyped members, then
// failed value checks, with forbidden runtime keys last: pixelFormat set to 5 next to an added
// generation key gives unknown key, invalid type, unsupported format and forbidden key. A value
// that cannot be read often fails its later check too, hence two messages for a missing shutdown
// deadline.
std::vector<Row> patchRows() {
  // Messages name a consumer by its place in the array, counting elements that are not objects:
  // after 5 is inserted at index 0, the high-quality consumer is reported as $.consumers[2]. Its
  // id is refused for slashes, backslashes, colons, tab, DEL and names in use at runtime, yet a..b
  // passes, since dots inside a name do not climb.
  const std::string C0 = "$.consumers[0]";
  // Prefix of the live profile, the first in the base. Its number rows, like those of core, pin
  // how a value is read before the range check. Fractions are cut, so a deadline of 1000.9 passes
  // as 1000. Large or negative values must not wrap: 4294968296 is 2^32 + 1000 and would look like
  // 1000 in 32 bits, and a width of -1 would become a huge size. Booleans depend on the member:
  // true reads as 1 for maxFiles but is an invalid type for maxFileBytes and capacityBytes.
  const std::string P0 = "$.profiles[0]";
  // Values are JSON text inside C++ literals: R"("..\\state.json")" stands for the path
  // ..\state.json. Path rows treat both separators alike, so a\b equals a//b after normalisation,
  // but keep case apart, so Core.lock is not the reserved core.lock. Reserved names count only at
  // the start of a path, as run/stop.request passes. State must also keep off rotated diagnostics
  // files: events.jsonl.2 collides under the base settings and events.jsonl.3 does not. Neither of
  // the two paths may lie inside the other.
  return {
      {"base is valid", {}, {}},
      // Root.
      {"unknown root keys, one of them runtime-generated",
       {add("/extra", "1"), add("/instanceId", "\"x\"")},
       {"$.extra: unknown key", "$.instanceId: unknown key",
        "$.instanceId: runtime-generated key is forbidden"}},
      {"schemaVersion missing", {remove("/schemaVersion")},
       {"$.schemaVersion: required value is missing", "$.schemaVersion: only version 1 is supported"}},
      {"schemaVersion text", {replace("/schemaVersion", "\"1\"")},
       {"$.schemaVersion: invalid type", "$.schemaVersion: only version 1 is supported"}},
      {"schemaVersion 2", {replace("/schemaVersion", "2")}, {"$.schemaVersion: only version 1 is supported"}},
      {"schemaVersion 2^32+1 does not wrap to 1", {replace("/schemaVersion", "4294967297")},
       {"$.schemaVersion: only version 1 is supported"}},
      {"schemaVersion beyond 64 bits", {replace("/schemaVersion", "18446744073709551616")},
       {"$.schemaVersion: only version 1 is supported"}},
      {"schemaVersion 1.9 truncates to 1", {replace("/schemaVersion", "1.9")}, {}},
      {"schemaVersion true reads as 1", {replace("/schemaVersion", "true")}, {}},
      {"description not text", {replace("/description", "5")}, {"$.description: invalid type"}},
      // Core.
      {"core missing", {remove("/core")}, {"$.core: required object is missing"}},
      {"core not an object", {replace("/core", "[]")}, {"$.core: required object is missing"}},
      {"core unknown key", {add("/core/bogus", "1")}, {"$.core.bogus: unknown key"}},
      {"startup deadline 999", {replace("/core/startupDeadlineMilliseconds", "999")},
       {"$.core.startupDeadlineMilliseconds: expected 1000..120000"}},
      {"startup deadline 120001", {replace("/core/startupDeadlineMilliseconds", "120001")},
       {"$.core.startupDeadlineMilliseconds: expected 1000..120000"}},
      {"deadlines at both ends pass",
       {replace("/core/startupDeadlineMilliseconds", "1000"),
        replace("/core/shutdownDeadlineMilliseconds", "120000")},
       {}},
      {"startup deadline 1000.9 truncates", {replace("/core/startupDeadlineMilliseconds", "1000.9")}, {}},
      {"startup deadline true reads as 1", {replace("/core/startupDeadlineMilliseconds", "true")},
       {"$.core.startupDeadlineMilliseconds: expected 1000..120000"}},
      {"startup deadline 1e300 saturates", {replace("/core/startupDeadlineMilliseconds", "1e300")},
       {"$.core.startupDeadlineMilliseconds: expected 1000..120000"}},
      {"startup deadline 2^32+1000 does not wrap to 1000",
       {replace("/core/startupDeadlineMilliseconds", "4294968296")},
       {"$.core.startupDeadlineMilliseconds: expected 1000..120000"}},
      {"startup deadline -5000", {replace("/core/startupDeadlineMilliseconds", "-5000")},
       {"$.core.startupDeadlineMilliseconds: expected 1000..120000"}},
      {"shutdown deadline missing", {remove("/core/shutdownDeadlineMilliseconds")},
       {"$.core.shutdownDeadlineMilliseconds: required value is missing",
        "$.core.shutdownDeadlineMilliseconds: expected 1000..120000"}},
      {"startUnusedProfiles not boolean", {add("/core/startUnusedProfiles", "\"no\"")},
       {"$.core.startUnusedProfiles: invalid type"}},
      {"state missing", {remove("/core/state")}, {"$.core.state: required object is missing"}},
      {"state unknown key", {add("/core/state/x", "1")}, {"$.core.state.x: unknown key"}},
      {"state path climbs", {replace("/core/state/path", R"("..\\state.json")")},
       {"$.core.state.path: expected runtime-relative path"}},
      {"state path absolute with drive", {replace("/core/state/path", R"("C:\\x\\state.json")")},
       {"$.core.state.path: expected runtime-relative path"}},
      {"state path UNC", {replace("/core/state/path", R"("\\\\server\\share\\s.json")")},
       {"$.core.state.path: expected runtime-relative path"}},
      {"state path with a folder", {replace("/core/state/path", R"("state\\state.json")")}, {}},
      {"state path drive-relative", {replace("/core/state/path", R"("C:state.json")")}, {}},
      {"state path root-relative", {replace("/core/state/path", R"("\\state.json")")}, {}},
      {"state path not text", {replace("/core/state/path", "5")},
       {"$.core.state.path: invalid type", "$.core.state.path: expected runtime-relative path"}},
      {"publish interval 49", {replace("/core/state/publishIntervalMilliseconds", "49")},
       {"$.core.state.publishIntervalMilliseconds: expected 50..5000"}},
      {"publish interval 5001", {replace("/core/state/publishIntervalMilliseconds", "5001")},
       {"$.core.state.publishIntervalMilliseconds: expected 50..5000"}},
      {"publish interval 50", {replace("/core/state/publishIntervalMilliseconds", "50")}, {}},
      {"diagnostics missing", {remove("/core/diagnostics")},
       {"$.core.diagnostics: required object is missing"}},
      {"diagnostics unknown key", {add("/core/diagnostics/x", "1")}, {"$.core.diagnostics.x: unknown key"}},
      {"diagnostics path climbs", {replace("/core/diagnostics/path", "\"../e\"")},
       {"$.core.diagnostics.path: expected runtime-relative path"}},
      {"diagnostics path empty", {replace("/core/diagnostics/path", "\"\"")},
       {"$.core.diagnostics.path: expected runtime-relative path"}},
      {"maxFileBytes 65535", {replace("/core/diagnostics/maxFileBytes", "65535")},
       {"$.core.diagnostics.maxFileBytes: expected 65536..104857600"}},
      {"maxFileBytes 104857601", {replace("/core/diagnostics/maxFileBytes", "104857601")},
       {"$.core.diagnostics.maxFileBytes: expected 65536..104857600"}},
      {"maxFileBytes true is no number", {replace("/core/diagnostics/maxFileBytes", "true")},
       {"$.core.diagnostics.maxFileBytes: invalid type",
        "$.core.diagnostics.maxFileBytes: expected 65536..104857600"}},
      {"maxFiles 0", {replace("/core/diagnostics/maxFiles", "0")},
       {"$.core.diagnostics.maxFiles: expected 1..10"}},
      {"maxFiles 11", {replace("/core/diagnostics/maxFiles", "11")},
       {"$.core.diagnostics.maxFiles: expected 1..10"}},
      {"maxFiles true reads as 1", {replace("/core/diagnostics/maxFiles", "true")}, {}},
      // Reserved runtime entries.
      {"state path core.lock", {replace("/core/state/path", "\"core.lock\"")},
       {"$.core.state.path: reserved runtime file name"}},
      {"state path ./owner.json", {replace("/core/state/path", "\"./owner.json\"")},
       {"$.core.state.path: reserved runtime file name"}},
      {"state path state-pointer.json", {replace("/core/state/path", "\"state-pointer.json\"")},
       {"$.core.state.path: reserved runtime file name"}},
      {"state path stop.request", {replace("/core/state/path", "\"stop.request\"")},
       {"$.core.state.path: reserved runtime file name"}},
      {"state path media-runtime.stop", {replace("/core/state/path", "\"media-runtime.stop\"")},
       {"$.core.state.path: reserved runtime file name"}},
      {"state path telemetry", {replace("/core/state/path", "\"media-runtime.telemetry.json\"")},
       {"$.core.state.path: reserved runtime file name"}},
      {"state path logs", {replace("/core/state/path", "\"logs\"")},
       {"$.core.state.path: reserved runtime file name"}},
      {"state path inside logs", {replace("/core/state/path", R"("logs\\x.json")")},
       {"$.core.state.path: reserved runtime file name"}},
      {"state path the directory itself", {replace("/core/state/path", "\".\"")},
       {"$.core.state.path: reserved runtime file name"}},
      {"state path a temporary name", {replace("/core/state/path", "\"x.tmp.1\"")},
       {"$.core.state.path: reserved runtime file name"}},
      {"state path a child summary", {replace("/core/state/path", "\"live-router.summary.json\"")},
       {"$.core.state.path: reserved runtime file name"}},
      {"diagnostics path whose rotations are temporaries",
       {replace("/core/diagnostics/path", "\"events.tmp\"")},
       {"$.core.diagnostics.path: reserved runtime file name"}},
      {"diagnostics path owner.json", {replace("/core/diagnostics/path", "\"owner.json\"")},
       {"$.core.diagnostics.path: reserved runtime file name"}},
      {"state path inside stop.request", {replace("/core/state/path", "\"stop.request/state.json\"")},
       {"$.core.state.path: reserved runtime file name"}},
      {"state path inside owner.json", {replace("/core/state/path", R"("owner.json\\s.json")")},
       {"$.core.state.path: reserved runtime file name"}},
      {"state path the runtime's telemetry temporary",
       {replace("/core/state/path", "\"media-runtime.telemetry.json.tmp\"")},
       {"$.core.state.path: reserved runtime file name"}},
      {"diagnostics path inside media-runtime.stop",
       {replace("/core/diagnostics/path", "\"media-runtime.stop/events\"")},
       {"$.core.diagnostics.path: reserved runtime file name"}},
      {"reserved names deeper down are ordinary", {replace("/core/state/path", "\"run/stop.request\"")}, {}},
      {"Core.lock differs by case", {replace("/core/state/path", "\"Core.lock\"")}, {}},
      // State and diagnostics must be different files.
      {"equal paths", {replace("/core/state/path", "\"events.jsonl\"")},
       {"$.core: state and diagnostics paths must be distinct"}},
      {"equal after normalisation", {replace("/core/state/path", "\"./events.jsonl\"")},
       {"$.core: state and diagnostics paths must be distinct"}},
      {"separators differ",
       {replace("/core/state/path", R"("a\\b")"), replace("/core/diagnostics/path", "\"a//b\"")},
       {"$.core: state and diagnostics paths must be distinct"}},
      {"state is a rotated diagnostics file", {replace("/core/state/path", "\"events.jsonl.2\"")},
       {"$.core: state and diagnostics paths must be distinct"}},
      {"beyond the rotated generations", {replace("/core/state/path", "\"events.jsonl.3\"")}, {}},
      {"one rotated file with maxFiles 1",
       {replace("/core/state/path", "\"events.jsonl.1\""), replace("/core/diagnostics/maxFiles", "1")},
       {"$.core: state and diagnostics paths must be distinct"}},
      {"paths differing in case are distinct", {replace("/core/state/path", "\"EVENTS.jsonl\"")}, {}},
      {"state inside the diagnostics file", {replace("/core/state/path", "\"events.jsonl/state.json\"")},
       {"$.core: state and diagnostics paths must be distinct"}},
      {"diagnostics inside the state document", {replace("/core/diagnostics/path", R"("state.json\\events")")},
       {"$.core: state and diagnostics paths must be distinct"}},
      {"state inside a rotated diagnostics file", {replace("/core/state/path", "\"events.jsonl.1/s.json\"")},
       {"$.core: state and diagnostics paths must be distinct"}},
      {"folders sharing a prefix are distinct",
       {replace("/core/state/path", "\"run/state.json\""), replace("/core/diagnostics/path", "\"run-events\"")},
       {}},
      {"equal climbing paths are not distinct either",
       {replace("/core/state/path", "\"../x\""), replace("/core/diagnostics/path", "\"../x\"")},
       {"$.core.state.path: expected runtime-relative path",
        "$.core.diagnostics.path: expected runtime-relative path",
        "$.core: state and diagnostics paths must be distinct"}},
      {"a climbing path is not compared after normalisation",
       {replace("/core/state/path", "\"../events.jsonl\"")},
       {"$.core.state.path: expected runtime-relative path"}},
      // Input adapter.
      {"no input adapter", {replace("/inputAdapters", "[]")},
       {"$.inputAdapters: version 1 requires exactly one Adapter",
        "$.profiles[0].inputAdapterId: undefined Adapter reference",
        "$.profiles[1].inputAdapterId: undefined Adapter reference"}},
      {"input adapter not an object", {replace("/inputAdapters", "[5]")},
       {"$.inputAdapters[0]: expected object",
        "$.profiles[0].inputAdapterId: undefined Adapter reference",
        "$.profiles[1].inputAdapterId: undefined Adapter reference"}},
      {"input adapter type", {replace("/inputAdapters/0/type", "\"file\"")},
       {"$.inputAdapters[0].type: unsupported Adapter type"}},
      {"input adapter type input-file", {replace("/inputAdapters/0/type", "\"input-file\"")}, {}},
      {"input adapter settings missing", {remove("/inputAdapters/0/settings")},
       {"$.inputAdapters[0].settings: required object is missing"}},
      {"input adapter endpoint missing, unknown pid",
       {replace("/inputAdapters/0/settings", R"({"pid": 1})")},
       {"$.inputAdapters[0].settings.pid: unknown key",
        "$.inputAdapters[0].settings.endpoint: required value is missing",
        "$.inputAdapters[0].settings.pid: runtime-generated key is forbidden"}},
      {"canonical input not an object", {replace("/inputAdapters/0/canonicalInput", "5")},
       {"$.inputAdapters[0].canonicalInput: required object is missing"}},
      {"input adapter unknown key", {add("/inputAdapters/0/extra", "1")},
       {"$.inputAdapters[0].extra: unknown key"}},
      // Profiles.
      {"no profiles", {replace("/profiles", "[]")},
       {"$.profiles: expected non-empty array",
        "$.profiles: version 1 requires live and high-quality exactly once",
        "$.consumers[0].profileId: undefined profile reference",
        "$.consumers[1].profileId: undefined profile reference"}},
      {"profile element not an object", {add("/profiles/-", "5")}, {"$.profiles[2]: expected object"}},
      {"third profile", {add("/profiles/-", R"({"id": "extra", "inputAdapterId": "in",
          "video": {"pixelFormat": "NV12", "width": 1, "height": 1, "frameRateNumerator": 24,
                    "frameRateDenominator": 1, "scanMode": "progressive"},
          "audio": {"sampleFormat": "S16LE", "sampleRate": 48000, "channels": 2, "layout": "stereo"},
          "queue": {"capacityBytes": 1, "overflowPolicy": "reject_newest"}})")},
       {"$.profiles: version 1 requires live and high-quality exactly once"}},
      {"duplicate profile id", {replace("/profiles/1/id", "\"live\"")},
       {"$.profiles[1].id: empty or duplicate ID",
        "$.profiles: version 1 requires live and high-quality exactly once",
        "$.consumers[1].profileId: undefined profile reference"}},
      {"profile adapter reference", {replace("/profiles/0/inputAdapterId", "\"other\"")},
       {P0 + ".inputAdapterId: undefined Adapter reference"}},
      {"profile unknown key", {add("/profiles/0/extra", "1")}, {P0 + ".extra: unknown key"}},
      {"video missing", {remove("/profiles/0/video")}, {P0 + ".video: required object is missing"}},
      {"video width 0", {replace("/profiles/0/video/width", "0")}, {P0 + ".video: unsupported format"}},
      {"video width -1 does not wrap to a size", {replace("/profiles/0/video/width", "-1")},
       {P0 + ".video: unsupported format"}},
      {"video any non-zero size", {replace("/profiles/0/video/width", "7")}, {}},
      {"video 25 frames", {replace("/profiles/0/video/frameRateNumerator", "25")},
       {P0 + ".video: unsupported format"}},
      {"video pixel format not text, unknown key",
       {replace("/profiles/0/video/pixelFormat", "5"), add("/profiles/0/video/generation", "1")},
       {P0 + ".video.generation: unknown key", P0 + ".video.pixelFormat: invalid type",
        P0 + ".video: unsupported format", P0 + ".video.generation: runtime-generated key is forbidden"}},
      {"audio missing", {remove("/profiles/0/audio")}, {P0 + ".audio: required object is missing"}},
      {"audio mono", {replace("/profiles/0/audio/channels", "1")}, {P0 + ".audio: unsupported format"}},
      {"audio layout missing", {remove("/profiles/0/audio/layout")},
       {P0 + ".audio.layout: required value is missing", P0 + ".audio: unsupported format"}},
      {"audio unknown key", {add("/profiles/0/audio/x", "1")}, {P0 + ".audio.x: unknown key"}},
      {"queue missing", {remove("/profiles/0/queue")}, {P0 + ".queue: required object is missing"}},
      {"queue not an object", {replace("/profiles/0/queue", "5")}, {P0 + ".queue: expected object"}},
      {"queue capacity at the top", {replace("/profiles/0/queue/capacityBytes", "536870912")}, {}},
      {"queue capacity beyond the top", {replace("/profiles/0/queue/capacityBytes", "536870913")},
       {P0 + ".queue.capacityBytes: expected 1..536870912"}},
      {"queue capacity 0", {replace("/profiles/0/queue/capacityBytes", "0")},
       {P0 + ".queue.capacityBytes: expected 1..536870912"}},
      {"queue capacity -5.5", {replace("/profiles/0/queue/capacityBytes", "-5.5")},
       {P0 + ".queue.capacityBytes: expected 1..536870912"}},
      {"queue capacity true is no number", {replace("/profiles/0/queue/capacityBytes", "true")},
       {P0 + ".queue.capacityBytes: invalid type", P0 + ".queue.capacityBytes: expected 1..536870912"}},
      {"queue policy missing", {remove("/profiles/0/queue/overflowPolicy")},
       {P0 + ".queue.overflowPolicy: required value is missing", P0 + ".queue.overflowPolicy: unsupported policy"}},
      {"queue policy of consumers", {replace("/profiles/0/queue/overflowPolicy", "\"disconnect\"")},
       {P0 + ".queue.overflowPolicy: unsupported policy"}},
      {"queue unknown key", {add("/profiles/0/queue/x", "1")}, {P0 + ".queue.x: unknown key"}},
      // Program Thru.
      {"program thru with CPU transport", {kAddProgramThru}, {}},
      {"program thru with shared textures", {kAddProgramThru, kSharedTexture}, {}},
      {"program thru without transport member", {kAddProgramThru, remove("/programThru/videoTransport")}, {}},
      {"program thru not an object", {add("/programThru", "5")},
       {"$.programThru: expected object", "$.consumers: configured Program Thru requires at least one Consumer"}},
      {"program thru without consumer", {kAddProgramThru, remove("/consumers/2")},
       {"$.consumers: configured Program Thru requires at least one Consumer"}},
      {"program thru unknown transport", {kAddProgramThru, replace("/programThru/videoTransport", "\"gpu\"")},
       {"$.programThru.videoTransport: expected cpu_raw_frame or d3d11_shared_texture"}},
      {"program thru transport not text", {kAddProgramThru, replace("/programThru/videoTransport", "1")},
       {"$.programThru.videoTransport: invalid type"}},
      {"program thru id", {kAddProgramThru, replace("/programThru/id", "\"pt\"")},
       {"$.programThru.id: version 1 requires program-thru",
        "$.consumers[2].programThruId: undefined Program Thru reference"}},
      {"program thru adapter reference", {kAddProgramThru, replace("/programThru/inputAdapterId", "\"x\"")},
       {"$.programThru.inputAdapterId: undefined Adapter reference"}},
      {"program thru unknown key", {kAddProgramThru, add("/programThru/x", "1")}, {"$.programThru.x: unknown key"}},
      {"program thru video missing", {kAddProgramThru, remove("/programThru/video")},
       {"$.programThru.video: required object is missing"}},
      {"program thru smaller maximum", {kAddProgramThru, replace("/programThru/video/maximumWidth", "1280")},
       {kCpuVideo}},
      {"program thru larger maximum", {kAddProgramThru, replace("/programThru/video/maximumWidth", "4096")},
       {kCpuVideo}},
      {"program thru without preservation",
       {kAddProgramThru, replace("/programThru/video/preserveInputFormat", "false")}, {kCpuVideo}},
      {"program thru preservation not boolean, unknown video key",
       {kAddProgramThru, replace("/programThru/video/preserveInputFormat", "1"), add("/programThru/video/x", "1")},
       {"$.programThru.video.x: unknown key", "$.programThru.video.preserveInputFormat: invalid type", kCpuVideo}},
      {"shared textures need the 4K maximum",
       {kAddProgramThru, replace("/programThru/videoTransport", "\"d3d11_shared_texture\"")}, {kSharedVideo}},
      {"program thru queue missing", {kAddProgramThru, remove("/programThru/queue")},
       {"$.programThru.queue: required object is missing"}},
      {"program thru queue policy", {kAddProgramThru, replace("/programThru/queue/overflowPolicy", "\"drop_oldest_video\"")},
       {"$.programThru.queue.overflowPolicy: unsupported policy"}},
      {"shared textures with two consumers",
       {kAddProgramThru, kSharedTexture,
        add("/consumers/-", R"({"id": "c-pt2", "programThruId": "program-thru", "outputAdapterId": "w4", "required": false})")},
       {"$.consumers: d3d11_shared_texture Program Thru requires exactly one Consumer"}},
      {"shared textures without consumer", {kAddProgramThru, kSharedTexture, remove("/consumers/2")},
       {"$.consumers: configured Program Thru requires at least one Consumer",
        "$.consumers: d3d11_shared_texture Program Thru requires exactly one Consumer"}},
      // Output adapters.
      {"no output adapters", {replace("/outputAdapters", "[]")},
       {"$.outputAdapters: expected non-empty array",
        "$.consumers[0].outputAdapterId: undefined Output Adapter reference",
        "$.consumers[1].outputAdapterId: undefined Output Adapter reference"}},
      {"output adapter not an object", {replace("/outputAdapters/0", "5")},
       {"$.outputAdapters[0]: expected object",
        "$.consumers[0].outputAdapterId: undefined Output Adapter reference"}},
      {"duplicate output adapter id", {replace("/outputAdapters/1/id", "\"w1\"")},
       {"$.outputAdapters[1].id: empty or duplicate ID",
        "$.consumers[1].outputAdapterId: undefined Output Adapter reference"}},
      {"output adapter id missing", {remove("/outputAdapters/3/id")},
       {"$.outputAdapters[3].id: required value is missing", "$.outputAdapters[3].id: empty or duplicate ID"}},
      {"output adapter type", {replace("/outputAdapters/0/type", "\"sdl\"")},
       {"$.outputAdapters[0].type: unsupported Output Adapter type"}},
      {"output adapter settings missing", {remove("/outputAdapters/0/settings")},
       {"$.outputAdapters[0].settings: required object is missing"}},
      {"output adapter settings", {replace("/outputAdapters/0/settings", R"({"audioEnabled": "yes", "x": 1})")},
       {"$.outputAdapters[0].settings.x: unknown key",
        "$.outputAdapters[0].settings.visible: required value is missing",
        "$.outputAdapters[0].settings.audioEnabled: invalid type"}},
      {"output adapter unknown key", {add("/outputAdapters/0/x", "1")}, {"$.outputAdapters[0].x: unknown key"}},
      // Consumers.
      {"no consumers", {replace("/consumers", "[]")},
       {"$.consumers: expected non-empty array", kStartLive, kStartHighQuality}},
      {"unused profiles allowed when asked",
       {add("/core/startUnusedProfiles", "false"), remove("/consumers/1")}, {}},
      {"consumer not an object", {add("/consumers/-", "5")}, {"$.consumers[2]: expected object"}},
      {"duplicate consumer id", {replace("/consumers/1/id", "\"c-live\"")},
       {"$.consumers[1].id: empty or duplicate ID"}},
      {"consumer unknown keys", {add("/consumers/0/sessionId", "1"), add("/consumers/0/x", "1")},
       {C0 + ".sessionId: unknown key", C0 + ".x: unknown key",
        C0 + ".sessionId: runtime-generated key is forbidden"}},
      {"consumer mode", {add("/consumers/0/mode", "\"fast\"")},
       {C0 + ".mode: expected standard or ultra-low-latency"}},
      {"consumer mode not text", {add("/consumers/0/mode", "1")}, {C0 + ".mode: invalid type"}},
      {"consumer with both routes", {add("/consumers/0/programThruId", "\"program-thru\"")},
       {C0 + ": expected exactly one of profileId or programThruId"}},
      {"consumer without route", {remove("/consumers/0/profileId")},
       {C0 + ": expected exactly one of profileId or programThruId", kStartLive}},
      {"consumer profile reference", {replace("/consumers/0/profileId", "\"x\"")},
       {C0 + ".profileId: undefined profile reference", kStartLive}},
      {"consumer program thru reference without program thru",
       {remove("/consumers/0/profileId"), add("/consumers/0/programThruId", "\"program-thru\"")},
       {C0 + ".programThruId: undefined Program Thru reference", kStartLive}},
      {"ultra-low-latency without shared textures", {add("/consumers/0/mode", "\"ultra-low-latency\"")},
       {kUllNeedsShared}},
      {"ultra-low-latency with shared textures",
       {kAddProgramThru, kSharedTexture, add("/consumers/0/mode", "\"ultra-low-latency\"")}, {}},
      {"ultra-low-latency on high-quality", {replace("/consumers/1/mode", "\"ultra-low-latency\"")},
       {"$.consumers[1].mode: ultra-low-latency requires the live profile", kUllNeedsShared}},
      {"ultra-low-latency on the program thru",
       {kAddProgramThru, kSharedTexture, add("/consumers/2/mode", "\"ultra-low-latency\"")},
       {"$.consumers[2]" + kUllOnProgramThru, "$.consumers[2].mode: ultra-low-latency requires the live profile"}},
      {"ultra-low-latency with both routes",
       {kAddProgramThru, kSharedTexture, add("/consumers/1/programThruId", "\"program-thru\""),
        replace("/consumers/1/mode", "\"ultra-low-latency\"")},
       {"$.consumers[1]: expected exactly one of profileId or programThruId",
        "$.consumers[1]" + kUllOnProgramThru, "$.consumers[1].mode: ultra-low-latency requires the live profile",
        "$.consumers: d3d11_shared_texture Program Thru requires exactly one Consumer"}},
      {"consumer output adapter reference", {replace("/consumers/0/outputAdapterId", "\"nope\"")},
       {C0 + ".outputAdapterId: undefined Output Adapter reference"}},
      {"two consumers on one output adapter", {replace("/consumers/1/outputAdapterId", "\"w1\"")},
       {"$.consumers[1].outputAdapterId: Output Adapter is already in use"}},
      {"consumer required missing", {remove("/consumers/0/required")},
       {C0 + ".required: required value is missing"}},
      {"consumer required not boolean", {replace("/consumers/0/required", "\"yes\"")},
       {C0 + ".required: invalid type"}},
      {"consumer id missing", {remove("/consumers/0/id")},
       {C0 + ".id: required value is missing", C0 + ".id: empty or duplicate ID"}},
      {"deprecated queue matching its route",
       {add("/consumers/0/queue", R"({"capacityBytes": 16777216, "overflowPolicy": "disconnect"})")}, {}},
      {"deprecated queue with another capacity",
       {add("/consumers/0/queue", R"({"capacityBytes": 1024, "overflowPolicy": "disconnect", "pid": 1})")},
       {C0 + ".queue.pid: unknown key",
        C0 + ".queue.capacityBytes: deprecated Consumer queue must match the selected route queue",
        C0 + ".queue.pid: runtime-generated key is forbidden"}},
      {"deprecated queue policy", {add("/consumers/0/queue", R"({"capacityBytes": 16777216, "overflowPolicy": "reject_newest"})")},
       {C0 + ".queue.overflowPolicy: unsupported policy"}},
      {"deprecated queue not an object", {add("/consumers/0/queue", "5")},
       {C0 + ".queue: expected object",
        C0 + ".queue.capacityBytes: deprecated Consumer queue must match the selected route queue"}},
      {"deprecated queue of a program thru consumer",
       {kAddProgramThru, add("/consumers/2/queue", R"({"capacityBytes": 1, "overflowPolicy": "disconnect"})")},
       {"$.consumers[2].queue.capacityBytes: deprecated Consumer queue must match the selected route queue"}},
      {"deprecated queue names the consumer's own array index",
       {add("/consumers/0", "5"), add("/consumers/2/queue", R"({"capacityBytes": 1, "overflowPolicy": "disconnect"})")},
       {"$.consumers[0]: expected object",
        "$.consumers[2].queue.capacityBytes: deprecated Consumer queue must match the selected route queue"}},
      // Consumer ids become file names and child ids.
      {"consumer id climbs", {replace("/consumers/0/id", "\"../x\"")}, {C0 + ".id: unsafe or reserved ID"}},
      {"consumer id with slash", {replace("/consumers/0/id", "\"a/b\"")}, {C0 + ".id: unsafe or reserved ID"}},
      {"consumer id with backslash", {replace("/consumers/0/id", R"("a\\b")")}, {C0 + ".id: unsafe or reserved ID"}},
      {"consumer id with colon", {replace("/consumers/0/id", "\"a:b\"")}, {C0 + ".id: unsafe or reserved ID"}},
      {"consumer id with tab", {replace("/consumers/0/id", "\"a\\tb\"")}, {C0 + ".id: unsafe or reserved ID"}},
      {"consumer id dot", {replace("/consumers/0/id", "\".\"")}, {C0 + ".id: unsafe or reserved ID"}},
      {"consumer id of a router", {replace("/consumers/0/id", "\"live-router\"")}, {C0 + ".id: unsafe or reserved ID"}},
      {"consumer id of the runtime", {replace("/consumers/0/id", "\"canonical-runtime\"")},
       {C0 + ".id: unsafe or reserved ID"}},
      {"consumer id with DEL", {replace("/consumers/0/id", "\"a\\u007fb\"")}, {C0 + ".id: unsafe or reserved ID"}},
      {"consumer id of a runtime file", {replace("/consumers/0/id", "\"stop.request\"")},
       {C0 + ".id: unsafe or reserved ID"}},
      {"consumer id of the logs folder", {replace("/consumers/0/id", "\"logs\"")}, {C0 + ".id: unsafe or reserved ID"}},
      {"consumer id with dots inside", {replace("/consumers/0/id", "\"a..b\"")}, {}},
  };
}

// Feeds each row through validatePatched and then checks the other direction, that the messages in
// the forms list were produced by some row. The first part guards the validator against wrong or
// extra messages, the second guards the table against losing the only row for a message. Both use
// EXPECT, so one run reports all the rows that differ.
TEST(Validator, PatchTableGivesCompleteErrorLists) {
  std::vector<std::string> seen;
  for (const auto& row : patchRows()) {
    const auto errors = validatePatched(row.patch);
    EXPECT_EQ(errors, row.errors) << row.name;
    // Collects what the validator returned rather than what the row expects, so that a form counts
    // as covered only if it was really emitted.
    seen.insert(seen.end(), errors.begin(), errors.end());
  }
  // Every message form of the schema appears in some row above.
  const char* const forms[] = {
      ": required value is missing", ": invalid type", ": unknown key",
      ": runtime-generated key is forbidden", ": expected object", ".capacityBytes: expected 1..536870912",
      ".overflowPolicy: unsupported policy", "$.schemaVersion: only version 1 is supported",
      "$.description: invalid type", "$.core: required object is missing",
      "$.core.startupDeadlineMilliseconds: expected 1000..120000",
      "$.core.shutdownDeadlineMilliseconds: expected 1000..120000",
      "$.core.state: required object is missing", "$.core.state.path: expected runtime-relative path",
      "$.core.state.publishIntervalMilliseconds: expected 50..5000",
      "$.core.diagnostics: required object is missing",
      "$.core.diagnostics.path: expected runtime-relative path",
      "$.core.diagnostics.maxFileBytes: expected 65536..104857600",
      "$.core.diagnostics.maxFiles: expected 1..10",
      "$.inputAdapters: version 1 requires exactly one Adapter", "$.inputAdapters[0]: expected object",
      "$.inputAdapters[0].type: unsupported Adapter type",
      "$.inputAdapters[0].settings: required object is missing",
      "$.inputAdapters[0].canonicalInput: required object is missing",
      "$.profiles: expected non-empty array", ".id: empty or duplicate ID",
      ".inputAdapterId: undefined Adapter reference", ".video: required object is missing",
      ".video: unsupported format", ".audio: required object is missing", ".audio: unsupported format",
      ".queue: required object is missing", "$.profiles: version 1 requires live and high-quality exactly once",
      "$.programThru: expected object",
      "$.programThru.videoTransport: expected cpu_raw_frame or d3d11_shared_texture",
      "$.programThru.id: version 1 requires program-thru",
      "$.programThru.inputAdapterId: undefined Adapter reference",
      "$.programThru.video: required object is missing", "$.programThru.queue: required object is missing",
      "$.outputAdapters: expected non-empty array", ".type: unsupported Output Adapter type",
      ".settings: required object is missing", "$.consumers: expected non-empty array",
      ".mode: expected standard or ultra-low-latency", ": expected exactly one of profileId or programThruId",
      ".profileId: undefined profile reference", ".programThruId: undefined Program Thru reference",
      ".mode: ultra-low-latency requires the live profile",
      ".outputAdapterId: undefined Output Adapter reference", ".outputAdapterId: Output Adapter is already in use",
      "$.consumers: configured Program Thru requires at least one Consumer",
      "$.consumers: d3d11_shared_texture Program Thru requires exactly one Consumer",
      ".queue.capacityBytes: deprecated Consumer queue must match the selected route queue",
      "$.core: state and diagnostics paths must be distinct", ".path: reserved runtime file name",
      ".id: unsafe or reserved ID"};
  std::vector<std::string> all(std::begin(forms), std::end(forms));
  // These long messages come from the constants the rows use, so their wording stands in one
  // place. The braces form an initializer_list, which needs one element type for all entries; here
  // that is std::string.
  for (const auto& text : {kStartLive, kStartHighQuality, kCpuVideo, kSharedVideo, kUllNeedsShared,
                           std::string(kUllOnProgramThru)}) {
    all.push_back(text);
  }
  // A message missing from this list is not demanded of any row, so a new validator message needs
  // an entry in forms or among the constants as well as a row that triggers it.
  for (const auto& form : all) {
    // A form may stand anywhere in the message, which lets one entry cover several places: ".id:
    // empty or duplicate ID" is met by the duplicate profile as well as by a consumer without an
    // id. Entries starting with $ pin the place.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                            [&](const std::string& e) { return e.find(form) != std::string::npos; }))
        << "no row produces: " << form;
  }
}

// Expected for a root object with no known key; rows below put their own messages in front of it.
// A missing section is reported once without listing its members, while profiles give two
// messages, one for being empty and one for the count. The list has to stay below kStartLive and
// kStartHighQuality: such globals in one source file are initialised in order of definition, and
// an earlier place would copy strings that are not built yet.
const std::vector<std::string> kEmptyRootErrors = {
    "$.schemaVersion: required value is missing", "$.schemaVersion: only version 1 is supported",
    "$.core: required object is missing", "$.inputAdapters: version 1 requires exactly one Adapter",
    "$.profiles: expected non-empty array", "$.profiles: version 1 requires live and high-quality exactly once",
    "$.outputAdapters: expected non-empty array", "$.consumers: expected non-empty array", kStartLive,
    kStartHighQuality};

// Takes the first list by value and appends to that copy, so the shared kEmptyRootErrors stays
// unchanged between rows.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Covers what a patched document cannot express. Texts that parse are still checked as
// configurations, even after a duplicate key; texts that do not parse end with a single error and
// a null document.
TEST(Validator, ParseLayer) {
  struct TextRow {
    std::string name;
    std::string text;
    std::vector<std::string> errors;
  };
  // One member holding 200000 nested arrays, properly closed. Code that called itself once per
  // level, whether to parse, search for duplicates or free the value, could run out of stack here.
  // The expected errors name x as unknown and report nothing about its contents.
  const std::string deep = R"({"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  // A duplicate key is reported first and by bare name, without a path: k inside x gives "$:
  // duplicate key: k". Only one is named, the last in the text: with the keys b, a, b, a the
  // second a comes after the second b, so a is the one. Unknown keys follow in sorted order, so a
  // precedes b there. Keys are compared within one object, which lets x and y each hold an a.
  const TextRow rows[] = {
      {"empty root object", "{}", kEmptyRootErrors},
      {"root array", "[]", {"$: expected object"}},
      {"root number", "5", {"$: expected object"}},
      {"duplicate key", R"({"a": 1, "a": 2})",
       concat({"$: duplicate key: a", "$.a: unknown key"}, kEmptyRootErrors)},
      {"two duplicates name the later", R"({"b": 1, "a": 1, "b": 2, "a": 2})",
       concat({"$: duplicate key: a", "$.a: unknown key", "$.b: unknown key"}, kEmptyRootErrors)},
      {"a nested duplicate", R"({"x": {"k": 1, "k": 2}})",
       concat({"$: duplicate key: k", "$.x: unknown key"}, kEmptyRootErrors)},
      {"same key in sibling objects", R"({"x": {"a": 1}, "y": {"a": 2}})",
       concat({"$.x: unknown key", "$.y: unknown key"}, kEmptyRootErrors)},
      {"duplicate inside a root array", R"([{"a": 1, "a": 2}])", {"$: duplicate key: a", "$: expected object"}},
      {"deep nesting", deep, concat({"$.x: unknown key"}, kEmptyRootErrors)},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(kc::validateConfigurationText(row.text).errors, row.errors) << row.name;
  }

  // The parser's own words vary between library versions; only the prefix is ours.
  const std::string parseFailures[] = {"",
                                       "{",
                                       R"({"schemaVersion": 1e400})",
                                       "{\"description\": \"\xff\"}",
                                       "{/* comment */}",
                                       "{\"a\": 1} x",
                                       std::string(100000, '[')};
  // The texts fail for different reasons, among them 1e400, which lies beyond the largest double
  // of about 1.8e308, the byte ff, which never occurs in UTF-8, a comment, which JSON does not
  // have, and text after the closing brace. The 100000 open brackets test depth on the failing
  // path, where deep above tests it for a text that closes.
  for (const auto& text : parseFailures) {
    const auto result = kc::validateConfigurationText(text);
    // ASSERT stops the test here, because the next check reads errors[0], which would be out of
    // bounds for an empty list. The text is cut to 40 characters in the failure message, as the
    // last one is 100000 long.
    ASSERT_EQ(result.errors.size(), 1u) << text.substr(0, 40);
    // rfind with start position 0 can match only at the very beginning, so this is a starts-with
    // test.
    EXPECT_EQ(result.errors[0].rfind("$: JSON parse error: ", 0), 0u) << result.errors[0];
    // After a parse failure the result holds a null document and not the part that was read before
    // the error.
    EXPECT_TRUE(result.parsedDocument.is_null());
  }
}

// The base is valid, so the 70 added keys are the only source of errors, and the list must stop at
// 64 with the first ones kept. The last six are dropped without a message saying so: the final
// entry is an ordinary error.
TEST(Validator, ErrorListStopsAtSixtyFour) {
  Json document = Json::parse(kBase);
  for (int i = 0; i < 70; ++i) {
    // Starting at 100 gives each name three digits, so that sorted key order equals numeric order.
    // Counting from 0 would put unknown10 before unknown2, and the last name checked below would
    // no longer follow from simple counting.
    document["unknown" + std::to_string(100 + i)] = i;
  }
  const auto result = kc::validateConfigurationText(document.dump());
  ASSERT_EQ(result.errors.size(), 64u);
  EXPECT_EQ(result.errors.front(), "$.unknown100: unknown key");
  // 64 errors starting at 100 end at 100 + 63 = 163.
  EXPECT_EQ(result.errors.back(), "$.unknown163: unknown key");
}

// Follows values from the text into the configuration model and then through the lookup functions
// that work on it. The Program Thru is added so that both kinds of route, profile and Program
// Thru, can be resolved.
TEST(Validator, ModelIsFilledFromTheDocument) {
  // Patched here and not through validatePatched, which returns only the errors; this test also
  // needs the model and the text that was passed in. The brackets make the operations in
  // kAddProgramThru a patch array.
  const Json document = Json::parse(kBase).patch(Json::parse("[" + kAddProgramThru + "]"));
  const auto result = kc::validateConfigurationText(document.dump());
  ASSERT_TRUE(result.errors.empty());
  // A reference into result, so the addresses compared below belong to the model that result owns.
  const auto& cfg = result.configuration;
  EXPECT_EQ(cfg.schemaVersion, 1u);
  EXPECT_EQ(cfg.statePath, "state.json");
  EXPECT_EQ(cfg.diagnosticsMaxFileBytes, 1048576u);
  EXPECT_EQ(cfg.inputAdapter.endpoint, "kestova-input");
  // ASSERT on the sizes, here and below, keeps the indexed reads after them within bounds.
  ASSERT_EQ(cfg.profiles.size(), 2u);
  EXPECT_EQ(cfg.profiles[1].video.width, 1920u);
  EXPECT_TRUE(cfg.programThruConfigured);
  // 32 * 1024 * 1024, taken from the queue in kAddProgramThru and not from the base.
  EXPECT_EQ(cfg.programThru.queue.capacityBytes, 33554432u);
  ASSERT_EQ(cfg.outputAdapters.size(), 4u);
  EXPECT_TRUE(cfg.outputAdapters[0].audioEnabled);  // default
  EXPECT_FALSE(cfg.outputAdapters[1].audioEnabled);
  EXPECT_TRUE(cfg.outputAdapters[1].directVideoPath);
  // Two from the base and the one kAddProgramThru appends, which therefore sits at index 2 and
  // serves the route check below.
  ASSERT_EQ(cfg.consumers.size(), 3u);
  EXPECT_EQ(cfg.consumers[0].mode, "standard");
  EXPECT_FALSE(cfg.consumers[1].required);
  // Comparing addresses proves that the lookup returns a pointer into the model and not to a copy.
  // Such a pointer ends with the configuration and can be left dangling when the vector grows.
  EXPECT_EQ(kc::findProfile(cfg, "high-quality"), &cfg.profiles[1]);
  EXPECT_EQ(kc::findOutputAdapter(cfg, "w2"), &cfg.outputAdapters[1]);
  // An unknown id gives a null pointer and no exception, so callers have to test the result before
  // use.
  EXPECT_EQ(kc::findProfile(cfg, "nope"), nullptr);
  EXPECT_FALSE(kc::hasUltraLowLatencyConsumer(cfg));
  // The queue follows the consumer's route: consumer 2 names the Program Thru and gets its
  // 33554432 bytes, while consumer 1 names high-quality and gets that profile's 67108864, which is
  // 64 * 1024 * 1024. A queue written on the consumer itself is deprecated and must match the
  // capacity of its route, as the patch table checks.
  EXPECT_EQ(kc::routeQueueForConsumer(cfg, cfg.consumers[2]).capacityBytes, 33554432u);
  EXPECT_EQ(kc::routeQueueForConsumer(cfg, cfg.consumers[1]).capacityBytes, 67108864u);
  // Built by hand because validation would refuse the undefined profile. The lookup then answers
  // with capacity 0, which no accepted queue has, since the permitted range starts at 1; it
  // neither throws nor falls back to another profile.
  kc::ConsumerConfig stray;
  stray.profileId = "nope";
  EXPECT_EQ(kc::routeQueueForConsumer(cfg, stray).capacityBytes, 0u);
  // The result carries the text it was made from, equal to the input character for character.
  EXPECT_EQ(result.sourceText, document.dump());
}

}  // namespace
