/*
 * Turns the command line into one options structure, or into an error text that names the
 * offending option and value. One pass over the arguments handles plain switches first and options
 * with a value after them; small parsers check each value and report failure without a message,
 * and parseOptions words it. Fault options are only collected in that pass and read after it,
 * because their defaults depend on another option. Checks that span several options come last. The
 * first error ends the parse and leaves the options read so far in the result, so the caller must
 * look at the error before using them.
 */
#include "options.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "kestova/common/renderer_pcm.hpp"
#include "kestova/platform/local_pipe.hpp"

namespace kestova::host_stand_in {

namespace {

// X carries 16-bit window geometry.
constexpr int kMaxSize = 32767;

// Accepts a text only when the number fills it completely: "12x" stops short of the end and is
// refused, as are an empty text, leading spaces and a plus sign. A value too large for Integer is
// an error rather than a wrapped number, so "4294967296" fails for a 32-bit unsigned type, and
// "-1" fails for every unsigned one.
template <class Integer>
std::optional<Integer> parseInteger(std::string_view text) {
  Integer value{};
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// Returns at least one part, so callers may read parts[0] without a check. Empty parts are kept:
// "1,,2" gives "1", "" and "2", and the number parsers then refuse the empty one. The parts are
// views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos
                                                                   : at - start));
    if (at == std::string_view::npos) {
      return parts;
    }
    // After a trailing separator this equals the text's size, where substr is still valid and
    // yields one last empty part.
    start = at + 1;
  }
}

// Seconds as a decimal number ("2", "0.5"), finite and not negative, to nanoseconds.
std::optional<std::int64_t> parseSeconds(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars also reads "inf" and "nan", hence the test for a finite value. The cap of a million
  // seconds keeps the result at or below 1e15 ns, which fits 64 bits and which a double still
  // holds exactly.
  if (error != std::errc() || stop != end || text.empty() || !std::isfinite(value) ||
      value < 0 || value > 1e6) {
    return std::nullopt;
  }
  // Rounding instead of cutting off keeps a product just below a whole nanosecond from losing one:
  // "0.5" gives 500,000,000. A tiny value such as "0.0000000001" becomes 0, so a caller that needs
  // a positive time has to test the result.
  return static_cast<std::int64_t>(std::llround(value * 1e9));
}

// Reads "1920x1080" with a small x only. Width and height are written after both numbers have
// passed, so a refused text leaves the earlier values alone.
bool parseSize(std::string_view text, int& width, int& height) {
  const auto parts = split(text, 'x');
  if (parts.size() != 2) {
    return false;
  }
  const auto w = parseInteger<int>(parts[0]);
  const auto h = parseInteger<int>(parts[1]);
  if (!w || !h || *w < 1 || *h < 1 || *w > kMaxSize || *h > kMaxSize) {
    return false;
  }
  width = *w;
  height = *h;
  return true;
}

// Works like parseSize, but for "X,Y" and with negative numbers allowed, so "-100,0" is a valid
// position. Both outputs stay as they were on failure.
bool parsePoint(std::string_view text, int& x, int& y) {
  const auto parts = split(text, ',');
  if (parts.size() != 2) {
    return false;
  }
  const auto px = parseInteger<int>(parts[0]);
  const auto py = parseInteger<int>(parts[1]);
  if (!px || !py || *px < -kMaxSize || *px > kMaxSize || *py < -kMaxSize || *py > kMaxSize) {
    return false;
  }
  x = *px;
  y = *py;
  return true;
}

// A decimal number, finite, within [low, high].
std::optional<double> parseDecimal(std::string_view text, double low, double high) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // "nan" is neither below `low` nor above `high`, so only the test for a finite value stops it.
  // Both bounds are themselves accepted; callers that must exclude 0 test for it afterwards.
  if (error != std::errc() || stop != end || text.empty() || !std::isfinite(value) ||
      value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// One entry of a fault list "N[:VALUE],...": a record number from 1 and its value text, if any.
struct RecordEntry {
  std::uint64_t record = 0;
  // Empty optional and empty text differ: "5" has no value and takes the option's default, while
  // "5:" has an empty value, which readFault refuses. The view points into the list's text.
  std::optional<std::string_view> value;
};

// "3,7:100" gives record 3 without a value and record 7 with "100". One bad entry refuses the
// whole list. A record named twice passes here and is caught by readFault, which knows what
// earlier options named.
std::optional<std::vector<RecordEntry>> parseRecordList(std::string_view text) {
  std::vector<RecordEntry> entries;
  for (const std::string_view part : split(text, ',')) {
    const std::size_t colon = part.find(':');
    // Without a colon the count is npos, so substr takes the whole part as the record number.
    const auto record = parseInteger<std::uint64_t>(part.substr(0, colon));
    if (!record || *record == 0) {
      return std::nullopt;
    }
    RecordEntry entry{*record, std::nullopt};
    // Only the first colon separates, so "3:4:5" has the value "4:5", which none of the value
    // parsers accepts.
    if (colon != std::string_view::npos) {
      entry.value = part.substr(colon + 1);
    }
    entries.push_back(entry);
  }
  return entries;
}

// A fault option pending the end of the command line, where its default (the record size) is
// known.
struct PendingFault {
  // Kept with its leading dashes: readFault compares it in that form and the error message prints
  // it.
  std::string name;
  std::string value;
};

}  // namespace

