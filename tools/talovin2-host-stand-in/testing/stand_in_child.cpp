#include "stand_in_child.hpp"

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

std::uint64_t StandInChild::windowId(const std::string& kind, std::int64_t timeoutMs) {
  const std::regex line("window=0x([0-9a-f]+) kind=" + kind);
  std::uint64_t id = 0;
  eventually(
      [&] {
        for (const std::string& text : windowLines()) {
          std::smatch match;
          if (std::regex_match(text, match, line)) {
            id = std::stoull(match[1].str(), nullptr, 16);
            return true;
          }
        }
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
  return readStandInFrameLog(log).size() >= count;
}

std::vector<std::string> StandInChild::windowLines() const {
  std::vector<std::string> lines;
  for (std::string& line : child_.outputLines()) {
    if (line.rfind("window=0x", 0) == 0) {
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

std::vector<StandInFrame> readStandInFrameLog(const std::filesystem::path& path) {
  std::vector<StandInFrame> frames;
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
