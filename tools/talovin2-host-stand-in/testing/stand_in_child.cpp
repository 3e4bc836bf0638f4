#include "stand_in_child.hpp"

#include <map>
#include <regex>
#include <utility>

namespace kestova::testing {

namespace {

std::vector<std::string> withDisplay(std::vector<std::string> arguments,
                                     const std::string& display) {
  arguments.insert(arguments.begin(), {"--display", display});
  return arguments;
}

}  // namespace

StandInChild::StandInChild(const std::string& display, std::vector<std::string> arguments,
                           const std::filesystem::path& folder, const std::string& name)
    : child_("talovin2-host-stand-in", withDisplay(std::move(arguments), display), folder, name) {}

// `kind` becomes part of the pattern, so it must hold no characters that are special in a regular
// expression. The result of the wait is not needed: the id is still 0 when no line matched.
std::uint64_t StandInChild::windowId(const std::string& kind, std::int64_t timeoutMs) {
  const std::regex line("window=0x([0-9a-f]+) kind=" + kind);
  std::uint64_t id = 0;
  eventually(
      [&] {
        for (const std::string& text : windowLines()) {
          std::smatch match;
          if (std::regex_match(text, match, line)) {
            // The group holds the digits without their 0x, so the base must be given: "2a00007" is
            // read as 44040199.
            id = std::stoull(match[1].str(), nullptr, 16);
            return true;
          }
        }
        // A child that has ended prints no more window lines, so the wait stops here instead of
        // using up the timeout.
        return !child_.running();
      },
      timeoutMs);
  return id;
}

bool StandInChild::waitForWindows(std::size_t count, std::int64_t timeoutMs) {
  eventually([&] { return windowLines().size() >= count || !child_.running(); }, timeoutMs);
  // The last lines may have come just before the stand-in ended.
  return windowLines().size() >= count;
}

bool StandInChild::waitForPictures(const std::filesystem::path& log, std::size_t count,
                                   std::int64_t timeoutMs) {
  eventually([&] { return readStandInFrameLog(log).size() >= count || !child_.running(); },
             timeoutMs);
  // The wait also ends when the child does, so the count is taken again here and decides the
  // result.
  return readStandInFrameLog(log).size() >= count;
}

std::vector<std::string> StandInChild::windowLines() const {
  std::vector<std::string> lines;
  for (std::string& line : child_.outputLines()) {
    // rfind from position 0 can match only at the start, which makes this a starts-with test;
    // other output of the child is passed over.
    if (line.rfind("window=0x", 0) == 0) {
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

namespace {

// The whole lines written so far: the stand-in may be writing the last one right now, and a
// number cut short would pass for a whole one.
std::vector<std::string> wholeLines(const std::filesystem::path& path) {
  std::string written = readText(path);
  const std::size_t end = written.rfind('\n');
  // Keeps everything up to and including the last newline: "a=1\nb=2" becomes "a=1\n". Without any
  // newline the whole text goes.
  written.erase(end == std::string::npos ? 0 : end + 1);
  return splitLines(written);
}

// The key=value fields of a line, in order.
std::map<std::string, std::string> fieldsOf(const std::string& line) {
  // Words are split at single spaces, so a value cannot contain one. "record=3 corrupt= burst=1"
  // gives record "3", corrupt "" and burst "1". A word without "=" is skipped, and a repeated key
  // keeps its last value.
  std::map<std::string, std::string> fields;
  std::size_t start = 0;
  while (start < line.size()) {
    std::size_t end = line.find(' ', start);
    if (end == std::string::npos) {
      end = line.size();
    }
    const std::string field = line.substr(start, end - start);
    const std::size_t equals = field.find('=');
    if (equals != std::string::npos) {
      fields[field.substr(0, equals)] = field.substr(equals + 1);
    }
    start = end + 1;
  }
  return fields;
}

}  // namespace

// The first key of a line tells its kind. A "connected=" line adds a connection, and a later
// "disconnected=" line with the same number completes it; lines of other kinds are ignored.
StandInPcmLog readStandInPcmLog(const std::filesystem::path& path) {
  StandInPcmLog log;
  for (const std::string& line : wholeLines(path)) {
    auto fields = fieldsOf(line);
    // A field that is not in the line counts as 0, but one that is there and does not begin with a
    // number makes std::stoull throw.
    const auto number = [&](const char* key) -> std::uint64_t {
      const auto it = fields.find(key);
      return it == fields.end() ? 0 : std::stoull(it->second);
    };
    const auto time = [&](const char* key) -> std::int64_t {
      const auto it = fields.find(key);
      return it == fields.end() ? 0 : std::stoll(it->second);
    };
    if (line.rfind("record=", 0) == 0) {
      StandInPcmRecord record;
      record.record = number("record");
      record.connection = number("connection");
      record.sequence = number("sequence");
      record.position = number("position");
      record.frames = static_cast<std::uint32_t>(number("frames"));
      record.timestampNs = time("timestamp_ns");
      record.writtenNs = time("written_ns");
      record.dropped = static_cast<std::uint32_t>(number("dropped"));
      record.garbage = static_cast<std::uint32_t>(number("garbage"));
      record.corrupt = fields["corrupt"];
      record.burst = fields["burst"] == "1";
      log.records.push_back(std::move(record));
    } else if (line.rfind("connected=", 0) == 0) {
      log.connections.push_back({number("connected"), time("at_ns"), -1, 0, ""});
    } else if (line.rfind("disconnected=", 0) == 0) {
      // When no connection has this number, the line changes nothing.
      for (StandInPcmConnection& connection : log.connections) {
        if (connection.number == number("disconnected")) {
          connection.disconnectedNs = time("at_ns");
          connection.records = number("records");
          connection.reason = fields["reason"];
        }
      }
    }
  }
  return log;
}

std::map<std::string, std::string> readStandInPcmSummary(const std::filesystem::path& path) {
  std::map<std::string, std::string> summary;
  for (const std::string& line : wholeLines(path)) {
    // Only the first "=" splits the line, so unlike in fieldsOf() a value may contain spaces and
    // further "=" signs.
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) {
      summary[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  return summary;
}

std::vector<StandInFrame> readStandInFrameLog(const std::filesystem::path& path) {
  std::vector<StandInFrame> frames;
  // The flash group is optional and regex_match needs the whole line: "frame=12 drawn_ns=3400"
  // gives flash false, the same line with " flash=1" gives true, and any other ending drops the
  // line.
  const std::regex format(R"(frame=(\d+) drawn_ns=(\d+)( flash=1)?)");
  std::string written = readText(path);
  // The stand-in may be writing the last line right now: only whole lines count, or a time cut
  // short would pass for a whole one.
  const std::size_t end = written.rfind('\n');
  written.erase(end == std::string::npos ? 0 : end + 1);
  for (const std::string& text : splitLines(written)) {
    std::smatch match;
    if (std::regex_match(text, match, format)) {
      frames.push_back({static_cast<std::uint32_t>(std::stoul(match[1].str())),
                        std::stoll(match[2].str()), match[3].matched});
    }
  }
  return frames;
}

}  // namespace kestova::testing