// These names serve both directions: corruptFieldFromName finds a field by comparing against them,
// so a name is spelled in one place only.
const char* corruptFieldName(CorruptField field) {
  switch (field) {
    case CorruptField::magic:
      return "magic";
    case CorruptField::version:
      return "version";
    case CorruptField::headerBytes:
      return "header-bytes";
    case CorruptField::payloadBytes:
      return "payload-bytes";
    case CorruptField::sampleRate:
      return "sample-rate";
    case CorruptField::channels:
      return "channels";
    case CorruptField::sampleFormat:
      return "sample-format";
    case CorruptField::frameCount:
      return "frame-count";
  }
  // Reached only by a value that is none of the enumerators. The switch has no default case, so a
  // compiler can still warn when a new enumerator is not handled.
  return "?";
}

// Tries the listed fields in turn and compares exactly, including case. A new enumerator has to be
// added to this list as well as to the switch above, or its name will be refused on the command
// line.
std::optional<CorruptField> corruptFieldFromName(std::string_view name) {
  for (const CorruptField field :
       {CorruptField::magic, CorruptField::version, CorruptField::headerBytes,
        CorruptField::payloadBytes, CorruptField::sampleRate, CorruptField::channels,
        CorruptField::sampleFormat, CorruptField::frameCount}) {
    if (name == corruptFieldName(field)) {
      return field;
    }
  }
  return std::nullopt;
}

namespace {

// Reads one fault option into `pcm`; false when its value is bad or names a record twice.
bool readFault(const PendingFault& fault, RendererPcmOptions& pcm) {
  // Needs the final pcm.recordFrames, which two of the defaults below use. Entries are stored one
  // by one, so after a failure the earlier ones remain in `pcm`; parseOptions then gives up with
  // an error.
  const auto entries = parseRecordList(fault.value);
  if (!entries) {
    return false;
  }
  for (const RecordEntry& entry : *entries) {
    const std::uint64_t n = entry.record;
    const std::string_view value = entry.value.value_or("");
    const bool given = entry.value.has_value();
    if (fault.name == "--garbage-before") {
      const auto bytes =
          given ? parseInteger<std::uint32_t>(value) : std::optional<std::uint32_t>(37);
      // The emplace stands last in the condition, so a refused value never reaches the map. Its
      // `second` is false when the record is already there, which also catches a repeat across two
      // options, such as `--garbage-before 3 --garbage-before 3:10`.
      if (!bytes || *bytes == 0 || *bytes > 16'777'216 ||
          !pcm.garbageBefore.emplace(n, *bytes).second) {
        return false;
      }
    } else if (fault.name == "--corrupt-header") {
      // A bare record number damages the sample rate. A value that is given but unknown, or empty
      // as in "4:", finds no field and is refused.
      const auto field = given ? corruptFieldFromName(value) : CorruptField::sampleRate;
      if (!field || !pcm.corruptHeaders.emplace(n, *field).second) {
        return false;
      }
    } else if (fault.name == "--sequence-step") {
      // Any step but the continuous 1; 0 repeats the previous sequence.
      const auto step =
          given ? parseInteger<std::uint64_t>(value) : std::optional<std::uint64_t>(2);
      // The type is unsigned, so the sequence can be repeated or made to skip but a negative step
      // is refused.
      if (!step || *step == 1 || !pcm.sequenceSteps.emplace(n, *step).second) {
        return false;
      }
    } else if (fault.name == "--position-gap") {
      // Signed, because a gap may go backwards. Without a value the jump is one record, so 480
      // frames when --record-frames is not given.
      const auto gap = given ? parseInteger<std::int64_t>(value)
                             : std::optional<std::int64_t>(pcm.recordFrames);
      // A jump beyond a year of frames means a typing mistake, not a test.
      constexpr std::int64_t kLimit = 48'000LL * 86'400 * 366;
      // The limit comes to 1,517,875,200,000 frames in either direction, which is why its product
      // is computed in 64 bits. A gap of 0 would change nothing and is refused.
      if (!gap || *gap == 0 || *gap > kLimit || *gap < -kLimit ||
          !pcm.positionGaps.emplace(n, *gap).second) {
        return false;
      }
    } else if (fault.name == "--producer-drop") {
      // As with the position gap, a bare record number means one record's worth of frames, at the
      // size finally chosen.
      const auto frames = given ? parseInteger<std::uint32_t>(value)
                                : std::optional<std::uint32_t>(pcm.recordFrames);
      if (!frames || *frames == 0 || !pcm.producerDrops.emplace(n, *frames).second) {
        return false;
      }
    }
  }
  // A name that matches no branch also ends here as a success. A new fault option therefore needs
  // a branch above as well as its place in the list of names that parseOptions collects.
  return true;
}

}  // namespace

