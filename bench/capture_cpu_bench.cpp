// CPU per published frame of the whole Input Adapter, `talovin2-input-poc --input-adapter --fps
// 24/1`, capturing the host stand-in's window (drawing 24 pictures a second on a private Xvfb) and
// publishing to a loopback reader that reads and drops; next to the same window captured and
// converted to NV12 by GStreamer's ximagesrc and single-threaded videoconvert into a fakesink (the
// peer, which sends nothing), run after it in the same run.
//
// CPU is user plus system time of each process over the measured interval (after a warm-up),
// divided by the frames it produced in that interval: for the program, the video packets the
// reader received; for the peer, the buffers its fakesink reported (gst-launch -v with
// fakesink silent=false prints one line per buffer, which costs the peer no measurable CPU).
// Target: the program uses at most three quarters of the peer's CPU per frame. Its resident
// memory (VmRSS), sampled every 100 ms, must stay flat: over the measured interval no sample
// exceeds the first by a published frame (3,110,400 bytes) or more. The least-squares trend of the
// samples is printed beside it; over a minute it mostly shows single steps, so a longer run
// (KESTOVA_BENCH_CPU_SECONDS=300) is what tells slow growth apart.
//
// Both grab the window's picture through the server (MIT-SHM), so part of the work is done in
// Xvfb; its CPU above what the stand-in's drawing alone costs it is shown beside each, as
// information (the target is on the processes themselves).
//
// 60 s per process after 3 s of warm-up; KESTOVA_BENCH_CPU_SECONDS=<s> shortens the run.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture_road.hpp"
#include "display_servers.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/process.hpp"
#include "runtime_run.hpp"

namespace cap = kestova::bench::capture;
namespace kb = kestova::bench;
namespace kp = kestova::platform;
namespace fs = std::filesystem;
using kp::nowNs;

namespace {

constexpr int kWarmUpSeconds = 3;
constexpr int kBaselineSeconds = 10;
constexpr std::uint64_t kPublishedFrameBytes = 3'110'400;

double cpuSeconds(int pid) {
  const std::optional<kp::ProcessCpuTime> time = kp::processCpuTime(pid);
  return time ? static_cast<double>(time->totalNs()) / 1e9 : 0.0;
}

double userSeconds(int pid) {
  const std::optional<kp::ProcessCpuTime> time = kp::processCpuTime(pid);
  return time ? static_cast<double>(time->userNs) / 1e9 : 0.0;
}

std::string findOnPath(const std::string& program) {
  const std::optional<std::string> path = kp::environmentVariable("PATH");
  std::string rest = path.value_or("/usr/local/bin:/usr/bin:/bin");
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / program;
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) {
      return candidate.string();
    }
    rest = colon == std::string::npos ? std::string() : rest.substr(colon + 1);
  }
  return {};
}

// What one process did over the measured interval.
struct Usage {
  bool ok = false;
  double seconds = 0;
  double cpuSeconds = 0;
  double userSeconds = 0;
  std::uint64_t frames = 0;
  double serverCpuSeconds = 0;  // Xvfb over the same interval
  double msPerFrame() const { return frames == 0 ? 0 : 1000.0 * cpuSeconds / frames; }
};

struct MemoryTrace {
  std::uint64_t atFirstFrame = 0;
  std::uint64_t start = 0;  // first sample of the measured interval
  std::uint64_t max = 0;
  std::uint64_t end = 0;
  std::uint64_t peak = 0;  // VmHWM at the end
  std::vector<std::pair<double, double>> samples;  // seconds, bytes

  void add(std::int64_t atNs, std::uint64_t bytes) {
    if (samples.empty()) {
      start = bytes;
    }
    samples.emplace_back(static_cast<double>(atNs) / 1e9, static_cast<double>(bytes));
    max = std::max(max, bytes);
    end = bytes;
  }

  // The least-squares trend of the samples, in KiB per minute.
  double trendKibPerMinute() const {
    if (samples.size() < 2) {
      return 0;
    }
    double meanT = 0;
    double meanB = 0;
    for (const auto& [t, b] : samples) {
      meanT += t;
      meanB += b;
    }
    meanT /= static_cast<double>(samples.size());
    meanB /= static_cast<double>(samples.size());
    double covariance = 0;
    double variance = 0;
    for (const auto& [t, b] : samples) {
      covariance += (t - meanT) * (b - meanB);
      variance += (t - meanT) * (t - meanT);
    }
    return variance == 0 ? 0 : covariance / variance * 60.0 / 1024.0;
  }
};

