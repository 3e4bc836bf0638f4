// The protocol over the real supervisor. Kept apart from the protocol itself so that programs
// and tests that drive the protocol with workers of their own do not link the supervisor.
#include "kestova/addon_host/host_protocol.hpp"

namespace kestova::addon_host {

namespace {

class SupervisorWorkers final : public WorkerControl {
 public:
  explicit SupervisorWorkers(WorkerSupervisor& supervisor) : supervisor_(supervisor) {}
  WorkerGroupResult startAllWorkers() override { return supervisor_.startAllWorkers(); }
  WorkerGroupResult startComponents(const std::vector<std::string>& names) override {
    return supervisor_.startComponents(names);
  }
  WorkerGroupResult stopAllWorkers() override { return supervisor_.stopAllWorkers(); }
  WorkerGroupResult stopComponents(const std::vector<std::string>& names) override {
    return supervisor_.stopComponents(names);
  }
  WorkerGroupResult waitForTransition() override { return supervisor_.waitForTransition(); }
  WorkerGroupResult waitForComponentTransition(const std::vector<std::string>& names) override {
    return supervisor_.waitForComponentTransition(names);
  }
  std::vector<WorkerStatus> pollAllWorkers() override { return supervisor_.pollAllWorkers(); }
  bool hasComponent(std::string_view name) const override {
    return supervisor_.hasComponent(name);
  }

 private:
  WorkerSupervisor& supervisor_;
};

}  // namespace

HostProtocol::HostProtocol(WorkerSupervisor& supervisor, DisplayCountFunction displayCount,
                           BorderAccessFunction borderAccess)
    : HostProtocol(std::make_unique<SupervisorWorkers>(supervisor), std::move(displayCount),
                   std::move(borderAccess)) {}

}  // namespace kestova::addon_host