// Expects the arguments without the program name. A repeated option with a single value overwrites
// the earlier one, while flash times, window actions and faults add up.
ParseResult parseOptions(const std::vector<std::string>& arguments) {
  ParseResult result;
  // These references point into `result`, so each branch below writes directly into what is
  // returned.
  Options& options = result.options;
  WindowRoleOptions& window = options.window;
  RendererPcmOptions& pcm = options.rendererPcm;
  ScheduleOptions& schedule = options.schedule;
  AddonControlOptions& control = options.addonControl;
  SidebandClientOptions& sideband = options.sideband;
  std::vector<PendingFault> faults;
  // Set only by the switches that name a role. Options that merely adjust one, such as --silence
  // or --size, leave it false, and the default role is chosen after the loop.
  bool anyRole = false;
  // Returns a copy of the result with the text set, so a branch can report and leave in one
  // statement. Options already read, including a help request, stay in it.
  const auto fail = [&](std::string text) {
    result.error = std::move(text);
    return result;
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& name = arguments[i];
    if (name == "--help" || name == "-h") {
      // Parsing goes on after this, and an error further along may still be recorded beside it. In
      // `--bogus --help` the switch is never seen: it is taken as the value of the unknown option.
      options.help = true;
      continue;
    }
    if (name == "--window") {
      options.windowRole = anyRole = true;
      continue;
    }
    if (name == "--renderer-pcm") {
      options.rendererPcmRole = anyRole = true;
      continue;
    }
    if (name == "--server-audio") {
      options.serverAudioRole = anyRole = true;
      continue;
    }
    if (name == "--silence") {
      pcm.silence = true;
      continue;
    }
    if (name == "--hidden") {
      window.hidden = true;
      continue;
    }
    if (name == "--still") {
      // Shares its field with --solid, so whichever of the two comes later on the command line
      // decides the picture.
      window.picture = WindowRoleOptions::Picture::still;
      continue;
    }
    if (name == "--transient-child") {
      window.transientChild = true;
      continue;
    }
    if (name == "--addon-control") {
      options.addonControlRole = anyRole = true;
      continue;
    }
    if (name == "--connect-only") {
      // Like the other switches that adjust a role, this one does not select the role:
      // --addon-control is still needed.
      control.startHost = false;
      continue;
    }
    if (name == "--stdin") {
      control.fromStandardInput = true;
      continue;
    }
    if (name == "--summary") {
      control.summary = true;
      continue;
    }
    if (name == "--osd-sideband") {
      options.sidebandRole = anyRole = true;
      continue;
    }
    if (name == "--sideband-stdin") {
      sideband.fromStandardInput = true;
      continue;
    }
    if (name == "--sideband-once") {
      sideband.reconnect = false;
      continue;
    }
    if (name == "--") {
      // The rest goes to the add-on host as it is (its worker options, for example).
      control.hostArguments.assign(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                   arguments.end());
      // Leaves only the loop: the collected faults and the checks across options below still run.
      break;
    }
    // Every other option takes a value.
    if (name.rfind("--", 0) != 0) {
      return fail("unexpected argument: " + name);
    }
    // Tested before the name is looked up, so an unknown option at the very end is reported as
    // needing a value.
    if (i + 1 >= arguments.size()) {
      return fail(name + " needs a value");
    }
    // The next argument is taken as it is, even when it begins with a dash. That lets
    // `--level-dbfs -20` work, and it also means that `--title --hidden` sets the title
    // "--hidden". The increment keeps the loop from reading the value as an option.
    const std::string& value = arguments[++i];
    const auto invalid = [&] { return fail(name + " is invalid: " + value); };
    if (name == "--display") {
      window.display = value;
    } else if (name == "--title") {
      window.title = value;  // bytes as given: a title may be invalid UTF-8 on purpose
    } else if (name == "--size") {
      if (!parseSize(value, window.width, window.height)) {
        return invalid();
      }
    } else if (name == "--position") {
      if (!parsePoint(value, window.x, window.y)) {
        return invalid();
      }
    } else if (name == "--rate") {
      const auto parts = split(value, '/');
      const auto numerator = parseInteger<std::uint32_t>(parts[0]);
      // A plain "24" means 24/1. Three or more parts also get the denominator 1 here, but the size
      // test that follows refuses them.
      const auto denominator =
          parts.size() == 2 ? parseInteger<std::uint32_t>(parts[1]) : std::optional<std::uint32_t>(1);
      // The zero tests come before the division. Dividing as doubles keeps the fraction:
      // 60000/1001 is about 59.94 and passes, and 241/1 exceeds the limit.
      if (parts.size() > 2 || !numerator || !denominator || *numerator == 0 || *denominator == 0 ||
          double(*numerator) / *denominator > 240.0) {
        return invalid();
      }
      window.rateNumerator = *numerator;
      window.rateDenominator = *denominator;
    } else if (name == "--solid") {
      const auto parts = split(value, ',');
      if (parts.size() != 3) {
        return invalid();
      }
      std::uint8_t channels[3] = {};
      for (int c = 0; c < 3; ++c) {
        const auto channel = parseInteger<int>(parts[c]);
        // The range is checked on an int, so 256 is refused here instead of becoming 0 in the cast
        // to eight bits.
        if (!channel || *channel < 0 || *channel > 255) {
          return invalid();
        }
        channels[c] = static_cast<std::uint8_t>(*channel);
      }
      window.picture = WindowRoleOptions::Picture::solid;
      window.solid = {channels[0], channels[1], channels[2]};
    } else if (name == "--flash") {
      const auto parts = split(value, ',');
      Area area;
      if (parts.size() != 4) {
        return invalid();
      }
      // Ties the order of the text, X,Y,W,H, to the fields, so one loop can check all four. They
      // belong to a local Area, so a refused text leaves window.flashArea unset.
      int* fields[4] = {&area.x, &area.y, &area.width, &area.height};
      for (int f = 0; f < 4; ++f) {
        const auto number = parseInteger<int>(parts[f]);
        if (!number || *number < 0 || *number > kMaxSize) {
          return invalid();
        }
        *fields[f] = *number;
      }
      // The loop lets 0 through because it is a valid corner; for the width and height it would
      // mean an empty rectangle.
      if (area.width == 0 || area.height == 0) {
        return invalid();
      }
      window.flashArea = area;
    } else if (name == "--flash-at") {
      for (const auto part : split(value, ',')) {
        const auto at = parseSeconds(part);
        if (!at) {
          return invalid();
        }
        schedule.flashAtNs.push_back(*at);
      }
      // Sorted again after each option, so `--flash-at 5,1 --flash-at 3` ends up as 1, 3 and 5
      // seconds. Equal times are all kept.
      std::sort(schedule.flashAtNs.begin(), schedule.flashAtNs.end());
    } else if (name == "--flash-ms") {
      const auto ms = parseInteger<int>(value);
      if (!ms || *ms < 1 || *ms > 60000) {
        return invalid();
      }
      // Widened before the multiplication: 60000 ms are 60,000,000,000 ns, beyond a 32-bit int.
      schedule.flashDurationNs = std::int64_t{*ms} * 1'000'000;
    } else if (name == "--resize-at") {
      const auto parts = split(value, ':');
      WindowAction action;
      action.kind = WindowAction::Kind::resize;
      const auto at = parts.size() == 2 ? parseSeconds(parts[0]) : std::nullopt;
      // parts[1] is read only when `at` holds a value, which requires exactly two parts.
      // "2.5:1280x720" gives 2,500,000,000 ns, width 1280 and height 720.
      if (!at || !parseSize(parts[1], action.width, action.height)) {
        return invalid();
      }
      action.atNs = *at;
      window.actions.push_back(action);
    } else if (name == "--unmap-at" || name == "--map-at" || name == "--destroy-at") {
      const auto at = parseSeconds(value);
      if (!at) {
        return invalid();
      }
      WindowAction action;
      // The branch admits just three names, so the last case can only be --destroy-at. A fourth
      // name added to the condition would silently become a destroy.
      action.kind = name == "--unmap-at"  ? WindowAction::Kind::unmap
                    : name == "--map-at" ? WindowAction::Kind::map
                                         : WindowAction::Kind::destroy;
      action.atNs = *at;
      window.actions.push_back(action);
    } else if (name == "--schedule-from") {
      if (value.empty()) {
        return invalid();
      }
      schedule.fromPath = value;
    } else if (name == "--second-window") {
      window.secondTitle = value;
    } else if (name == "--log") {
      window.logPath = value;
    } else if (name == "--duration") {
      const auto duration = parseSeconds(value);
      // A zero duration is refused after the conversion, so a positive text that rounds to 0 ns is
      // refused too.
      if (!duration || *duration == 0) {
        return invalid();
      }
      options.durationNs = *duration;
    } else if (name == "--pipe-name") {
      // The writer connects to any pipe name the platform can address.
      if (platform::pipeAddress(value).empty()) {
        return invalid();
      }
      pcm.pipeName = value;
    } else if (name == "--record-frames") {
      const auto frames = parseInteger<std::uint32_t>(value);
      // The limit is the shared constant of the PCM record format, while the usage text writes it
      // out as 48000, so a change to one needs the other.
      if (!frames || *frames == 0 || *frames > poc::kRendererPcmMaxFrames) {
        return invalid();
      }
      pcm.recordFrames = *frames;
    } else if (name == "--tone-hz") {
      // Below half the sample rate, where a sine is still that sine.
      const auto hz = parseDecimal(value, 0.0, 23'999.0);
      // parseDecimal accepts its lower bound, so 0 has to be excluded here.
      if (!hz || *hz <= 0.0) {
        return invalid();
      }
      pcm.toneHz = *hz;
    } else if (name == "--level-dbfs" || name == "--burst-dbfs") {
      // Above 0 dBFS the samples go beyond full scale, which the reader must clamp.
      const auto level = parseDecimal(value, -200.0, 20.0);
      // One branch serves both levels: the conditional expression below yields the field itself,
      // and the name decides which one is assigned.
      if (!level) {
        return invalid();
      }
      (name == "--level-dbfs" ? pcm.levelDbfs : pcm.burstDbfs) = *level;
    } else if (name == "--records") {
      const auto records = parseInteger<std::uint64_t>(value);
      if (!records || *records == 0) {
        return invalid();
      }
      pcm.recordLimit = *records;
    } else if (name == "--disconnect-after") {
      const auto records = parseInteger<std::uint64_t>(value);
      if (!records || *records == 0) {
        return invalid();
      }
      pcm.disconnectAfter = *records;
    } else if (name == "--reconnect-delay-ms") {
      const auto ms = parseInteger<int>(value);
      // Unlike most counts here, 0 is allowed and means reconnecting without a pause.
      if (!ms || *ms < 0 || *ms > 600'000) {
        return invalid();
      }
      pcm.reconnectDelayNs = std::int64_t{*ms} * 1'000'000;
    } else if (name == "--write-size") {
      const auto bytes = parseInteger<std::size_t>(value);
      if (!bytes || *bytes == 0) {
        return invalid();
      }
      pcm.writeSize = *bytes;
    } else if (name == "--garbage-before" || name == "--corrupt-header" ||
               name == "--sequence-step" || name == "--position-gap" ||
               name == "--producer-drop") {
      // Only stored for now: in `--position-gap 3 --record-frames 960` the gap must default to 960
      // frames, but at this point recordFrames is still 480.
      faults.push_back({name, value});
    } else if (name == "--pcm-log") {
      pcm.logPath = value;
    } else if (name == "--pcm-summary") {
      pcm.summaryPath = value;
    } else if (name == "--addon-host") {
      control.hostPath = value;
    } else if (name == "--control-pipe") {
      if (platform::pipeAddress(value).empty()) {
        return invalid();
      }
      control.pipeName = value;
    } else if (name == "--protocol-version") {
      const auto version = parseInteger<std::uint32_t>(value);
      if (!version || *version < 1 || *version > 3) {
        return invalid();
      }
      control.protocolVersion = *version;
    } else if (name == "--commands") {
      // The given list replaces the default walk, and also an earlier --commands, instead of
      // extending it. Order and repeated names are kept as written.
      control.commands.clear();
      for (const std::string_view command : split(value, ',')) {
        if (!knownCommand(command)) {
          return invalid();
        }
        control.commands.emplace_back(command);
      }
    } else if (name == "--outputs") {
      // Both start as off, so the list names everything that is wanted: "ndi" alone switches the
      // operator monitor off. "none" is understood only as the whole value; in "none,ndi" it is an
      // unknown output.
      control.ndi = control.operatorMonitor = false;
      if (value != "none") {
        for (const std::string_view output : split(value, ',')) {
          if (output == "ndi") {
            control.ndi = true;
          } else if (output == "operatorMonitor") {
            control.operatorMonitor = true;
          } else {
            return invalid();
          }
        }
      }
    } else if (name == "--fullscreen-hwnd") {
      control.fullscreenHwnd = value;  // sent as given: a bad one tests the host's check
    } else if (name == "--answer-timeout-ms" || name == "--connect-timeout-ms") {
      const auto ms = parseInteger<std::int64_t>(value);
      // The upper limit is one hour, and it applies to both timeouts that share this branch.
      if (!ms || *ms < 1 || *ms > 3'600'000) {
        return invalid();
      }
      (name == "--answer-timeout-ms" ? control.answerTimeoutMs : control.connectTimeoutMs) = *ms;
    } else if (name == "--sideband-pipe") {
      if (platform::pipeAddress(value).empty()) {
        return invalid();
      }
      sideband.pipeName = value;
    } else if (name == "--sideband-schema") {
      const auto version = parseInteger<std::uint32_t>(value);
      if (!version || (*version != 1 && *version != 2)) {
        return invalid();
      }
      sideband.schemaVersion = *version;
    } else if (name == "--sideband-rate") {
      const auto rate = parseDecimal(value, 0.0, 1000.0);
      // Excludes 0 after the inclusive range check, since a rate of 0 would have no time between
      // two states.
      if (!rate || *rate <= 0.0) {
        return invalid();
      }
      sideband.statesPerSecond = *rate;
    } else if (name == "--sideband-states") {
      const auto states = parseInteger<std::uint64_t>(value);
      if (!states || *states == 0) {
        return invalid();
      }
      sideband.stateLimit = *states;
    } else if (name == "--sideband-first-revision") {
      // Revisions are sent as JSON numbers, which the OSD reads as doubles: keep them exact.
      const auto revision = parseInteger<std::uint64_t>(value);
      // A double holds every whole number up to 2 to the power 53, which is 9,007,199,254,740,992;
      // just above it, neighbouring integers begin to share one value.
      if (!revision || *revision == 0 || *revision > (std::uint64_t{1} << 53)) {
        return invalid();
      }
      sideband.firstRevision = *revision;
    } else if (name == "--sideband-countdown") {
      const auto seconds = parseInteger<std::uint32_t>(value);
      if (!seconds || *seconds == 0 || *seconds > 359'999) {
        return invalid();
      }
      sideband.countdownSeconds = *seconds;
    } else {
      return fail("unknown option: " + name);
    }
  }
  // By now --record-frames has its final value. Faults are read in command-line order, so the
  // first bad one is the one reported.
  for (const PendingFault& fault : faults) {
    if (!readFault(fault, pcm)) {
      return fail(fault.name + " is invalid: " + fault.value);
    }
  }
  // Flash times alone are the renderer audio's bursts; a flash area needs its times.
  if (window.flashArea.has_value() && schedule.flashAtNs.empty()) {
    return fail("--flash needs --flash-at");
  }
  if (!window.flashArea.has_value() && !schedule.flashAtNs.empty() &&
      !options.rendererPcmRole && !options.serverAudioRole) {
    return fail("--flash and --flash-at go together (or --flash-at with --renderer-pcm)");
  }
  // Stable, so actions with the same time keep their command-line order: `--unmap-at 2 --resize-at
  // 2:800x600` unmaps first and resizes second.
  std::stable_sort(window.actions.begin(), window.actions.end(),
                   [](const WindowAction& a, const WindowAction& b) { return a.atNs < b.atNs; });
  if (options.addonControlRole && options.rendererPcmRole) {
    return fail("--addon-control runs alone or with --window");
  }
  // Both clients would read the same stream, and each line would reach only one of them.
  if (sideband.fromStandardInput && control.fromStandardInput) {
    return fail("--sideband-stdin and --stdin cannot both read standard input");
  }
  // The default comes after the checks above, so `--size 800x600` alone opens a window, while
  // `--flash-at 1` alone has already been refused.
  if (!anyRole) {
    options.windowRole = true;
  }
  return result;
}

std::string usageText() {
  // A raw string that ends only at the closing parenthesis followed by its delimiter, so the
  // backslashes of the pipe names and the parentheses need no escaping. Defaults and limits are
  // written out here by hand: whoever changes one in the parser or in an options structure has to
  // change this text too.
  return R"usage(usage: talovin2-host-stand-in [role options] [options]

Stands in for the host application: its Fullscreen output window, its renderer's audio, its
add-on control client and its operator overlay's sideband client. Ends on SIGINT, SIGTERM,
SIGHUP or SIGQUIT, when its main window is asked to close, after --duration, or once the
renderer audio wrote its --records.

Roles (several may run at once, e.g. --window --renderer-pcm; without any, the window role runs):
  --window                 the Fullscreen window drawing a test picture
  --renderer-pcm           the renderer writing its mix as PCM records into the renderer pipe
  --server-audio           the same tone and bursts played through the sound server (its own
                           stream), for captures of the process's audio

  --addon-control          the add-on control client: starts the add-on host, connects to its
                           control pipe and walks through the commands (see below)
  --osd-sideband           the operator overlay's sideband client: sends display states to the
                           OSD's pipe and prints what the OSD sends back (see below)

Both roles:
  --duration S             end the program after S seconds
  --flash-at S1,S2,...     flash and burst times in seconds after start: the window shows its
                           --flash rectangle and the renderer audio plays its tone at
                           --burst-dbfs, both from the same moment
  --flash-ms MS            how long each flash and burst lasts (default: 100)
  --schedule-from FILE     the times of --flash-at and the --*-at actions count from the moment
                           FILE exists (looked for at every picture tick and every audio record),
                           not from the start

Window role:
  --display NAME           X display (default: DISPLAY)
  --title TEXT             window title, bytes as given (default: "TALOVIN2 Fullscreen");
                           invalid UTF-8 bytes are kept; an empty text gives no title
  --size WxH               client area (default: 1920x1080), e.g. 1904x1041, 1920x1081
  --position X,Y           position on the screen (default: 0,0)
  --hidden                 create the window without mapping it
  --rate N[/D]             pictures per second (default: 24; e.g. 60, 60000/1001)
  --solid R,G,B            a solid colour picture (drawn when something changes)
  --still                  a still picture: the pattern of frame 0, drawn once
                           (default: a moving pattern with the frame number, redrawn every frame)
  --flash X,Y,W,H          a white rectangle shown at the --flash-at times
  --resize-at S:WxH        resize the client area to WxH at S seconds (repeatable)
  --unmap-at S             unmap the window at S seconds
  --map-at S               map the window again at S seconds
  --destroy-at S           destroy the window at S seconds (the program keeps running)
  --second-window TITLE    a second top-level window of the same size with this title
  --transient-child        a small window transient for the main one, titled "<title> (child)"
  --log FILE               one line per drawn picture: "frame=N drawn_ns=T" (monotonic clock,
                           ns), with " flash=1" while a flash shows

Renderer PCM role (a client of the renderer pipe; it waits for the server while the pipe is
absent or busy, and reconnects when a connection ends):
  --pipe-name NAME         the pipe (default: \\.\pipe\talovin2-kestova-audio-v1)
  --record-frames N        frames per record, 1 to 48000 (default: 480, one record per 10 ms)
  --tone-hz HZ             the tone's frequency (default: 1000)
  --level-dbfs L           the tone's peak level (default: -20); above 0 the samples go beyond
                           full scale
  --silence                silence instead of the tone (bursts still sound)
  --burst-dbfs L           the tone's peak level during a flash (default: -1)
  --records N              write N whole records, then end the program
  --disconnect-after N     close each connection after its N-th record, then reconnect
  --reconnect-delay-ms MS  wait this long before reconnecting (default: 0)
  --write-size BYTES       write every record in pieces of at most BYTES (1: byte by byte)
  --pcm-log FILE           a line per connection and per whole record written (see below)
  --pcm-summary FILE       totals at the end (see below)
 Faults, each a list "N[:VALUE],..." of record numbers (1 = the first whole record written in
 the run) that may be repeated:
  --garbage-before N[:BYTES]  BYTES foreign bytes before record N (default: 37)
  --corrupt-header N[:FIELD]  record N goes out with one bad header field: magic, version,
                              header-bytes, payload-bytes, sample-rate (default), channels,
                              sample-format or frame-count
  --sequence-step N[:STEP]    record N's sequence is the previous one + STEP (default: 2; 0
                              repeats it); later records go on from there
  --position-gap N[:FRAMES]   record N's samplePosition jumps by FRAMES (default: a record;
                              negative goes back); later records go on from there
  --producer-drop N[:FRAMES]  record N says FRAMES frames were dropped before it (default: a
                              record)

