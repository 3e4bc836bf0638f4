// The process-loopback source without a sound server: refusals that come before any call to the
// server, a stop without a start, and a start that cannot reach a server (twice).

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "child_process.hpp"
#include "kestova/input_adapter/audio_loopback_capture.hpp"
#include "kestova/input_adapter/measurement_recorder.hpp"
#include "kestova/platform/process.hpp"
#include "unit_test_values.hpp"

namespace {

namespace fs = std::filesystem;
using kestova::testing::TempDir;

using poc::testing::kQpcFrequency;

std::string failureOf(poc::AudioSource& source) {
  try {
    source.start();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

TEST(AudioLoopbackCaptureCreate, RefusesMissingInputsWithInvalidArgument) {
  poc::MeasurementRecorder recorder;
  struct Case {
    const char* name;
    std::uint32_t pid;
    poc::MeasurementRecorder* recorder;
    std::int64_t frequency;
    poc::HResult expected;
  };
  const Case cases[] = {
      {"pid 0", 0, &recorder, kQpcFrequency, poc::kEInvalidArg},
      {"no recorder", 4242, nullptr, kQpcFrequency, poc::kEInvalidArg},
      {"no clock", 4242, &recorder, 0, poc::kEInvalidArg},
      {"negative clock", 4242, &recorder, -1, poc::kEInvalidArg},
      {"complete", 4242, &recorder, kQpcFrequency, poc::kSOk},
  };
  // No server is reachable here, so a refusal proves that no call to one was made either way.
  ASSERT_TRUE(kestova::platform::setEnvironmentVariable("PULSE_SERVER",
                                                        "unix:/nonexistent/kestova/native"));
  for (const Case& c : cases) {
    poc::AudioConfiguration configuration;
    configuration.loadSampleProcessId = c.pid;
    configuration.writeWav = false;
    std::shared_ptr<poc::AudioLoopbackCapture> capture;
    EXPECT_EQ(poc::AudioLoopbackCapture::create(configuration, c.recorder, c.frequency, &capture),
              c.expected)
        << c.name;
    EXPECT_EQ(capture != nullptr, c.expected == poc::kSOk) << c.name;
  }
}

TEST(AudioLoopbackCaptureCreate, TheRunRaisesARefusalUnderItsInitialiseName) {
  poc::MeasurementRecorder recorder;
  poc::AudioConfiguration configuration;
  configuration.writeWav = false;
  try {
    poc::createAudioSource(poc::AudioSourceKind::processLoopback, configuration, recorder,
                           kQpcFrequency);
    FAIL() << "no refusal";
  } catch (const poc::HResultError& error) {
    EXPECT_EQ(error.hr, poc::kEInvalidArg);
    EXPECT_TRUE(std::string(error.what())
                    .starts_with("AudioLoopbackCapture::RuntimeClassInitialize failed (HRESULT "
                                 "0x80070057)"))
        << error.what();
  }
}

TEST(AudioLoopbackCaptureStart, StopWithoutStartLeavesNoFile) {
  TempDir folder;
  poc::MeasurementRecorder recorder;
  poc::AudioConfiguration configuration;
  configuration.loadSampleProcessId = kestova::platform::currentProcessId();
  configuration.wavPath = folder.path() / "audio.wav";
  std::shared_ptr<poc::AudioLoopbackCapture> capture;
  ASSERT_EQ(poc::AudioLoopbackCapture::create(configuration, &recorder, kQpcFrequency, &capture),
            poc::kSOk);
  capture->stop();
  capture->stop();
  EXPECT_FALSE(fs::exists(configuration.wavPath));
  EXPECT_EQ(capture->errorText(), "");
}

// Without a server the activation fails with the general-failure code, the WAV file is
// finalised (an empty, valid file), and a second start fails the same way: the first one left
// nothing running.
TEST(AudioLoopbackCaptureStart, WithoutAServerFailsTheActivationEveryTime) {
  ASSERT_TRUE(kestova::platform::setEnvironmentVariable("PULSE_SERVER",
                                                        "unix:/nonexistent/kestova/native"));
  TempDir folder;
  poc::MeasurementRecorder recorder;
  poc::AudioConfiguration configuration;
  configuration.loadSampleProcessId = kestova::platform::currentProcessId();
  configuration.wavPath = folder.path() / "audio.wav";
  std::unique_ptr<poc::AudioSource> source = poc::createAudioSource(
      poc::AudioSourceKind::processLoopback, configuration, recorder, kQpcFrequency);
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_TRUE(
        failureOf(*source).starts_with("process-loopback activation failed (HRESULT 0x8007001F)"))
        << failureOf(*source);
    ASSERT_TRUE(fs::exists(configuration.wavPath));
    EXPECT_EQ(fs::file_size(configuration.wavPath), 44u);
  }
  source->stop();
  EXPECT_EQ(source->errorText(), "");
}

}  // namespace
