// CPU per second of captured audio: the process-tree capture (`audio_capture`, with a reader that
// drains its packets as the process-loopback source does) next to `parec --monitor-stream` of the
// same sink input, in the same run, on a private PulseAudio server. The sink input is the host
// stand-in playing its tone through the server. Target: the capture at most 1.5x parec.
//
// Usage: capture_loopback_cpu_bench [SECONDS] (or KESTOVA_BENCH_LOOPBACK_SECONDS; default 30).

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio_tones.hpp"
#include "display_servers.hpp"
#include "kestova/platform/audio_capture.hpp"
#include "kestova/platform/clock.hpp"
#include "kestova/platform/named_event.hpp"
#include "kestova/platform/process.hpp"

namespace {

namespace platform = kestova::platform;

// The argument wins over the environment variable. atoi gives 0 for text that does not start with
// a number, so such text, zero and negative values all fall back to 30, while "45s" counts as 45.
int secondsFrom(int argc, char** argv) {
  const char* text = argc > 1 ? argv[1] : std::getenv("KESTOVA_BENCH_LOOPBACK_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 30;
  return seconds > 0 ? seconds : 30;
}

// A file that cannot be opened reads as an empty string, which firstSinkInput turns into -1.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The index of the first sink input that `pactl` lists, or -1.
long firstSinkInput(const kestova::testing::PulseAudioServer& server) {
  const std::string out = server.folder() + "/sink-inputs.txt";
  platform::ProcessOptions options;
  options.executable = "/usr/bin/pactl";
  options.arguments = {"-s", server.server(), "list", "short", "sink-inputs"};
  options.standardOutput = platform::ChildStdio::file(out);
  options.standardError = platform::ChildStdio::null();
  platform::StartError error;
  std::optional<platform::Process> pactl = platform::Process::start(options, nullptr, &error);
  // A pactl that cannot start or does not end with code 0 gives the same -1 as an empty list, so
  // main's polling loop simply tries again.
  if (!pactl || pactl->waitForExit(10000) != 0) {
    return -1;
  }
  std::istringstream lines(readFile(out));
  long index = -1;
  // The short listing starts each line with the index, so the first number in the text is the
  // first sink input's; with no text the extraction fails.
  return lines >> index ? index : -1;
}

// The time is cumulative since the process started, so main takes the difference of two readings.
double cpuSeconds(pid_t pid) {
  const std::optional<platform::ProcessCpuTime> cpu = platform::processCpuTime(pid);
  return cpu ? double(cpu->totalNs()) / 1e9 : -1.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = secondsFrom(argc, argv);
  std::printf(
      "CPU per second of captured audio: process-tree capture vs parec --monitor-stream "
      "of the same sink input, %d s\n",
      seconds);
  kestova::testing::PulseAudioServer server;
  if (!server.running()) {
    std::fprintf(stderr, "no sound server: %s\n", server.error().c_str());
    return 1;
  }
  // Set before the capture is activated, because the capture runs in this process and PULSE_SERVER
  // is what leads PulseAudio clients to the private server.
  platform::setEnvironmentVariable("PULSE_SERVER", server.server());
  const std::string standIn = std::string(KESTOVA_BIN_DIR) + "/talovin2-host-stand-in";
  // The tone has to outlast the setup as well as the measurement: the extra 30 s leaves room for
  // the sink-input polling (100 sleeps of 100 ms) and the activation wait of up to 15 s.
  std::optional<platform::Process> player = kestova::testing::startAudioChild(
      server.server(), standIn,
      {"--server-audio", "--level-dbfs", "-12", "--duration", std::to_string(seconds + 30)});
  if (!player) {
    std::fprintf(stderr, "cannot start %s\n", standIn.c_str());
    return 1;
  }
  long sinkInput = -1;
  for (int attempt = 0; attempt < 100 && sinkInput < 0; ++attempt) {
    platform::sleepForMs(100);
    sinkInput = firstSinkInput(server);
  }
  if (sinkInput < 0) {
    std::fprintf(stderr, "the player's sink input did not appear\n");
    return 1;
  }

  // parec with 20 ms fragments, as the capture takes its streams, writing to /dev/null.
  std::optional<platform::Process> parec = kestova::testing::startAudioChild(
      server.server(), "/usr/bin/parec",
      {"-d", kestova::testing::PulseAudioServer::kMonitorName,
       "--monitor-stream=" + std::to_string(sinkInput), "--format=s16le", "--rate=48000",
       "--channels=2", "--latency-msec=20"});

  std::uint32_t code = 0;
  std::optional<platform::LocalEvent> ready =
      platform::LocalEvent::create(platform::EventReset::automatic, false, &code);
  std::optional<platform::LocalEvent> activated =
      platform::LocalEvent::create(platform::EventReset::manual, false, &code);
  // Starts nonzero so that only a callback reporting 0 counts as success. The callback stores the
  // result before it sets the event, so the waiter reads the final value.
  std::atomic<std::uint32_t> activation{1};
  // Declared after the events and the result it refers to, so on an early return it is destroyed
  // before them.
  std::unique_ptr<platform::ProcessLoopbackCapture> capture =
      platform::ProcessLoopbackCapture::activate(
          player->pid(),
          [&](std::uint32_t result) {
            activation = result;
            activated->set();
          },
          &code);
  // The null checks come first, so a capture that was refused outright does not cost the 15 s
  // wait.
  if (!parec || !capture || !activated->wait(15000).signalled() || activation != 0) {
    std::fprintf(stderr, "cannot start the captures\n");
    return 1;
  }
  capture->setReadyEvent(&*ready);
  // Both CPU readings precede start(), so the capture's start is charged to it. Its figure covers
  // this whole process, including the draining loop below.
  const double parecStart = cpuSeconds(parec->pid());
  const double selfStart = cpuSeconds(platform::currentProcessId());
  const std::int64_t startNs = platform::nowNs();
  capture->start();
  std::uint64_t packets = 0;
  std::uint64_t loud = 0;
  platform::LoopbackPacket packet;
  while (platform::nowNs() - startNs < std::int64_t{seconds} * 1'000'000'000) {
    // The timeout lets the loop check its deadline even when no packet arrives.
    ready->wait(1000);
    // The event resets itself on each wake and one signal may stand for several packets, so the
    // queue is emptied before waiting again.
    while (capture->readPacket(packet) == 0 && packet.frames > 0) {
      ++packets;
      loud += (packet.flags & platform::kLoopbackFlagSilent) == 0;
    }
  }
  const double elapsed = double(platform::nowNs() - startNs) / 1e9;
  // Read before stop(), which keeps the teardown out of the figure.
  const double selfCpu = cpuSeconds(platform::currentProcessId()) - selfStart;
  const double parecCpu = cpuSeconds(parec->pid()) - parecStart;
  capture->stop();
  capture.reset();
  parec->terminate(137);
  player->terminate(137);

  // Counts each packet as 10 ms of audio: 3000 packets make 30 s. With 0.3 s of CPU that is 10 ms
  // per second; against 8 ms for parec, the ratio is 1.25 and the target is met.
  const double capturedSeconds = double(packets) / 100.0;
  const double selfPerSecond = selfCpu / capturedSeconds;
  const double parecPerSecond = parecCpu / elapsed;
  const double ratio = selfPerSecond / parecPerSecond;
  std::printf(
      "capture: %.3f s CPU for %.1f s of audio (%llu packets, %llu with sound): %.2f ms "
      "per second\n",
      selfCpu, capturedSeconds, static_cast<unsigned long long>(packets),
      static_cast<unsigned long long>(loud), selfPerSecond * 1e3);
  std::printf("parec:   %.3f s CPU for %.1f s: %.2f ms per second\n", parecCpu, elapsed,
              parecPerSecond * 1e3);
  // The verdict is only printed: a missed target still exits with 0, and 1 is kept for a setup
  // that failed.
  std::printf("ratio %.2fx (target at most 1.5x): %s\n", ratio, ratio <= 1.5 ? "met" : "NOT met");
  return 0;
}