Add-on control role (the host application's control client; runs alone or with --window):
  --addon-host PATH        the add-on host (default: talovin2-kestova-addon-host beside this
                           program), started with --pipe-name, --controller-pid <this pid> and
                           everything after "--"
  --connect-only           start no host: connect to one that already serves the pipe
  --control-pipe NAME      the control pipe (default: \\.\pipe\talovin2-kestova-addon-control)
  --protocol-version N     1, 2 or 3 for hello (default: 3)
  --commands LIST          the commands sent, in order (default: hello,outputs.set,system.start,
                           presentation.update,status.get,system.stop,shutdown); also
                           capture.borderless.check
  --stdin                  send the lines of standard input instead, as they are
  --outputs LIST           outputs.set's wishes: ndi,operatorMonitor (default), one, or none
  --fullscreen-hwnd TEXT   presentation.update's window (default: the --window role's window,
                           else 0x1); its rendererPid is this process
  --summary                after each answer "answer command=C ok=B error=CODE|- NAME=STATE..."
                           with the observed state of every component in the answer's state
  --answer-timeout-ms MS   how long to wait for each answer (default: 60000)
  --connect-timeout-ms MS  how long to try to reach the pipe (default: 10000)
  -- ARGS...               the rest of the command line goes to the host (its worker options)
 Each command waits for its answer before the next is sent. Every line is printed as it
 passes: "-> " sent, "<- " received. After the last command the host is waited for (a host
 that was not shut down gets SIGINT) and "host exited with code N" printed.

