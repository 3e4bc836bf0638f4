// Local pipes: the name mapping every program shares, one server per name, one client at a time
// with a prompt "busy" for the others, the access rule, cancellable waits, and byte streams that
// arrive whole.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestova/platform/errors.hpp"
#include "kestova/platform/local_pipe.hpp"
#include "kestova/platform/named_event.hpp"
#include "support/platform_test_support.hpp"
#include "pipe_sockets.hpp"

namespace kp = kestova::platform;
namespace kt = kestova::platform::test;

namespace {

using Status = kp::PipeIoResult::Status;
using AcceptStatus = kp::PipeAcceptResult::Status;
using kt::inChild;

std::string uniquePipeName(const std::string& label) {
  static int counter = 0;
  return "\\\\.\\pipe\\kestova-test-" + std::to_string(::getpid()) + "-" +
         std::to_string(++counter) + "-" + label;
}

// The FNV-1a hash as any tool would compute it, checked against published values below.
std::uint64_t referenceFnv1a(const std::string& bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const unsigned char c : bytes) {
    hash = (hash ^ c) * 0x100000001b3ull;
  }
  return hash;
}

std::string hex16(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// A socket connected to an abstract address (without its leading NUL), as a tool of another
// language would dial it: the exact length, no padding. -1 when the connect fails.
// With `padded`, the whole sockaddr_un is passed, NULs after the name included.
int dialByHand(const std::string& address, bool padded = false) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  std::memcpy(un.sun_path + 1, address.data(), address.size());
  const auto length =
      padded ? static_cast<socklen_t>(sizeof(un))
             : static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&un), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::span<const std::byte> asBytes(const std::string& text) {
  return std::as_bytes(std::span<const char>(text.data(), text.size()));
}

kp::PipeServer makeServer(const std::string& name,
                          const kp::PipeAccessRule& rule = kp::PipeAccessRule::currentUser()) {
  std::uint32_t code = 0;
  auto server = kp::PipeServer::create(name, rule, &code);
  EXPECT_TRUE(server.has_value()) << "code " << code;
  return server ? std::move(*server) : kp::PipeServer{};
}

kp::PipeConnection connectOrFail(const std::string& name) {
  std::uint32_t code = 0;
  auto connection = kp::connectPipe(name, &code);
  EXPECT_TRUE(connection.has_value()) << "code " << code;
  return connection ? std::move(*connection) : kp::PipeConnection{};
}

kp::PipeConnection acceptOrFail(kp::PipeServer& server) {
  auto result = server.accept(-1, kt::kGuardMs);
  EXPECT_TRUE(result.connected()) << "error " << result.error;
  return std::move(result.connection);
}

// A connected pair: the server's end and the client's end.
struct Pair {
  kp::PipeServer server;
  kp::PipeConnection serverEnd;
  kp::PipeConnection clientEnd;
};

Pair connectedPair(const std::string& label) {
  Pair pair;
  const std::string name = uniquePipeName(label);
  pair.server = makeServer(name);
  pair.clientEnd = connectOrFail(name);
  pair.serverEnd = acceptOrFail(pair.server);
  return pair;
}

kp::LocalEvent manualEvent() {
  std::uint32_t code = 0;
  auto event = kp::LocalEvent::create(kp::EventReset::manual, false, &code);
  EXPECT_TRUE(event.has_value()) << "code " << code;
  return event ? std::move(*event) : kp::LocalEvent{};
}

std::string readExactly(kp::PipeConnection& connection, std::size_t size) {
  std::string text(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const std::span<char> rest(text.data() + done, size - done);
    auto result = connection.read(std::as_writable_bytes(rest), -1, kt::kGuardMs);
    if (!result.ok()) {
      ADD_FAILURE() << "read ended with status " << static_cast<int>(result.status) << " error "
                    << result.error << " after " << done << " bytes";
      text.resize(done);
      return text;
    }
    done += result.bytes;
  }
  return text;
}

// Writes until the pipe is full, so the next write has to wait for the reader.
std::size_t fillPipe(kp::PipeConnection& connection) {
  const std::string chunk(65536, 'x');
  std::size_t total = 0;
  for (;;) {
    auto result = connection.write(asBytes(chunk), -1, 0);
    total += result.bytes;
    if (result.status == Status::timeout) {
      return total;
    }
    if (!result.ok()) {
      ADD_FAILURE() << "write failed with " << result.error;
      return total;
    }
  }
}

}  // namespace

