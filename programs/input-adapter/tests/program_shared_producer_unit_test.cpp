#include <gtest/gtest.h>

#include <functional>

#include "kestova/input_adapter/program_shared_producer.hpp"

namespace {

void lockStub(void*) {}

TEST(ProgramSharedProducerConfig, EveryRuleRefusesItsField) {
  struct Case {
    const char* name;
    std::function<void(poc::ProgramSharedProducerConfig&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"defaults with a consumer", [](auto&) {}, true},
      {"4294967295/17895698 fps is just at 240",
       [](auto& c) {
         c.frameRateNumerator = 4294967295u;
         c.frameRateDenominator = 17895698;
       },
       true},
      {"240/1", [](auto& c) { c.frameRateNumerator = 240; }, true},
      {"both lock functions",
       [](auto& c) {
         c.lockDevice = lockStub;
         c.unlockDevice = lockStub;
       },
       true},
      {"no consumer pid", [](auto& c) { c.consumerPid = 0; }, false},
      {"empty endpoint", [](auto& c) { c.endpoint.clear(); }, false},
      {"odd width", [](auto& c) { c.width = 1919; }, false},
      {"height 8194", [](auto& c) { c.height = 8194; }, false},
      {"height 0", [](auto& c) { c.height = 0; }, false},
      {"241/1", [](auto& c) { c.frameRateNumerator = 241; }, false},
      // A 32-bit product 17895698 x 240 wraps to 224 and would refuse this 0.00001 fps rate.
      {"225/17895698 wrapped product",
       [](auto& c) {
         c.frameRateNumerator = 225;
         c.frameRateDenominator = 17895698;
       },
       true},
      {"denominator 0", [](auto& c) { c.frameRateDenominator = 0; }, false},
      {"color matrix 2", [](auto& c) { c.colorMatrix = 2; }, false},
      {"nominal range 0", [](auto& c) { c.nominalRange = 0; }, false},
      {"reconnect interval 0", [](auto& c) { c.reconnectIntervalMs = 0; }, false},
      {"lock without unlock", [](auto& c) { c.lockDevice = lockStub; }, false},
      {"unlock without lock", [](auto& c) { c.unlockDevice = lockStub; }, false},
  };
  for (const Case& c : cases) {
    poc::ProgramSharedProducerConfig config;
    config.consumerPid = 4242;
    c.change(config);
    EXPECT_EQ(poc::programSharedProducerConfigValid(config), c.valid) << c.name;
  }
}

}  // namespace
