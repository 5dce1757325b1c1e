// Two socket modules over an in-memory network with loss, duplication and
// reordering; real dispatch threads, ticks from a thread of the test.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "p2p/transport/mv_socket.h"
#include "tests/p2p/transport/session_fakes.h"

using namespace sessiontest;

namespace {

// Drives two CMVSocket modules against each other through one FakeNet and checks what comes
// through faults, a restart and a shutdown under load. A Side pairs a module with its node; its
// default event handler accepts connect requests, drains received messages and adds up sent bytes
// under the side's mutex, where the test body reads them. StartBoth connects the pair, after which
// a Ticker supplies the timer calls and the faults are switched on. SendAll feeds the messages
// from the test thread. The Ticker has to end, or be told to drop a module, before that module is
// destroyed.
constexpr uint16_t kPortA = 7001;
constexpr uint16_t kPortB = 7002;

// Messages carry their own sequence number, priority and checksum.
std::vector<uint8_t> MakeMessage(uint32_t seq, uint32_t prio, uint32_t size, std::mt19937* rng) {
  // The first 16 bytes are the header, so a request for 1 byte yields a 16-byte message with no
  // body and checksum 0. Code that counts bytes has to use the size of the result, not the size
  // asked for.
  std::vector<uint8_t> m(std::max<uint32_t>(size, 16));
  for (size_t i = 16; i < m.size(); ++i) m[i] = static_cast<uint8_t>((*rng)());
  uint32_t sum = 0;
  for (size_t i = 16; i < m.size(); ++i) sum = sum * 31 + m[i];
  const uint32_t len = static_cast<uint32_t>(m.size());
  std::memcpy(&m[0], &seq, 4);
  std::memcpy(&m[4], &prio, 4);
  std::memcpy(&m[8], &len, 4);
  std::memcpy(&m[12], &sum, 4);
  return m;
}

// Rebuilds the checksum over the bytes after the 16-byte header and requires the stored length to
// equal n, so a cut or joined message fails. seq and prio are written before the verdict and count
// only when the result is true; below 16 bytes they are not touched.
bool MessageIntact(const uint8_t* m, uint32_t n, uint32_t* seq, uint32_t* prio) {
  if (n < 16) return false;
  uint32_t len = 0, sum = 0, check = 0;
  std::memcpy(seq, m, 4);
  std::memcpy(prio, m + 4, 4);
  std::memcpy(&len, m + 8, 4);
  std::memcpy(&sum, m + 12, 4);
  for (uint32_t i = 16; i < n; ++i) check = check * 31 + m[i];
  return len == n && sum == check;
}

// One side of a session: a module, its node and what it received.
struct Side {
  explicit Side(FakeNet* net, uint16_t port) : sock(net->Make(port)) {
    sock->timing.tickMs = 0;
    sock->SetNode(&node);
    MV_SOCK_PARAM param{};
    param.usServer = 1;
    sock->SetParam(&param);
    node.onEvent = [this](const Ev& ev) { return OnEvent(ev); };
  }
  // Clean runs while the node, the mutex and the counters still exist, because the event handler
  // uses them.
  ~Side() { sock->Clean(); }

  // Runs on the module's dispatch thread while the test thread polls the results, hence the atomic
  // index and the mutex around the counters.
  uint32_t OnEvent(const Ev& ev) {
    if (ev.code == MV_SOCK_EVENT_REQUEST) {
      index = sock->Add(nullptr, ev.v3, 2);
      return 1;
    }
    if (ev.code == MV_SOCK_EVENT_RECEIVE) {
      // 20480 bytes, twice the largest message the tests build (8 * 1280 = 10240).
      std::vector<uint8_t> buf(16 * 1280);
      for (;;) {
        // Built anew on each pass because Receive may write to it: after the call, uPrio is
        // compared with the priority stored in the message.
        MV_SOCK_IO io{};
        io.uPrio = ev.prio;
        io.uMethod = 65535;
        io.uSize = static_cast<uint32_t>(buf.size());
        io.pData = buf.data();
        const int32_t n = sock->Receive(static_cast<uint32_t>(index.load()), &io);
        if (n <= 0) break;
        uint32_t seq = 0, prio = 0;
        // Taken after Receive, so this mutex is not held across a call into the module.
        std::lock_guard<std::mutex> guard(mu);
        if (!MessageIntact(buf.data(), static_cast<uint32_t>(n), &seq, &prio) || prio != io.uPrio) {
          ++broken;
        } else {
          received[prio].push_back(seq);
        }
      }
      return 1;
    }
    if (ev.code == MV_SOCK_EVENT_SENT) {
      std::lock_guard<std::mutex> guard(mu);
      sentBytes[ev.prio] += ev.v1;
    }
    return 1;
  }