OSD sideband role (runs alone or beside any other role; a client of the OSD's sideband pipe
that waits while the pipe is absent or busy and connects again when the OSD closes it):
  --sideband-pipe NAME     the pipe (default: \\.\pipe\talovin2-operator-monitor-osd)
  --sideband-schema N      1 or 2 (default: 2; 2 adds the FTB and DSK flags)
  --sideband-rate R        states per second (default: 4)
  --sideband-states N      send N states, then only listen
  --sideband-first-revision N  the first state's revision (default: 1); every state after it
                           has the next one, also across reconnects
  --sideband-countdown S   the remain text counts down from S seconds to 0 and starts again
                           (default: 30): green, orange in the last third, red in the last
                           sixth; FTB blinks in every other 4 seconds, DSK every other 6
  --sideband-stdin         send the lines of standard input as they are instead of states
  --sideband-once          end when the OSD closes the pipe instead of connecting again
 Every line is printed as it passes: "-> " sent, "<- " received, and "sideband connected",
 "sideband disconnected" as the pipe comes and goes. The role ends after the OSD's close request
 (printed, then "sideband close request received"), or when it has nothing more to send and the
 OSD closes the pipe; --duration and stop signals end it too. Alone it ends the program.

Renderer records: the record layout of the renderer pipe, 48 kHz float stereo. Record k of the
renderer's clock (k = 0 at the role's start) holds frames k x N to (k + 1) x N - 1 and goes out
when its last frame is due, start + (k + 1) x N / 48000 s, on that absolute schedule; its
timestampNs is that time (monotonic clock, ns), its sequence is k and its samplePosition k x N
(plus the faults above). Records due while no server is connected are not written; a pipe that
holds the writer up for more than a second costs the records in between, reported in the next
record's producerDroppedFrames.