// Measures `pid` for `seconds` once `frames()` has started counting and the warm-up has passed.
// `sample` runs every 100 ms of the interval.
template <class Frames, class Sample>
Usage measureProcess(int pid, kb::ChildProcess& child, int serverPid, int seconds,
                     const char* name, Frames frames, Sample sample) {
  Usage usage;
  if (!kestova::testing::eventually([&] { return frames() > 0 || !child.running(); }, 20000) ||
      !child.running()) {
    std::fprintf(stderr, "%s produced no frame\n%s", name, child.standardError().c_str());
    return usage;
  }
  kp::sleepForMs(kWarmUpSeconds * 1000);
  const std::int64_t from = nowNs();
  const double cpuFrom = cpuSeconds(pid);
  const double userFrom = userSeconds(pid);
  const double serverFrom = cpuSeconds(serverPid);
  const std::uint64_t framesFrom = frames();
  const std::int64_t end = from + std::int64_t{seconds} * 1'000'000'000;
  std::int64_t nextReport = from + 10'000'000'000;
  for (std::int64_t now = from; now < end;) {
    sample();
    kp::sleepUntilNs(std::min(end, now + 100'000'000));
    now = nowNs();
    if (now >= nextReport && now < end) {
      nextReport += 10'000'000'000;
      const double elapsed = static_cast<double>(now - from) / 1e9;
      const std::uint64_t done = frames() - framesFrom;
      char line[160];
      std::snprintf(line, sizeof line, "%s %lld/%d s: %llu frames, %.2f ms of CPU per frame so far",
                    name, static_cast<long long>(elapsed + 0.5), seconds,
                    static_cast<unsigned long long>(done),
                    done == 0 ? 0.0 : 1000.0 * (cpuSeconds(pid) - cpuFrom) / done);
      kb::progress(line);
    }
  }
  sample();
  usage.cpuSeconds = cpuSeconds(pid) - cpuFrom;
  usage.userSeconds = userSeconds(pid) - userFrom;
  usage.serverCpuSeconds = cpuSeconds(serverPid) - serverFrom;
  usage.frames = frames() - framesFrom;
  usage.seconds = static_cast<double>(nowNs() - from) / 1e9;
  usage.ok = child.running() && usage.frames > 0;
  return usage;
}

std::uint64_t countBufferLines(const std::string& path) {
  const std::string text = kestova::testing::readText(path);
  std::uint64_t count = 0;
  for (std::size_t at = text.find("last-message = chain"); at != std::string::npos;
       at = text.find("last-message = chain", at + 1)) {
    ++count;
  }
  return count;
}

void printUsage(const char* name, const Usage& usage, double serverBaselinePerSecond) {
  const double serverExtra = usage.serverCpuSeconds - serverBaselinePerSecond * usage.seconds;
  std::printf("%-20s %7llu %8.2f %8.2f %8.2f %10.2f %9.1f%% %12.2f\n", name,
              static_cast<unsigned long long>(usage.frames), usage.seconds, usage.cpuSeconds,
              usage.cpuSeconds - usage.userSeconds, usage.msPerFrame(),
              100.0 * usage.cpuSeconds / usage.seconds,
              usage.frames == 0 ? 0.0 : 1000.0 * serverExtra / usage.frames);
}

}  // namespace