TEST(LocalPipeAddress, MapsWindowsNamesToExactAbstractAddresses) {
  ASSERT_EQ(hex16(referenceFnv1a("a")), "af63dc4c8601ec8c");
  ASSERT_EQ(hex16(referenceFnv1a("foobar")), "85944171f73967e8");
  const std::string eighty(80, 'n');
  const std::string eightyOne = std::string(60, 'p') + std::string(21, 'q');
  const std::string long256(256, 'z');
  struct Row {
    std::string windowsName;
    std::string address;
  };
  const Row rows[] = {
      {"\\\\.\\pipe\\talovin2-kestova-audio-v1", "kestova-pipe/talovin2-kestova-audio-v1"},
      {"\\\\.\\pipe\\a", "kestova-pipe/a"},
      {"\\\\.\\pipe\\with\\backslash/and slash", "kestova-pipe/with\\backslash/and slash"},
      {"\\\\.\\pipe\\" + eighty, "kestova-pipe/" + eighty},
      {"\\\\.\\pipe\\" + eightyOne,
       "kestova-pipe/" + std::string(60, 'p') + "-" + hex16(referenceFnv1a(eightyOne))},
      {"\\\\.\\pipe\\" + long256,
       "kestova-pipe/" + std::string(60, 'z') + "-" + hex16(referenceFnv1a(long256))},
      // Names that are not a pipe name map to nothing.
      {"", ""},
      {"\\\\.\\pipe\\", ""},
      {"\\\\.\\pipe", ""},
      {"//./pipe/x", ""},
      {"\\\\?\\pipe\\x", ""},
      {"x\\\\.\\pipe\\x", ""},
      {std::string("\\\\.\\pipe\\a\0b", 12), ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(kp::pipeAddress(row.windowsName), row.address) << row.windowsName;
  }
  // Two long names that share their first 60 bytes still meet different servers.
  const std::string other = std::string(60, 'p') + std::string(21, 'r');
  EXPECT_NE(kp::pipeAddress("\\\\.\\pipe\\" + eightyOne), kp::pipeAddress("\\\\.\\pipe\\" + other));
}

TEST(LocalPipeAddress, TheServerListensOnTheMappedAddressWithoutPadding) {
  for (const std::string& name :
       {uniquePipeName("short"), uniquePipeName(std::string(100, 'L'))}) {
    auto server = makeServer(name);
    EXPECT_EQ(kestova::test::socketsAt(name), 1) << name;
    // A client that dials the address by hand, with its exact length, reaches the server.
    const int fd = dialByHand(kp::pipeAddress(name));
    EXPECT_GE(fd, 0) << name;
    ::close(fd);
    // The padded form is another abstract address, which nobody holds.
    EXPECT_EQ(dialByHand(kp::pipeAddress(name), true), -1) << name;
  }
}

TEST(LocalPipeServer, OneServerPerNameUntilItIsDestroyed) {
  const std::string name = uniquePipeName("single");
  std::uint32_t code = 0;
  EXPECT_FALSE(kp::PipeServer::create("\\\\.\\pipe\\", &code).has_value());
  EXPECT_EQ(code, kp::kErrorInvalidName);
  {
    auto first = makeServer(name);
    EXPECT_EQ(first.windowsName(), name);
    EXPECT_FALSE(kp::PipeServer::create(name, &code).has_value());
    EXPECT_EQ(code, kp::kErrorPipeBusy);
    // Moving the server keeps the name taken.
    kp::PipeServer moved = std::move(first);
    EXPECT_FALSE(first.valid());
    EXPECT_FALSE(kp::PipeServer::create(name, &code).has_value());
    EXPECT_EQ(code, kp::kErrorPipeBusy);
    EXPECT_EQ(first.accept(-1, 0).error, kp::kErrorInvalidHandle);
  }
  EXPECT_EQ(kestova::test::socketsAt(name), 0);
  auto again = kp::PipeServer::create(name, &code);
  EXPECT_TRUE(again.has_value()) << "code " << code;
}

// A program that must be the only one of its kind asks for the first-instance rule and learns
// "another copy runs" as access denied; every other create keeps "busy". Both rules give the
// same answer whichever rule the holder was created with.
TEST(LocalPipeServer, FirstInstanceRuleReportsAHeldNameAsAccessDenied) {
  struct Case {
    bool holderFirstInstance;
    bool secondFirstInstance;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {true, true, kp::kErrorAccessDenied},
      {false, true, kp::kErrorAccessDenied},
      {true, false, kp::kErrorPipeBusy},
      {false, false, kp::kErrorPipeBusy},
  };
  for (const Case& c : cases) {
    const std::string name = uniquePipeName("first");
    kp::PipeServerOptions holderOptions;
    holderOptions.firstInstance = c.holderFirstInstance;
    std::uint32_t code = 0;
    {
      auto holder = kp::PipeServer::create(name, holderOptions, &code);
      ASSERT_TRUE(holder.has_value()) << "code " << code;
      kp::PipeServerOptions secondOptions;
      secondOptions.firstInstance = c.secondFirstInstance;
      EXPECT_FALSE(kp::PipeServer::create(name, secondOptions, &code).has_value());
      EXPECT_EQ(code, c.expected) << c.holderFirstInstance << c.secondFirstInstance;
      // The rule changes only the report: clients still reach the holder.
      auto client = connectOrFail(name);
      auto connection = acceptOrFail(*holder);
      EXPECT_TRUE(connection.valid());
    }
    // Once the holder is gone the name is free under either rule.
    kp::PipeServerOptions again;
    again.firstInstance = c.secondFirstInstance;
    EXPECT_TRUE(kp::PipeServer::create(name, again, &code).has_value()) << "code " << code;
  }
  // A bad name stays a bad name under the rule.
  kp::PipeServerOptions first;
  first.firstInstance = true;
  std::uint32_t code = 0;
  EXPECT_FALSE(kp::PipeServer::create("\\\\.\\pipe\\", first, &code).has_value());
  EXPECT_EQ(code, kp::kErrorInvalidName);
}

TEST(LocalPipeServer, ServerKeepsTheNameAcrossClients) {
  const std::string name = uniquePipeName("reconnect");
  auto server = makeServer(name);
  for (int round = 0; round < 3; ++round) {
    auto client = connectOrFail(name);
    auto connection = acceptOrFail(server);
    const std::string text = "round " + std::to_string(round);
    ASSERT_TRUE(client.write(asBytes(text)).ok());
    EXPECT_EQ(readExactly(connection, text.size()), text);
    connection.close();
    // The slot frees when the server's end is closed, and the name never goes away meanwhile.
    EXPECT_EQ(kestova::test::socketsAt(name), 1);
  }
}

TEST(LocalPipeConnect, CodesForMissingBadAndBusyPipes) {
  const std::string name = uniquePipeName("codes");
  std::uint32_t code = 0;
  EXPECT_FALSE(kp::connectPipe(name, &code).has_value());
  EXPECT_EQ(code, kp::kErrorFileNotFound);
  EXPECT_FALSE(kp::connectPipe("\\\\.\\pipe\\", &code).has_value());
  EXPECT_EQ(code, kp::kErrorInvalidName);
  EXPECT_FALSE(kp::connectPipe("pipe-without-prefix", &code).has_value());
  EXPECT_EQ(code, kp::kErrorInvalidName);

  auto server = makeServer(name);
  auto first = connectOrFail(name);
  // Busy while the first client waits for `accept` ...
  EXPECT_FALSE(kp::connectPipe(name, &code).has_value());
  EXPECT_EQ(code, kp::kErrorPipeBusy);
  auto connection = acceptOrFail(server);
  // ... and while its connection is open; the refused client never reaches the server.
  EXPECT_FALSE(kp::connectPipe(name, &code).has_value());
  EXPECT_EQ(code, kp::kErrorPipeBusy);
  EXPECT_EQ(server.accept(-1, 0).status, AcceptStatus::timeout);
  connection.close();
  auto next = kp::connectPipe(name, &code);
  EXPECT_TRUE(next.has_value()) << "code " << code;
}

TEST(LocalPipeConnect, AClientThatConnectsBeforeAcceptIsReturnedByIt) {
  const std::string name = uniquePipeName("early");
  auto server = makeServer(name);
  auto client = connectOrFail(name);
  ASSERT_TRUE(client.write(asBytes("before accept")).ok());
  auto connection = acceptOrFail(server);
  EXPECT_EQ(readExactly(connection, 13), "before accept");
  ASSERT_TRUE(connection.write(asBytes("reply")).ok());
  EXPECT_EQ(readExactly(client, 5), "reply");
}

TEST(LocalPipeConnect, AClientThatLeftBeforeAcceptIsAnEmptyConnection) {
  const std::string name = uniquePipeName("gone");
  auto server = makeServer(name);
  connectOrFail(name).close();
  auto connection = acceptOrFail(server);
  std::byte buffer[16];
  const auto result = connection.read(buffer, -1, kt::kGuardMs);
  EXPECT_EQ(result.status, Status::ended);
  EXPECT_EQ(result.bytes, 0u);
}

TEST(LocalPipeConnect, PeerProcessIdsAreTheOtherProcess) {
  const std::string name = uniquePipeName("pid");
  auto server = makeServer(name);
  const pid_t parent = ::getpid();
  std::atomic<pid_t> child{0};
  std::thread acceptor([&] {
    auto connection = acceptOrFail(server);
    std::byte buffer[1];
    // The child writes one byte and waits for the end, so it is alive while its id is read.
    EXPECT_TRUE(connection.read(buffer, -1, kt::kGuardMs).ok());
    child = static_cast<pid_t>(connection.peerProcessId());
  });
  const int exitCode = inChild([&] {
    std::uint32_t code = 0;
    auto client = kp::connectPipe(name, &code);
    if (!client) {
      return 10;
    }
    if (client->peerProcessId() != static_cast<std::uint32_t>(parent)) {
      return 11;
    }
    const std::byte one[1] = {std::byte{1}};
    client->write(one);
    std::byte buffer[1];
    client->read(buffer, -1, kt::kGuardMs);  // ends when the server closes
    return 0;
  });
  acceptor.join();
  EXPECT_EQ(exitCode, 0);
  EXPECT_NE(child.load(), 0);
  EXPECT_NE(child.load(), parent);
}

TEST(LocalPipeWait, NoServerBusyFreedAndTimeout) {
  const std::string name = uniquePipeName("wait");
  auto missing = kp::waitForPipe(name, kt::kGuardMs);
  EXPECT_EQ(missing.status, Status::failed);
  EXPECT_EQ(missing.error, kp::kErrorFileNotFound);
  EXPECT_EQ(kp::waitForPipe("\\\\.\\pipe\\", 0).error, kp::kErrorInvalidName);

  auto server = makeServer(name);
  EXPECT_TRUE(kp::waitForPipe(name, kt::kGuardMs).ok());
  auto client = connectOrFail(name);
  auto connection = acceptOrFail(server);

  auto late = kp::waitForPipe(name, 50);
  EXPECT_EQ(late.status, Status::timeout);
  EXPECT_EQ(late.error, kp::kErrorSemTimeout);

  std::atomic<bool> closed{false};
  std::atomic<bool> returnedBeforeClose{false};
  kp::PipeIoResult freed;
  std::thread waiter([&] {
    freed = kp::waitForPipe(name, kt::kGuardMs);
    returnedBeforeClose = !closed.load();
  });
  // The server holds the waiter's probe (a third socket at the address) until the slot frees.
  ASSERT_TRUE(kt::eventually([&] { return kestova::test::socketsAt(name) == 3; }));
  closed = true;
  connection.close();
  waiter.join();
  EXPECT_TRUE(freed.ok()) << "error " << freed.error;
  EXPECT_FALSE(returnedBeforeClose.load());
  // The wait did not take the slot.
  auto next = kp::connectPipe(name, nullptr);
  EXPECT_TRUE(next.has_value());
}

TEST(LocalPipeWait, AServerThatGoesAwayEndsTheWaitWithNoServer) {
  const std::string name = uniquePipeName("wait-gone");
  std::optional<kp::PipeServer> server = makeServer(name);
  auto client = connectOrFail(name);
  kp::PipeIoResult result;
  std::thread waiter([&] { result = kp::waitForPipe(name, kt::kGuardMs); });
  ASSERT_TRUE(kt::eventually([&] { return kestova::test::socketsAt(name) == 3; }));
  server.reset();
  waiter.join();
  EXPECT_EQ(result.status, Status::failed);
  EXPECT_EQ(result.error, kp::kErrorFileNotFound);
  // The client that was let in but never accepted sees the end.
  std::byte buffer[4];
  EXPECT_EQ(client.read(buffer, -1, kt::kGuardMs).status, Status::ended);
}

TEST(LocalPipeWait, ManyClientsTakeTurnsThroughWaitAndConnect) {
  // Clients that meet "busy" wait for the slot and try again, as the control clients do; every
  // one is served exactly once and no wake-up is lost.
  const std::string name = uniquePipeName("turns");
  auto server = makeServer(name);
  constexpr int kClients = 6;
  constexpr int kRounds = 15;
  std::atomic<int> served{0};
  std::thread serving([&] {
    for (int i = 0; i < kClients * kRounds; ++i) {
      auto result = server.accept(-1, kt::kGuardMs);
      if (!result.connected()) {
        ADD_FAILURE() << "accept ended with " << result.error << " after " << i << " clients";
        return;
      }
      const std::string request = readExactly(result.connection, 2);
      EXPECT_TRUE(result.connection.write(asBytes(request)).ok());
      EXPECT_TRUE(result.connection.flush(kt::kGuardMs).ok());
      ++served;
    }
  });
  std::vector<std::thread> clients;
  std::atomic<int> echoed{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int round = 0; round < kRounds; ++round) {
        std::optional<kp::PipeConnection> connection;
        while (!connection) {
          const auto wait = kp::waitForPipe(name, kt::kGuardMs);
          if (!wait.ok()) {
            ADD_FAILURE() << "wait ended with " << wait.error;
            return;
          }
          std::uint32_t code = 0;
          connection = kp::connectPipe(name, &code);
          if (!connection && code != kp::kErrorPipeBusy) {
            ADD_FAILURE() << "connect failed with " << code;
            return;
          }
        }
        const std::string request = {static_cast<char>('a' + c), static_cast<char>('a' + round)};
        EXPECT_TRUE(connection->write(asBytes(request)).ok());
        if (readExactly(*connection, 2) == request) {
          ++echoed;
        }
      }
    });
  }
  for (auto& client : clients) {
    client.join();
  }
  serving.join();
  EXPECT_EQ(served.load(), kClients * kRounds);
  EXPECT_EQ(echoed.load(), kClients * kRounds);
}