PCM log lines: "connected=C at_ns=T"; "record=R connection=C sequence=S position=P frames=F
timestamp_ns=T written_ns=W" with " dropped=D", " garbage=B", " corrupt=FIELD", " burst=1" when
they apply; "disconnected=C records=R at_ns=T reason=WHY", WHY one of disconnect-after,
record-limit, peer-closed, write-failed and stop. The summary, written at the end, holds
key=value lines: records_written, connections, records_missed, producer_dropped_frames,
late_dropped_frames, garbage_bytes, corrupt_headers, burst_records, bytes_written and ended_by
(records or stop).

Output: "window=0x<id> kind=main|second|child" on standard output for each window once it is
mapped (at once for a hidden window); "pcm connected=C" and "pcm disconnected=C ..." for each
connection of the renderer pipe.

The moving pattern carries the frame number twice: in digits, and as 32 black/white blocks of
16x16 pixels (bit 31 first, white = 1) at (704, 992) of a 1920x1080 picture, followed by a white
guard block, inside a black band (scaled with other sizes); frame_code.hpp reads it back from
NV12 luma of any size.

Exit codes: 0 after a stop signal, a close request, --duration or --records, 1 when the display
fails or a log cannot be written, 2 for a bad command line. The add-on control role ends the
program when it is done: 0 when every command got an answer and the host it started exited with
0, else 1. The OSD sideband role alone ends with 0, or 1 when the pipe cannot be used.
  --help, -h               this text
)usage";
}

}  // namespace kestova::host_stand_in
