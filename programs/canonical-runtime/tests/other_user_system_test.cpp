// Another local user on the media ports: the real runtime, router and publisher of this user on
// air, and a second user, created for the test, that knocks on the input endpoint, publishes to
// it and consumes the router's egress. None of it reaches the program, and each refused
// connection is reported.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "kestova/platform/process.hpp"
#include "media_peers.hpp"
#include "runtime_run.hpp"

using namespace kestova::testing;
using nlohmann::json;

namespace {

constexpr const char* kUserAdd = "/usr/sbin/useradd";
constexpr const char* kUserDel = "/usr/sbin/userdel";
constexpr const char* kGroupDel = "/usr/sbin/groupdel";
constexpr const char* kSetPriv = "/usr/bin/setpriv";
constexpr const char* kId = "/usr/bin/id";

// Runs a system tool to its end; its exit code, or -1 when it did not run or end.
int runTool(const TempDir& dir, const std::string& tool, const std::vector<std::string>& arguments,
            const std::string& name) {
  ChildProcess process(tool, arguments, dir.path(), name);
  if (!process.started()) {
    return -1;
  }
  return process.waitForExit(60000).value_or(-1);
}

// A user of its own for the test's lifetime, made with useradd and removed with userdel (and its
// group with it). `reason` says why there is none.
class SecondUser {
 public:
  explicit SecondUser(const TempDir& dir)
      : dir_(dir), name_("kestova-t" + std::to_string(kestova::platform::currentProcessId())) {
    if (!std::filesystem::exists(kUserAdd) || !std::filesystem::exists(kSetPriv)) {
      reason_ = std::string("needs ") + kUserAdd + " and " + kSetPriv;
      return;
    }
    if (runTool(dir_, kId, {"-u"}, "own-id") != 0 || readText(dir_ / "own-id.stdout") != "0\n") {
      reason_ = "creating a second user needs root";
      return;
    }
    if (runTool(
            dir_, kUserAdd,
            {"--system", "--no-create-home", "--user-group", "--shell", "/usr/sbin/nologin", name_},
            "useradd") != 0) {
      reason_ = "useradd refused to create " + name_ + ": " + readText(dir_ / "useradd.stderr");
      return;
    }
    created_ = true;
    if (runTool(dir_, kId, {"-u", name_}, "id") == 0) {
      const std::vector<std::string> lines = splitLines(readText(dir_ / "id.stdout"));
      uid_ = lines.empty() ? "" : lines.front();
    }
    if (uid_.empty()) {
      reason_ = "the uid of " + name_ + " cannot be read";
      return;
    }
    // The build's programs must be reachable for the second user (usage: exit code 2).
    if (run(KESTOVA_MEDIA_PEER, {}, "reach")->waitForExit(30000) != 2) {
      reason_ = std::string("the second user cannot run ") + KESTOVA_MEDIA_PEER +
                " (a folder on its way is closed to other users)";
    }
  }

  ~SecondUser() {
    if (created_) {
      EXPECT_EQ(runTool(dir_, kUserDel, {name_}, "userdel"), 0)
          << readText(dir_ / "userdel.stderr");
      // userdel takes the user's own group along; a system configured otherwise leaves it.
      if (runTool(dir_, "/usr/bin/getent", {"group", name_}, "getent") == 0) {
        runTool(dir_, kGroupDel, {name_}, "groupdel");
      }
    }
  }

  bool ready() const { return reason_.empty(); }
  const std::string& reason() const { return reason_; }
  const std::string& uid() const { return uid_; }

  // Starts a program as this user.
  std::unique_ptr<ChildProcess> run(const std::string& program, std::vector<std::string> arguments,
                                    const std::string& name) const {
    std::vector<std::string> all = {"--reuid=" + name_, "--regid=" + name_, "--clear-groups", "--",
                                    program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    auto process = std::make_unique<ChildProcess>(kSetPriv, all, dir_.path(), name);
    EXPECT_TRUE(process->started());
    return process;
  }

 private:
  const TempDir& dir_;
  std::string name_;
  std::string uid_;
  std::string reason_;
  bool created_ = false;
};

std::size_t countLinesStartingWith(const std::vector<std::string>& lines,
                                   const std::string& prefix) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

bool hasLineContaining(const std::vector<std::string>& lines, const std::string& prefix,
                       const std::string& part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.rfind(prefix, 0) == 0 && l.find(part) != std::string::npos;
  });
}

}  // namespace