  // Declared before sock, so the module is destroyed first and the node it was given is still
  // there.
  FakeNode node;
  std::unique_ptr<CMVSocket> sock;
  std::atomic<int32_t> index{-1};
  std::mutex mu;
  std::array<std::vector<uint32_t>, 4> received;
  std::array<uint64_t, 4> sentBytes{};
  uint32_t broken = 0;
};

// Calls both modules' tick every 2 ms.
class Ticker {
 public:
  // thread_ is the last member: Run uses the mutex, the list and the stop flag from its first
  // pass, so they have to be constructed before the thread starts.
  explicit Ticker(std::vector<CMVSocket*> socks) : socks_(std::move(socks)), thread_([this] { Run(); }) {}
  ~Ticker() {
    stop_ = true;
    thread_.join();
  }
  // Run holds mu_ for a whole round of TimerProc calls, so once Set returns no tick is still
  // inside the replaced module. A null entry is skipped.
  void Set(size_t i, CMVSocket* s) {
    std::lock_guard<std::mutex> guard(mu_);
    socks_[i] = s;
  }

 private:
  void Run() {
    while (!stop_) {
      {
        std::lock_guard<std::mutex> guard(mu_);
        for (CMVSocket* s : socks_) {
          if (s != nullptr) s->TimerProc();
        }
      }
      // Sleeping outside the lock leaves Set a gap to get in.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::mutex mu_;
  std::vector<CMVSocket*> socks_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class SessionNetTest : public ::testing::Test {
 protected:
  void StartBoth(Side* a, Side* b) {
    ASSERT_EQ(a->sock->Initialize(), 1u);
    ASSERT_EQ(b->sock->Initialize(), 1u);
    ASSERT_EQ(a->sock->SetSelfName("A"), 1u);
    ASSERT_EQ(b->sock->SetSelfName("B"), 1u);
    MV_ADDR addrB = Addr(kPortB);
    // Only A opens a socket here; B gets its index later, from its REQUEST handler.
    a->index = a->sock->Add(&addrB, 0, 1);
    ASSERT_GE(a->index.load(), 0);
    ASSERT_TRUE(a->node.WaitFor([&] { return !a->node.Of(MV_SOCK_EVENT_CONNECT).empty(); }));
  }

  // Sends msgs[p] on every priority, interleaved, retrying while the ring is full.
  static void SendAll(Side* a, const std::array<std::vector<std::vector<uint8_t>>, 4>& msgs,
                      const std::function<void(size_t)>& progress = nullptr) {
    // next[p] is the next message to hand in on priority p, done the total accepted so far. Each
    // pass offers at most one message per priority, so a full ring on one of them does not stop
    // the other three.
    std::array<size_t, 4> next{};
    size_t done = 0, total = 0;
    for (const auto& m : msgs) total += m.size();
    while (done < total) {
      bool any = false;
      for (uint32_t p = 0; p < 4; ++p) {
        if (next[p] == msgs[p].size()) continue;
        const auto& m = msgs[p][next[p]];
        MV_SOCK_IO io{};
        io.uPrio = p;
        io.uSize = static_cast<uint32_t>(m.size());
        io.pData = const_cast<uint8_t*>(m.data());
        io.uTag = static_cast<uint32_t>(next[p]);
        const int32_t r = a->sock->Send(static_cast<uint32_t>(a->index.load()), &io, 0);
        ASSERT_GE(r, 0);
        if (r > 0) {
          ++next[p];
          ++done;
          any = true;
          // Runs on the sending thread between two sends, so SendAll queues nothing while the
          // callback is at work.
          if (progress) progress(done);
        }
      }
      if (!any) std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  }
};

TEST_F(SessionNetTest, BulkOnFourPrioritiesUnderLossDuplicationAndReordering) {
  FakeNet net(7);
  Side a(&net, kPortA), b(&net, kPortB);
  StartBoth(&a, &b);
  Ticker ticker({a.sock.get(), b.sock.get()});
  net.SetFaults({10, 5, 400});

  std::mt19937 rng(3);
  std::array<std::vector<std::vector<uint8_t>>, 4> msgs;
  std::array<uint64_t, 4> bytes{};
  for (uint32_t p = 0; p < 4; ++p) {
    for (uint32_t i = 0; i < 120; ++i) {
      // Gives 1 to 10240; MakeMessage raises anything below 16 to 16, which is why bytes adds up
      // the finished sizes.
      const uint32_t size = 1 + rng() % (8 * 1280);
      msgs[p].push_back(MakeMessage(i, p, size, &rng));
      bytes[p] += msgs[p].back().size();
    }
  }
  SendAll(&a, msgs);
  ASSERT_TRUE(b.node.WaitFor(
      [&] {
        std::lock_guard<std::mutex> guard(b.mu);
        for (uint32_t p = 0; p < 4; ++p) {
          if (b.received[p].size() < msgs[p].size()) return false;
        }
        return true;
      },
      120000));
  // Delivery at B does not yet mean that A has reported the bytes as sent, so the SENT totals are
  // awaited separately before the block counts are checked.
  ASSERT_TRUE(a.node.WaitFor(
      [&] {
        std::lock_guard<std::mutex> guard(a.mu);
        for (uint32_t p = 0; p < 4; ++p) {
          if (a.sentBytes[p] < bytes[p]) return false;
        }
        return true;
      },
      60000));
  net.SetFaults({});
  std::lock_guard<std::mutex> guard(b.mu);
  EXPECT_EQ(b.broken, 0u);
  for (uint32_t p = 0; p < 4; ++p) {
    SCOPED_TRACE(p);
    // The waits above are content with "at least"; the exact comparisons here catch a message
    // delivered twice or bytes reported twice.
    std::vector<uint32_t> want(msgs[p].size());
    for (uint32_t i = 0; i < want.size(); ++i) want[i] = i;
    EXPECT_EQ(b.received[p], want);  // exactly once, in order
    std::lock_guard<std::mutex> guardA(a.mu);
    EXPECT_EQ(a.sentBytes[p], bytes[p]);
  }
  EXPECT_EQ(a.sock->BlocksInUse(), 0u);
  EXPECT_EQ(b.sock->BlocksInUse(), 0u);
}

// Rounds of one message per priority, queued at once under loss: a loss timer
// on one priority must not leave another priority's queued blocks unsent, and
// a partial message on one priority must not hold back whole messages on the
// others. Each round waits for every priority's last message.
TEST_F(SessionNetTest, EveryPriorityDeliversItsLastMessageUnderLoss) {
  FakeNet net(21);
  Side a(&net, kPortA), b(&net, kPortB);
  StartBoth(&a, &b);
  Ticker ticker({a.sock.get(), b.sock.get()});
  net.SetFaults({15, 0, 300});

  std::mt19937 rng(9);
  for (uint32_t round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    std::array<std::vector<std::vector<uint8_t>>, 4> msgs;
    for (uint32_t p = 0; p < 4; ++p) msgs[p].push_back(MakeMessage(round, p, 1 + rng() % (5 * 1280), &rng));
    SendAll(&a, msgs);
    // The result is kept instead of asserted at once, so the counts per priority are printed first
    // and show which one got stuck. They are cumulative: 1 after round 0, 60 after round 59.
    const bool all = b.node.WaitFor(
        [&] {
          std::lock_guard<std::mutex> guard(b.mu);
          for (uint32_t p = 0; p < 4; ++p) {
            if (b.received[p].size() < round + 1) return false;
          }
          return true;
        },
        30000);
    std::lock_guard<std::mutex> guard(b.mu);
    for (uint32_t p = 0; p < 4; ++p) EXPECT_EQ(b.received[p].size(), round + 1) << "priority " << p;
    ASSERT_TRUE(all);
  }
  std::lock_guard<std::mutex> guard(b.mu);
  EXPECT_EQ(b.broken, 0u);
}

TEST_F(SessionNetTest, RestartedPeerGetsNoBlockOfTheOldIncarnation) {
  FakeNet net(11);
  Side a(&net, kPortA);
  auto b = std::make_unique<Side>(&net, kPortB);
  std::unique_ptr<Side> fresh;  // the peer after its restart; outlives the ticker
  StartBoth(&a, b.get());
  Ticker ticker({a.sock.get(), b->sock.get()});
  net.SetFaults({5, 5, 300});

  std::mt19937 rng(5);
  std::array<std::vector<std::vector<uint8_t>>, 4> msgs;
  for (uint32_t i = 0; i < 200; ++i) msgs[1].push_back(MakeMessage(i, 1, 1 + rng() % (4 * 1280), &rng));
  SendAll(&a, msgs, [&](size_t done) {
    // Only priority 1 has messages, so 80 means that messages 0 to 79 have been accepted and 80 is
    // the next.
    if (done != 80) return;
    // The ticker has to let go of the old module before it is destroyed, and gets the new one only
    // once that is initialized.
    ticker.Set(1, nullptr);
    b.reset();  // the peer goes away mid-transfer and comes back new
    fresh = std::make_unique<Side>(&net, kPortB);
    ASSERT_EQ(fresh->sock->Initialize(), 1u);
    ASSERT_EQ(fresh->sock->SetSelfName("B"), 1u);
    ticker.Set(1, fresh->sock.get());
  });
  ASSERT_TRUE(fresh->node.WaitFor(
      [&] {
        std::lock_guard<std::mutex> guard(fresh->mu);
        return !fresh->received[1].empty() && fresh->received[1].back() == 199;
      },
      120000));
  std::lock_guard<std::mutex> guard(fresh->mu);
  EXPECT_EQ(fresh->broken, 0u);
  const auto& got = fresh->received[1];
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i], got[i - 1] + 1);
  // The new peer may begin with a message accepted before the restart, but 80 was queued after it
  // and must not be missing. A run of 76, 77 up to 199 passes, one that begins with 81 does not.
  EXPECT_LE(got.front(), 80u);
}

TEST_F(SessionNetTest, EventHandlersCallBackIntoTheModuleWhileItIsCleaned) {
  FakeNet net(13);
  Side a(&net, kPortA), b(&net, kPortB);
  std::atomic<uint32_t> receives{0};
  std::mt19937 rngA(1);
  std::vector<uint8_t> payload(3000, 0x42);
  // A answers every SENT with a new message from inside the handler; B reads
  // inside its handler and now and then deletes its socket.
  a.node.onEvent = [&](const Ev& ev) {
    // CONNECT sends the first message and each SENT event the next, so the load keeps itself going
    // from inside the handler.
    if (ev.code == MV_SOCK_EVENT_SENT || ev.code == MV_SOCK_EVENT_CONNECT) {
      MV_SOCK_IO io{};
      io.uPrio = ev.prio;
      io.uSize = static_cast<uint32_t>(payload.size());
      io.pData = payload.data();
      a.sock->Send(static_cast<uint32_t>(a.index.load()), &io, 0);
    }
    return 1u;
  };
  b.node.onEvent = [&](const Ev& ev) {
    if (ev.code == MV_SOCK_EVENT_REQUEST) {
      b.index = b.sock->Add(nullptr, ev.v3, 2);
      return 1u;
    }
    if (ev.code == MV_SOCK_EVENT_RECEIVE) {
      uint8_t buf[4096];
      MV_SOCK_IO io{};
      // 9 lies outside the 0 to 3 used for sending. It is set again after each successful read
      // because Receive may write to the field.
      io.uPrio = 9;
      io.uMethod = 65535;
      io.uSize = sizeof(buf);
      io.pData = buf;
      while (b.sock->Receive(static_cast<uint32_t>(b.index.load()), &io) > 0) io.uPrio = 9;
      // Counts events, not messages, and deletes at every 40th. The wait for more than 100
      // therefore passes the deletions at 40 and 80, and traffic has to resume after both.
      if (++receives % 40 == 0) b.sock->Delete(static_cast<uint32_t>(b.index.load()));
    }
    return 1u;
  };
  // Comes after both handlers are replaced, since events may arrive as soon as the modules are
  // initialized.
  StartBoth(&a, &b);
  Ticker ticker({a.sock.get(), b.sock.get()});
  net.SetFaults({5, 5, 200});
  std::atomic<bool> stop{false};
  // Adds sends from a thread the module does not own. stop is set only after the wait for Clean,
  // so these calls run on into the cleanup.
  std::thread outside([&] {
    while (!stop) {
      MV_SOCK_IO io{};
      io.uPrio = 3;
      io.uSize = 100;
      io.pData = payload.data();
      a.sock->Send(static_cast<uint32_t>(a.index.load()), &io, MV_SOCK_SEND_STREAM);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  ASSERT_TRUE(b.node.WaitFor([&] { return receives.load() > 100; }, 60000));
  // Clean gets a thread of its own so that the wait below can have a limit. The ticker is still
  // running here too, and ~Side later calls Clean a second time.
  auto cleaned = std::async(std::launch::async, [&] {
    a.sock->Clean();
    b.sock->Clean();
  });
  // A deadlock guard, not a timing check.
  EXPECT_EQ(cleaned.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  stop = true;
  outside.join();
}

}  // namespace