TEST(LocalPipeCancel, EveryBlockingCallEndsOnTheCancelDescriptor) {
  struct Row {
    const char* label;
    // Sets up the call on `pair` and returns it; it must block until cancelled.
    std::function<std::function<Status(int cancelFd)>(Pair& pair, const std::string& name)> make;
  };
  const Row rows[] = {
      {"accept",
       [](Pair& pair, const std::string&) {
         return [&pair](int cancelFd) {
           auto result = pair.server.accept(cancelFd, kt::kGuardMs);
           EXPECT_EQ(result.status == AcceptStatus::cancelled,
                     result.error == kp::kErrorOperationAborted);
           return result.status == AcceptStatus::cancelled ? Status::cancelled : Status::failed;
         };
       }},
      {"read",
       [](Pair& pair, const std::string&) {
         return [&pair](int cancelFd) {
           std::byte buffer[8];
           return pair.serverEnd.read(buffer, cancelFd, kt::kGuardMs).status;
         };
       }},
      {"write",
       [](Pair& pair, const std::string&) {
         fillPipe(pair.serverEnd);
         return [&pair](int cancelFd) {
           const std::string more(1000, 'y');
           return pair.serverEnd.write(asBytes(more), cancelFd, kt::kGuardMs).status;
         };
       }},
      {"flush",
       [](Pair& pair, const std::string&) {
         EXPECT_TRUE(pair.serverEnd.write(asBytes("unread")).ok());
         return [&pair](int cancelFd) {
           return pair.serverEnd.flush(kt::kGuardMs, cancelFd).status;
         };
       }},
      {"waitForPipe",
       [](Pair&, const std::string& name) {
         return [name](int cancelFd) {
           return kp::waitForPipe(name, kt::kGuardMs, cancelFd).status;
         };
       }},
  };
  for (const Row& row : rows) {
    for (const bool before : {true, false}) {
      SCOPED_TRACE(std::string(row.label) +
                   (before ? ", cancel before the call" : ", cancel during it"));
      const std::string name = uniquePipeName("cancel");
      Pair pair;
      pair.server = makeServer(name);
      if (std::string(row.label) != "accept") {
        pair.clientEnd = connectOrFail(name);
        pair.serverEnd = acceptOrFail(pair.server);
      }
      auto call = row.make(pair, name);
      auto cancel = manualEvent();
      if (before) {
        cancel.set();
      }
      std::atomic<pid_t> tid{0};
      std::atomic<bool> finished{false};
      Status status = Status::ok;
      std::thread caller([&] {
        tid = ::gettid();
        status = call(cancel.handle());
        finished = true;
      });
      if (!before) {
        // Cancel only once the caller sleeps in its wait (a call that ended without waiting
        // shows in its status).
        EXPECT_TRUE(kt::eventually([&] {
          return finished.load() || (tid.load() != 0 && kt::threadState(tid) == 'S');
        }));
        cancel.set();
      }
      caller.join();
      EXPECT_EQ(status, Status::cancelled);
      // Nothing was consumed from the cancel descriptor.
      EXPECT_TRUE(cancel.wait(0).signalled());
    }
  }
}