int main() {
  kb::findBuiltPrograms();
  const int seconds = kb::secondsFromEnvironment("KESTOVA_BENCH_CPU_SECONDS", 60);
  std::printf("CPU per frame of talovin2-input-poc --input-adapter --fps 24/1 and of a GStreamer "
              "peer on the stand-in's window, %d s each after %d s of warm-up (%s)\n",
              seconds, kWarmUpSeconds, kb::loadAverages().c_str());
  std::fflush(stdout);
  const std::string gstLaunch = findOnPath("gst-launch-1.0");
  if (gstLaunch.empty()) {
    kb::progress("gst-launch-1.0 is not installed: the program is measured without its peer");
  }

  kb::TempDir dir;
  const cap::StandInScreen screen(dir);
  if (!screen.ready()) {
    return 1;
  }
  const kestova::testing::XvfbServer& xvfb = screen.xvfb();
  const cap::StandInWindow& standIn = screen.standIn();
  const std::vector<std::pair<std::string, std::string>> environment = {
      {"DISPLAY", xvfb.display()}};

  // What the server spends on the stand-in's drawing alone.
  const int baselineSeconds = std::min(kBaselineSeconds, seconds);
  kp::sleepForMs(kWarmUpSeconds * 1000);
  const double serverFrom = cpuSeconds(xvfb.pid());
  const std::int64_t baselineFrom = nowNs();
  kp::sleepForMs(baselineSeconds * 1000);
  const double serverBaselinePerSecond =
      (cpuSeconds(xvfb.pid()) - serverFrom) /
      (static_cast<double>(nowNs() - baselineFrom) / 1e9);
  char line[96];
  std::snprintf(line, sizeof line, "Xvfb with the stand-in drawing alone: %.1f%% of one core",
                100.0 * serverBaselinePerSecond);
  kb::progress(line);

  // The program, until it is interrupted after the interval.
  Usage program;
  MemoryTrace memory;
  {
    cap::FrameReader reader(false);
    kb::ChildProcess poc("talovin2-input-poc",
                         {"--hwnd", standIn.idText(), "--input-adapter", "--endpoint",
                          std::to_string(reader.port()), "--fps", "24/1", "--duration",
                          std::to_string(seconds + kWarmUpSeconds + 60), "--output",
                          dir / "input-poc-results"},
                         dir.path(), "input-poc", environment);
    bool firstFrameSeen = false;
    program = measureProcess(
        poc.pid(), poc, xvfb.pid(), seconds, "talovin2-input-poc",
        [&] {
          const std::uint64_t frames = reader.videoFrames();
          if (frames > 0 && !firstFrameSeen) {
            firstFrameSeen = true;
            memory.atFirstFrame = kb::residentMemory(poc.pid()).currentBytes;
          }
          return frames;
        },
        [&] {
          const kb::ResidentMemory now = kb::residentMemory(poc.pid());
          memory.add(nowNs(), now.currentBytes);
          memory.peak = now.peakBytes;
        });
    poc.signal(kp::Process::Signal::interrupt);
    const std::optional<int> code = poc.waitForExit(15000);
    // The run ends with exit code 3, as a run without measurement verdicts does; a failure
    // says so on standard error.
    if (!code || poc.standardError().find("Input Adapter error") != std::string::npos) {
      std::fprintf(stderr, "talovin2-input-poc did not end cleanly (exit %d)\n%s",
                   code.value_or(-1), poc.standardError().c_str());
      program.ok = false;
    }
  }

  // The peer on the same window.
  Usage peer;
  if (!gstLaunch.empty()) {
    const std::string output = dir / "peer.stdout";
    kb::ChildProcess gst(gstLaunch,
                         {"-v", "ximagesrc", "xid=" + standIn.idText(), "use-damage=false",
                          "show-pointer=false", "!", "video/x-raw,framerate=24/1", "!",
                          "videoconvert", "n-threads=1", "!", "video/x-raw,format=NV12", "!",
                          "fakesink", "silent=false"},
                         dir.path(), "peer", environment);
    peer = measureProcess(
        gst.pid(), gst, xvfb.pid(), seconds, "gst-launch-1.0",
        [&] { return countBufferLines(output); }, [] {});
    gst.signal(kp::Process::Signal::interrupt);
    gst.waitForExit(15000);
  }
  if (!program.ok || (!gstLaunch.empty() && !peer.ok)) {
    std::fprintf(stderr, "a run failed; no result\n");
    return 1;
  }

  std::printf("\n%-20s %7s %8s %8s %8s %10s %10s %12s\n", "process", "frames", "s", "CPU s",
              "system s", "ms/frame", "of a core", "Xvfb +ms/fr");
  printUsage("talovin2-input-poc", program, serverBaselinePerSecond);
  if (peer.ok) {
    printUsage("gst-launch-1.0 peer", peer, serverBaselinePerSecond);
  }
  std::printf("Xvfb +ms/fr: the server's CPU per frame above the %.1f%% of one core that the "
              "stand-in's drawing alone costs it (%s at the end)\n\n",
              100.0 * serverBaselinePerSecond, kb::loadAverages().c_str());

  if (peer.ok) {
    const double ratio = program.msPerFrame() / peer.msPerFrame();
    std::printf("CPU per frame: %.2f ms = %.1f%% of the peer's %.2f ms (target at most 75%%): "
                "%s\n",
                program.msPerFrame(), 100.0 * ratio, peer.msPerFrame(),
                ratio <= 0.75 ? "met" : "MISSED");
  } else {
    std::printf("CPU per frame: %.2f ms; the peer did not run, so the target is not judged\n",
                program.msPerFrame());
  }
  const bool flat = memory.max < memory.start + kPublishedFrameBytes;
  std::printf("resident memory of talovin2-input-poc: %s at the first frame; over the interval "
              "%s at the start, max %s, %s at the end (%zu samples, trend %+.0f KiB per minute; "
              "VmHWM %s); flat (no sample a frame above the first): %s\n",
              kb::mebibytes(memory.atFirstFrame).c_str(), kb::mebibytes(memory.start).c_str(),
              kb::mebibytes(memory.max).c_str(), kb::mebibytes(memory.end).c_str(),
              memory.samples.size(), memory.trendKibPerMinute(),
              kb::mebibytes(memory.peak).c_str(), flat ? "met" : "MISSED");
  return 0;
}