TEST(OtherUser, NeitherTakesTheInputNorReceivesTheProgram) {
  TempDir dir;
  // The second user runs programs from the test's folder; the folder and the build must be
  // reachable for it.
  std::filesystem::permissions(
      dir.path(), std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
      std::filesystem::perm_options::add);
  SecondUser other(dir);
  if (!other.ready()) {
    GTEST_SKIP() << other.reason();
  }

  // This user's system on air: router, its consumer, runtime and a publisher that runs on.
  const std::uint16_t ingress = freePort();
  const std::uint16_t egress = freePort();
  ChildProcess router("kestova-router",
                      routerArguments(ingress, egress, {}, dir / "router.summary.json"), dir.path(),
                      "router");
  TestConsumer consumer(egress, "window-1");
  ASSERT_TRUE(consumer.valid());
  RuntimeRun run({"--live-endpoint", std::to_string(ingress), "--disable-high-quality"});
  run.start();
  auto publisher = std::make_unique<ChildProcess>(
      "kestova-test-publisher",
      std::vector<std::string>{"--endpoint", std::to_string(run.inputPort()), "--frames", "0"},
      run.dir().path(), "publisher");
  ASSERT_TRUE(publisher->started());
  const std::string activeText = "state=active\ngeneration=2\ninputGeneration=1\n";
  auto activeVideo = [&](const std::vector<ReceivedPacket>& packets) {
    std::size_t count = 0;
    bool inside = false;
    for (const ReceivedPacket& packet : packets) {
      if (packet.type == kSignal) {
        inside = packet.text.rfind(activeText, 0) == 0;
      } else if (inside && packet.type == kVideo) {
        ++count;
      }
    }
    return count;
  };
  ASSERT_TRUE(consumer.log().waitFor(
      [&](const std::vector<ReceivedPacket>& packets) { return activeVideo(packets) >= 12; },
      30000))
      << run.process().hangReport();

  // The second user: 34 plain connect-and-close calls on the input endpoint and 10 on the
  // router's ingress, a real publisher on the input endpoint, and a consumer on the egress.
  const std::string peer = KESTOVA_MEDIA_PEER;
  const std::string input = std::to_string(run.inputPort());
  auto knockInput = other.run(peer, {"knock", input, "34", "50"}, "knock-input");
  auto knockIngress =
      other.run(peer, {"knock", std::to_string(ingress), "10", "50"}, "knock-ingress");
  auto otherPublisher = other.run(binDir() + "/kestova-test-publisher",
                                  {"--endpoint", input, "--frames", "0"}, "other-publisher");
  auto otherConsumer =
      other.run(peer, {"consume", std::to_string(egress), "window-2"}, "other-consumer");

  EXPECT_EQ(knockInput->waitForExit(60000), 0) << knockInput->standardError();
  EXPECT_EQ(knockInput->standardOutput(), "knocked=34\n");
  EXPECT_EQ(knockIngress->waitForExit(60000), 0) << knockIngress->standardError();
  EXPECT_EQ(knockIngress->standardOutput(), "knocked=10\n");
  // The publisher's connection is closed under it: "the connection failed or was closed".
  EXPECT_EQ(otherPublisher->waitForExit(30000), 1) << otherPublisher->standardError();
  EXPECT_EQ(otherConsumer->waitForExit(30000), 0) << otherConsumer->standardError();
  EXPECT_EQ(otherConsumer->standardOutput(), "packets=0 ended=closed\n");

  // Every refused connection is reported once, with the running count.
  const std::string inputRefused = "core: input connection refused peer=127.0.0.1:";
  EXPECT_TRUE(eventually(
      [&] { return countLinesStartingWith(run.process().errorLines(), inputRefused) == 35; },
      30000))
      << run.process().standardError();
  const std::vector<std::string> errors = run.process().errorLines();
  EXPECT_EQ(countLinesStartingWith(errors, inputRefused), 35u);
  EXPECT_TRUE(hasLineContaining(errors, inputRefused, " refused=35"));
  // The publisher holds its connection, so its owner is read: the second user.
  EXPECT_TRUE(
      hasLineContaining(errors, inputRefused, " reason=other_user uid=" + other.uid() + " "));
  const std::string ingressRefused = "kestova-router: ingress connection refused peer=127.0.0.1:";
  const std::string egressRefused = "kestova-router: egress connection refused peer=127.0.0.1:";
  EXPECT_TRUE(eventually(
      [&] { return countLinesStartingWith(router.outputLines(), ingressRefused) == 10; }, 30000))
      << router.standardOutput();
  const std::vector<std::string> routerLines = router.outputLines();
  EXPECT_EQ(countLinesStartingWith(routerLines, egressRefused), 1u);
  EXPECT_TRUE(hasLineContaining(routerLines, egressRefused,
                                " reason=other_user uid=" + other.uid() + " refused=1"));

  // The program stayed on air: more frames arrive, the same generation, nothing black.
  const std::size_t seen = activeVideo(consumer.log().snapshot());
  ASSERT_TRUE(consumer.log().waitFor(
      [&](const std::vector<ReceivedPacket>& packets) { return activeVideo(packets) >= seen + 24; },
      30000));
  const std::vector<ReceivedPacket> packets = consumer.log().snapshot();
  std::size_t signals = 0;
  std::size_t black = 0;
  bool inside = false;
  for (const ReceivedPacket& packet : packets) {
    if (packet.type == kSignal) {
      inside = inside || packet.text.rfind(activeText, 0) == 0;
      signals += inside ? 1 : 0;
    } else if (inside && packet.type == kVideo && packet.black) {
      ++black;
    }
  }
  EXPECT_EQ(signals, 1u) << "the output changed generation after the input became active";
  EXPECT_EQ(black, 0u);
  const std::vector<std::string> lines = run.process().outputLines();
  EXPECT_EQ(countLinesStartingWith(lines, "core: input connected generation="), 1u);
  EXPECT_EQ(countLinesStartingWith(lines, "core: input generation=1 ended"), 0u);
  EXPECT_EQ(countLinesStartingWith(router.outputLines(), "kestova-router: ingress connected "), 1u);
  const json document = run.document();
  EXPECT_EQ(document["input"]["state"], "active");
  EXPECT_EQ(document["input"]["connectionCount"], 1);
  EXPECT_EQ(document["inputGenerations"].size(), 1u);

  publisher->signal(kestova::platform::Process::Signal::interrupt);
  EXPECT_EQ(publisher->waitForExit(15000), 0);
  EXPECT_EQ(run.stopByFile(), 0);
}