namespace {

// A blocking pipe call and what lets it end the way it should.
struct Blocking {
  std::function<bool()> call;     // runs on the waiting thread; true when it ended rightly
  std::function<void()> release;  // main thread
};

struct BlockingRow {
  const char* label;
  std::function<Blocking(Pair& pair, const std::string& name, std::int64_t timeoutMs)> make;
};

const BlockingRow kBlockingRows[] = {
    {"accept",
     [](Pair& pair, const std::string& name, std::int64_t timeoutMs) {
       return Blocking{[&pair, timeoutMs] {
                         auto result = pair.server.accept(-1, timeoutMs);
                         pair.serverEnd = std::move(result.connection);
                         return result.connected();
                       },
                       [&pair, name] { pair.clientEnd = connectOrFail(name); }};
     }},
    {"read",
     [](Pair& pair, const std::string&, std::int64_t timeoutMs) {
       return Blocking{[&pair, timeoutMs] {
                         std::byte buffer[4];
                         const auto result = pair.serverEnd.read(buffer, -1, timeoutMs);
                         return result.ok() && result.bytes == 1;
                       },
                       [&pair] { EXPECT_TRUE(pair.clientEnd.write(asBytes("!")).ok()); }};
     }},
    {"write",
     [](Pair& pair, const std::string&, std::int64_t timeoutMs) {
       auto filled = std::make_shared<std::size_t>(fillPipe(pair.serverEnd));
       return Blocking{[&pair, timeoutMs] {
                         const std::string more(1000, 'w');
                         const auto result = pair.serverEnd.write(asBytes(more), -1, timeoutMs);
                         return result.ok() && result.bytes == more.size();
                       },
                       [&pair, filled] { readExactly(pair.clientEnd, *filled + 1000); }};
     }},
    {"flush",
     [](Pair& pair, const std::string&, std::int64_t timeoutMs) {
       EXPECT_TRUE(pair.serverEnd.write(asBytes("unread")).ok());
       return Blocking{[&pair, timeoutMs] { return pair.serverEnd.flush(timeoutMs).ok(); },
                       [&pair] { readExactly(pair.clientEnd, 6); }};
     }},
    {"waitForPipe",
     [](Pair& pair, const std::string& name, std::int64_t timeoutMs) {
       return Blocking{[name, timeoutMs] { return kp::waitForPipe(name, timeoutMs).ok(); },
                       [&pair] { pair.serverEnd.close(); }};
     }},
};

class LocalPipeInterrupted : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(signal_.installed()); }

 private:
  kt::InterruptingSignal signal_;
};

}  // namespace

TEST_F(LocalPipeInterrupted, ASignalToTheWaitingThreadDoesNotEndTheCall) {
  for (const BlockingRow& row : kBlockingRows) {
    for (const std::int64_t timeoutMs : {std::int64_t{-1}, kt::kGuardMs}) {
      SCOPED_TRACE(testing::Message() << row.label << ", timeout " << timeoutMs);
      const std::string name = uniquePipeName("eintr");
      Pair pair;
      pair.server = makeServer(name);
      if (std::string(row.label) != "accept") {
        pair.clientEnd = connectOrFail(name);
        pair.serverEnd = acceptOrFail(pair.server);
      }
      Blocking blocking = row.make(pair, name, timeoutMs);
      kt::expectSignalsDoNotEndTheCall(blocking.call, blocking.release);
    }
  }
}

TEST(LocalPipeIo, EndOfFileAndResetEndAReadAndAWrite) {
  {
    auto pair = connectedPair("eof");
    pair.clientEnd.close();
    std::byte buffer[8];
    const auto result = pair.serverEnd.read(buffer, -1, kt::kGuardMs);
    EXPECT_EQ(result.status, Status::ended);
    EXPECT_EQ(result.error, kp::kErrorBrokenPipe);
    const auto write = pair.serverEnd.write(asBytes("to nobody"), -1, kt::kGuardMs);
    EXPECT_EQ(write.status, Status::ended);
  }
  {
    // The client leaves with the server's bytes unread: the server's read sees a reset.
    auto pair = connectedPair("reset");
    ASSERT_TRUE(pair.serverEnd.write(asBytes("never read")).ok());
    pair.clientEnd.close();
    std::byte buffer[8];
    EXPECT_EQ(pair.serverEnd.read(buffer, -1, kt::kGuardMs).status, Status::ended);
  }
  {
    // Bytes that arrived before the end are read first.
    auto pair = connectedPair("tail");
    ASSERT_TRUE(pair.clientEnd.write(asBytes("last words")).ok());
    pair.clientEnd.close();
    EXPECT_EQ(readExactly(pair.serverEnd, 10), "last words");
    std::byte buffer[8];
    EXPECT_EQ(pair.serverEnd.read(buffer, -1, kt::kGuardMs).status, Status::ended);
  }
}

TEST(LocalPipeIo, ReadsTimeOutAndRejectMisuse) {
  auto pair = connectedPair("misuse");
  std::byte buffer[8];
  const auto quiet = pair.serverEnd.read(buffer, -1, 0);
  EXPECT_EQ(quiet.status, Status::timeout);
  EXPECT_EQ(pair.serverEnd.read(std::span<std::byte>{}, -1, 0).status, Status::failed);
  // A stop that came first is not overtaken by data that is ready, and the data stays.
  ASSERT_TRUE(pair.clientEnd.write(asBytes("data")).ok());
  auto stop = manualEvent();
  stop.set();
  EXPECT_EQ(pair.serverEnd.read(buffer, stop.handle(), kt::kGuardMs).status, Status::cancelled);
  EXPECT_EQ(readExactly(pair.serverEnd, 4), "data");
  // A cancel descriptor that is not open is a failure, not a wait without end.
  const int closedFd = ::dup(stop.handle());
  ::close(closedFd);
  EXPECT_EQ(pair.serverEnd.read(buffer, closedFd, kt::kGuardMs).error, kp::kErrorInvalidHandle);
  EXPECT_TRUE(pair.serverEnd.write(std::span<const std::byte>{}).ok());
  kp::PipeConnection none;
  EXPECT_EQ(none.read(buffer).error, kp::kErrorInvalidHandle);
  EXPECT_EQ(none.write(asBytes("x")).error, kp::kErrorInvalidHandle);
  EXPECT_EQ(none.flush(0).error, kp::kErrorInvalidHandle);
}

TEST(LocalPipeIo, SingleBytesAndLargeTransfersArriveIntact) {
  auto pair = connectedPair("bytes");
  // One byte at a time, both ways.
  const std::string small = "one byte at a time";
  std::thread writer([&] {
    for (const char c : small) {
      const std::byte b[1] = {static_cast<std::byte>(c)};
      EXPECT_TRUE(pair.clientEnd.write(b).ok());
    }
  });
  std::string got;
  while (got.size() < small.size()) {
    std::byte b[1];
    auto result = pair.serverEnd.read(b, -1, kt::kGuardMs);
    ASSERT_TRUE(result.ok());
    ASSERT_EQ(result.bytes, 1u);
    got += static_cast<char>(b[0]);
  }
  writer.join();
  EXPECT_EQ(got, small);

  // Many megabytes in one write against a reader with odd buffer sizes.
  std::string large(8 * 1024 * 1024 + 3, '\0');
  std::uint32_t x = 12345;
  for (char& c : large) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  kp::PipeIoResult sent;
  std::thread bulk([&] { sent = pair.serverEnd.write(asBytes(large), -1, kt::kGuardMs); });
  std::string received;
  received.reserve(large.size());
  std::vector<std::byte> buffer(4093);
  while (received.size() < large.size()) {
    const std::size_t want = received.size() % 3 == 0 ? 1 : buffer.size();
    auto result = pair.clientEnd.read(std::span(buffer.data(), want), -1, kt::kGuardMs);
    ASSERT_TRUE(result.ok());
    received.append(reinterpret_cast<const char*>(buffer.data()), result.bytes);
  }
  bulk.join();
  EXPECT_TRUE(sent.ok());
  EXPECT_EQ(sent.bytes, large.size());
  EXPECT_TRUE(received == large);
}

TEST(LocalPipeIo, AWriteThatTimesOutSaysHowMuchWentOut) {
  auto pair = connectedPair("partial");
  const std::size_t filled = fillPipe(pair.serverEnd);
  EXPECT_GT(filled, 0u);
  const std::string more(1000, 'z');
  const auto result = pair.serverEnd.write(asBytes(more), -1, 20);
  EXPECT_EQ(result.status, Status::timeout);
  EXPECT_LT(result.bytes, more.size());
  // Everything that was reported as written arrives, in order.
  EXPECT_EQ(readExactly(pair.clientEnd, filled + result.bytes).size(), filled + result.bytes);
}

TEST(LocalPipeFlush, WaitsUntilThePeerHasReadEverything) {
  auto pair = connectedPair("flush");
  EXPECT_TRUE(pair.serverEnd.flush(0).ok());  // nothing written yet
  const std::string reply(100000, 'r');
  ASSERT_TRUE(pair.serverEnd.write(asBytes(reply)).ok());
  const auto early = pair.serverEnd.flush(20);
  EXPECT_EQ(early.status, Status::timeout);

  std::atomic<bool> flushed{false};
  kp::PipeIoResult result;
  std::thread flusher([&] {
    result = pair.serverEnd.flush(kt::kGuardMs);
    flushed = true;
  });
  EXPECT_EQ(readExactly(pair.clientEnd, reply.size() - 1).size(), reply.size() - 1);
  EXPECT_FALSE(flushed.load());  // one byte is still unread
  EXPECT_EQ(readExactly(pair.clientEnd, 1), "r");
  flusher.join();
  EXPECT_TRUE(result.ok()) << "error " << result.error;
}

TEST(LocalPipeFlush, APeerThatLeavesWithoutReadingEndsTheFlush) {
  auto pair = connectedPair("flush-gone");
  ASSERT_TRUE(pair.serverEnd.write(asBytes("not read")).ok());
  kp::PipeIoResult result;
  std::thread flusher([&] { result = pair.serverEnd.flush(kt::kGuardMs); });
  pair.clientEnd.close();
  flusher.join();
  EXPECT_EQ(result.status, Status::ended);
}

TEST(LocalPipeAccess, ClientsOutsideTheRuleAreRefusedBeforeTheServerSeesThem) {
  const std::string name = uniquePipeName("rule");
  kp::PipeAccessRule rule;
  rule.userId = ::geteuid() + 1;
  rule.allowRoot = ::geteuid() != 0;  // excludes this process either way
  auto server = makeServer(name, rule);
  std::uint32_t code = 0;
  EXPECT_FALSE(kp::connectPipe(name, &code).has_value());
  EXPECT_EQ(code, kp::kErrorAccessDenied);
  EXPECT_EQ(kp::waitForPipe(name, kt::kGuardMs).error, kp::kErrorAccessDenied);
  EXPECT_EQ(server.accept(-1, 0).status, AcceptStatus::timeout);
}

TEST(LocalPipeAccess, AClientOfAnotherUserGetsAccessDenied) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "switching to another user needs root";
  }
  const std::string name = uniquePipeName("uid");
  auto server = makeServer(name);
  struct Row {
    const char* label;
    std::function<int()> body;
  };
  const Row rows[] = {
      {"connect",
       [&] {
         std::uint32_t code = 0;
         return kp::connectPipe(name, &code).has_value() ? 0 : static_cast<int>(code);
       }},
      {"wait", [&] { return static_cast<int>(kp::waitForPipe(name, 10000).error); }},
  };
  for (const Row& row : rows) {
    const int result = inChild([&] {
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
        return 99;
      }
      return row.body();
    });
    EXPECT_EQ(result, static_cast<int>(kp::kErrorAccessDenied)) << row.label;
  }
  EXPECT_EQ(server.accept(-1, 0).status, AcceptStatus::timeout);
  // A default rule admits the creating user, whoever that is (not only root). The server runs in
  // a fresh program of that user (a server's thread cannot start in a fork of a threaded process
  // under every sanitizer).
  const std::string ownName = uniquePipeName("own");
  const int own = inChild([&] {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      return 99;
    }
    ::execl(KESTOVA_PLATFORM_PEER, "platform_peer", "pipe-own-server", ownName.c_str(),
            static_cast<char*>(nullptr));
    return 98;
  });
  EXPECT_EQ(own, 0) << "platform_peer's exit code";
  // The server still serves its own user.
  auto client = connectOrFail(name);
  auto connection = acceptOrFail(server);
  EXPECT_TRUE(connection.valid());
}

TEST(LocalPipeServer, AClientThatNeverSpeaksDoesNotHoldTheServer) {
  const std::string name = uniquePipeName("silent");
  auto server = makeServer(name);
  const int silent = dialByHand(kp::pipeAddress(name));
  ASSERT_GE(silent, 0);
  // A real client is answered meanwhile.
  auto client = connectOrFail(name);
  auto connection = acceptOrFail(server);
  EXPECT_TRUE(connection.valid());
  // The silent one is dropped after a while: it reads the end, never a verdict.
  pollfd entry{silent, POLLIN, 0};
  ASSERT_EQ(::poll(&entry, 1, static_cast<int>(kt::kGuardMs)), 1);
  char byte = 0;
  EXPECT_EQ(::recv(silent, &byte, 1, MSG_DONTWAIT), 0);
  ::close(silent);
}

TEST(LocalPipeErrors, CodesThePipesReportHaveTheirSystemMessages) {
  struct Row {
    std::uint32_t code;
    const char* text;
  };
  const Row rows[] = {
      {121, "The semaphore timeout period has expired."},
      {123, "The filename, directory name, or volume label syntax is incorrect."},
      {231, "All pipe instances are busy."},
      {232, "The pipe is being closed."},
      {233, "No process is on the other end of the pipe."},
      {535, "There is a process on other end of the pipe."},
      {995, "The I/O operation has been aborted because of either a thread exit or an "
            "application request."},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(kp::systemMessage(row.code), row.text) << row.code;
  }
}
