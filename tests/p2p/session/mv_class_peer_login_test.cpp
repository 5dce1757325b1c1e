/*
 * The tests drive a server node and a client node against each other in one process over a shared
 * fabric. A test adds the server's address to the client, requests a login, then advances the
 * clock so that both nodes do their work. Requests that cannot answer at once return MV_REQ_LATER,
 * and their result is later read from the client's replies by the handle given with the request.
 * State inside a node is read under that node's lock, while the clock is advanced with no such
 * lock held.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/p2p/session/support/engine_log_capture.h"
#include "tests/p2p/session/support/test_client.h"

namespace {

using namespace sessiontest;
using Lock = std::lock_guard<std::recursive_mutex>;

// Login's default handle: replies to alice.Login are looked up with it. Tests that make a second
// request pass a different handle, which keeps its reply apart.
constexpr uint32_t kHandle = 0x100;

class PeerLogin : public ::testing::Test {
 protected:
  // Only starts the nodes. Adding the server and logging in are left to each test, because several
  // of them change the digest mode, the expiry or the session name first.
  void SetUp() override {
    server.AddUser("alice", "secret");
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(alice.Start());
  }
  // Takes the node's lock itself, yet the ring test calls it with that lock already held. This
  // works only because the mutex is recursive.
  uint32_t ServerPriv(TestClient& c) {
    Lock lock(c.node->Lock());
    return c.node->Peer().ServerPriv();
  }
  // Returns a view into the call's own bytes, so the OwnerCall must outlive the pointer. A reply
  // of any other size, such as a refusal with no data, gives null.
  const MV_PEER_LOGIN_REPLY* Reply(const OwnerCall& c) {
    return c.data.size() == sizeof(MV_PEER_LOGIN_REPLY) ? reinterpret_cast<const MV_PEER_LOGIN_REPLY*>(c.data.data())
                                                         : nullptr;
  }

  // Declaration order matters: the server and the client are built on the fabric, and the clock
  // takes the addresses of both nodes, so each member must follow the ones it uses.
  SessionFabric fabric;
  TestServer server{fabric, FabricAddr(5000)};
  TestClient alice{fabric, FabricAddr(5001), "alice"};
  Clock clock{fabric, {&server.Node(), alice.node.get()}};
};

TEST_F(PeerLogin, LoginSucceedsAndTheServerKnowsTheUserByName) {
  // Declared ahead of the login so that the password count at the end covers the lines logged
  // during it.
  EngineLogCapture log;
  ASSERT_NE(alice.AddServer(FabricAddr(5000)), 0u);
  ASSERT_TRUE(clock.Run());
  ASSERT_EQ(alice.Login("alice", "secret"), MV_REQ_LATER);
  ASSERT_TRUE(clock.Run());
  const auto replies = alice.Replies(kHandle);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].word, 0u);
  const MV_PEER_LOGIN_REPLY* r = Reply(replies[0]);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Expire, 40u);
  EXPECT_EQ(r->Type, 7u);
  EXPECT_STREQ(r->Sess, "sess-1");
  EXPECT_STREQ(r->Param, "welcome");
  EXPECT_EQ(alice.Status(alice.server), MV_PEER_ONLINE);
  {
    // The braces release the client's lock before the server's is taken further down, so this
    // thread does not hold both at once.
    Lock lock(alice.node->Lock());
    EXPECT_EQ(alice.node->Peer().LoginCount(), 1u);
    EXPECT_EQ(alice.node->Peer().Expire(), 40u);
  }
  const uint32_t peer = server.Node().FindObject("alice");
  ASSERT_NE(peer, 0u) << "the session name became the peer object's name";
  {
    Lock lock(server.Node().Lock());
    EXPECT_EQ(server.Node().ClassProc()->PeerStatus(peer), MV_PEER_ONLINE);
    EXPECT_EQ(server.Node().Peer().UserCount(), 1u);
    uint32_t priv = 0;
    // ActiveTimeout wants the object's private value, not the id that FindObject returns and
    // PeerStatus accepts, so the id is translated first.
    server.Node().GetObjectInfo(peer, nullptr, nullptr, &priv, nullptr);
    EXPECT_EQ(server.Node().Peer().ActiveTimeout(priv), 123u) << "3 x 40 + 3";
  }
  EXPECT_EQ(log.Count("secret"), 0) << "the password is never logged";
}

struct Refusal {
  const char* what;
  const char* session;  // the name the client's session carries
  const char* pass;
  bool digest;
  uint32_t error;
  double seconds;  // time until the answer
};

// PeerLogin already derives from Test, so only the parameter interface is added; this lets the
// table rows run on the same fixture as the plain tests.
class PeerLoginRefusal : public PeerLogin, public ::testing::WithParamInterface<Refusal> {};

TEST_P(PeerLoginRefusal, AnswersTheErrorAndDropsTheOwnObject) {
  const Refusal& c = GetParam();
  server.digest = c.digest;
  // Rows with another session name change it before the server is added. The login request still
  // names alice, so the session and the request disagree.
  if (std::strcmp(c.session, "alice") != 0) {
    alice.sockets->SetSelfName(c.session);
    alice.sockets->fixedName = true;
  }
  ASSERT_NE(alice.AddServer(FabricAddr(5000), 0x10002 | (c.digest ? MV_PEER_FLAG_DIGEST : 0)), 0u);
  ASSERT_TRUE(clock.Run());
  ASSERT_EQ(alice.Login("alice", c.pass), MV_REQ_LATER);
  // The answer must fall in a one-second window around the expected time. For 20, nothing may have
  // come at 19.5 s and one reply must be there by 20.5 s; for 0.5, the first step is 0 s, so the
  // reply must not be there yet.
  ASSERT_TRUE(clock.Seconds(c.seconds - 0.5));
  EXPECT_TRUE(alice.Replies(kHandle).empty()) << "not before " << c.seconds << " s";
  ASSERT_TRUE(clock.Seconds(1));
  const auto replies = alice.Replies(kHandle);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].word, c.error);
  EXPECT_EQ(replies[0].size, 0u);
  Lock lock(alice.node->Lock());
  EXPECT_EQ(alice.node->Peer().LoginCount(), 0u);
  EXPECT_EQ(alice.node->Peer().Logining(), 0u);
  if (c.error == MV_PEER_ERR_CHECK) {
    EXPECT_EQ(alice.node->FindObject("alice"), 0u) << "the own object is deleted";
  }
}

// A wrong password and a wrong session name give the same error, so the code does not tell the
// client which one failed. An empty session name gets no such refusal and runs into the 20 s
// time-out.
INSTANTIATE_TEST_SUITE_P(
    Cases, PeerLoginRefusal,
    ::testing::Values(Refusal{"wrong password", "alice", "guess", false, MV_PEER_ERR_CHECK, 0.5},
                      Refusal{"wrong password as a digest", "alice", "guess", true, MV_PEER_ERR_CHECK, 0.5},
                      Refusal{"session name is not the user", "mallory", "secret", false, MV_PEER_ERR_CHECK, 0.5},
                      Refusal{"empty session name", "", "secret", false, MV_PEER_ERR_TIMEOUT, 20}),
    [](const auto& info) {
      std::string n = info.param.what;
      // Test names may hold only letters, digits and underscores, so "wrong password" becomes
      // "wrong_password". The cast is needed because isalnum is undefined for negative char
      // values.
      for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

TEST_F(PeerLogin, DigestLoginSucceedsAndBothEndsAgreeOnADigest) {
  server.digest = true;
  ASSERT_NE(alice.AddServer(FabricAddr(5000), 0x10002 | MV_PEER_FLAG_DIGEST), 0u);
  ASSERT_TRUE(clock.Run());
  ASSERT_EQ(alice.Login("alice", "secret"), MV_REQ_LATER);
  ASSERT_TRUE(clock.Run());
  ASSERT_EQ(alice.Replies(kHandle).size(), 1u);
  EXPECT_EQ(alice.Replies(kHandle)[0].word, 0u);

  // Request 39 on one end, request 40 on the other.
  MV_PEER_DIGEST_INFO make{};
  std::strcpy(make.Data, "other");
  ASSERT_EQ(alice.node->ObjectRequest(alice.server, MV_METH_PEER_DIGEST, &make, sizeof(make), 0x200), MV_REQ_LATER);
  ASSERT_TRUE(clock.Run());
  const auto made = alice.Replies(0x200);
  ASSERT_EQ(made.size(), 1u);
  const auto* info = reinterpret_cast<const MV_PEER_DIGEST_INFO*>(made[0].data.data());
  ASSERT_EQ(std::strlen(info->Value), 44u);
  const uint32_t peer = server.Node().FindObject("alice");
  MV_PEER_DIGEST_INFO check{};
  std::strcpy(check.Data, "other");
  std::strcpy(check.Value, info->Value);
  EXPECT_EQ(server.Node().ObjectRequest(peer, MV_METH_PEER_DIGESTCHECK, &check, sizeof(check), 0), 0u);
  // A digest is bound to the end that made it: the other end accepts this text and value, but the
  // maker's own check refuses the same pair.
  EXPECT_EQ(alice.node->ObjectRequest(alice.server, MV_METH_PEER_DIGESTCHECK, &check, sizeof(check), 0),
            MV_PEER_ERR_CHECK)
      << "the same side does not match itself";
  std::strcpy(check.Data, "Other");
  EXPECT_EQ(server.Node().ObjectRequest(peer, MV_METH_PEER_DIGESTCHECK, &check, sizeof(check), 0), MV_PEER_ERR_CHECK);
  // Index 43 is the last of the 44 characters, so 43 remain. The text goes back to "other" as
  // well, which leaves the shortened value as the only reason to fail.
  check.Value[43] = 0;
  std::strcpy(check.Data, "other");
  EXPECT_EQ(server.Node().ObjectRequest(peer, MV_METH_PEER_DIGESTCHECK, &check, sizeof(check), 0), MV_PEER_ERR_CHECK)
      << "a shorter text never matches";
}

// Neither a login nor the digest flag comes first, and the expected text is fixed, so nothing that
// varies from run to run may enter this digest.
TEST_F(PeerLogin, DigestOfAnEmptyTextIsTheHashOfNothing) {
  ASSERT_NE(alice.AddServer(FabricAddr(5000)), 0u);
  MV_PEER_DIGEST_INFO make{};
  ASSERT_EQ(alice.node->ObjectRequest(alice.server, MV_METH_PEER_DIGEST, &make, sizeof(make), 0x200), MV_REQ_LATER);
  ASSERT_TRUE(clock.Run());
  const auto made = alice.Replies(0x200);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_STREQ(reinterpret_cast<const MV_PEER_DIGEST_INFO*>(made[0].data.data())->Value,
               "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
}

// The clock is not advanced here, so each result is the request's immediate answer. Order matters:
// the same request on "bob" gives UNAVAILABLE before a server is added and NOT_SERVER after.
TEST_F(PeerLogin, RequestChecks) {
  MV_PEER_LOGIN_INFO info{};
  std::strcpy(info.User, "alice");
  const uint32_t other = alice.node->AddObject("bob", MV_CLASS_PEER, 0, 0);
  EXPECT_EQ(alice.node->ObjectRequest(other, MV_METH_PEER_LOGIN, &info, sizeof(info), 1), MV_PEER_ERR_UNAVAILABLE)
      << "no server peer";
  ASSERT_NE(alice.AddServer(FabricAddr(5000)), 0u);
  EXPECT_EQ(alice.node->ObjectRequest(other, MV_METH_PEER_LOGIN, &info, sizeof(info), 1), MV_PEER_ERR_NOT_SERVER);
  EXPECT_EQ(alice.node->ObjectRequest(alice.server, MV_METH_PEER_LOGIN, nullptr, 0, 1), MV_PEER_ERR_ARG);
  EXPECT_EQ(alice.node->ObjectRequest(alice.server, MV_METH_PEER_LOGIN, &info, 100, 1), MV_PEER_ERR_ARG);
  MV_PEER_LOGIN_INFO empty{};
  EXPECT_EQ(alice.node->ObjectRequest(alice.server, MV_METH_PEER_LOGIN, &empty, sizeof(empty), 1), MV_PEER_ERR_ARG);
  MV_PEER_LOGIN_INFO open{};
  // Fills the whole field and leaves no terminator; reading it as a C string would run past its
  // end.
  std::memset(open.User, 'u', sizeof(open.User));
  EXPECT_EQ(alice.node->ObjectRequest(alice.server, MV_METH_PEER_LOGIN, &open, sizeof(open), 1), MV_PEER_ERR_ARG)
      << "User not terminated in its field";
  EXPECT_EQ(alice.Login("alice", "secret"), MV_REQ_LATER);
  // The first login is still pending because no time has passed, so the second is refused at once.
  EXPECT_EQ(alice.Login("alice", "secret", 2), MV_PEER_ERR_BUSY) << "a login in progress";
  EXPECT_EQ(alice.node->ObjectRequest(alice.server, 77, nullptr, 0, 0), MV_PEER_ERR_METHOD);
  uint32_t one = 1;
  EXPECT_EQ(alice.node->ObjectRequest(alice.server, MV_METH_PEER_NODEMODE, &one, 4, 0), MV_PEER_ERR_UNAVAILABLE);
  EXPECT_EQ(server.Node().ObjectRequest(server.Self(), MV_METH_PEER_NODEMODE, &one, 4, 0), MV_PEER_ERR_NOT_SERVER)
      << "the own object is no record";
  const uint32_t any = server.Node().AddObject("x", MV_CLASS_PEER, 0, 0);
  EXPECT_EQ(server.Node().ObjectRequest(any, MV_METH_PEER_NODEMODE, &one, 4, 0), 0u);
  EXPECT_EQ(server.Node().ObjectRequest(any, MV_METH_PEER_NODEMODE, nullptr, 0, 0), MV_PEER_ERR_ARG);
}

TEST_F(PeerLogin, TextModeLoginAnswersWithAnOmlText) {
  TestClient bob{fabric, FabricAddr(5002), "bob", 1};
  server.AddUser("bob", "pw");
  ASSERT_TRUE(bob.Start());
  // The fixture's clock lists only the server and alice, so bob's node needs a clock that includes
  // it.
  Clock both{fabric, {&server.Node(), bob.node.get()}};
  ASSERT_NE(bob.AddServer(FabricAddr(5000)), 0u);
  ASSERT_TRUE(both.Run());
  // In text mode the parameter is the text itself, passed with size 0, and the reply comes back as
  // text too.
  ASSERT_EQ(bob.node->ObjectRequest(bob.server, MV_METH_PEER_LOGIN, "(User){bob}(Pass){pw}(Param){}", 0, 9),
            MV_REQ_LATER);
  ASSERT_TRUE(both.Run());
  const auto replies = bob.Replies(9);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].word, 0u);
  EXPECT_EQ(replies[0].data, "(Expire){40}(Type){7}(Sess){sess-1}(Param){welcome}");
  const uint32_t stranger = bob.node->AddObject("stranger", MV_CLASS_PEER, 0, 0);
  ASSERT_EQ(bob.node->ObjectRequest(stranger, MV_METH_PEER_GETINFO, nullptr, 0, 10), MV_REQ_LATER);
  ASSERT_TRUE(both.Run());
  ASSERT_EQ(bob.Replies(10).size(), 1u);
  EXPECT_EQ(bob.Replies(10)[0].data,
            "(Type){0}(Through){65535}(Proxy){0:0:0:0:0:0}(AddrLcl){0:0:0:0:0:0}(AddrRmt){0:0:0:0:0:0}"
            "(TunnelLcl){0:0:0:0:0:0}(TunnelRmt){0:0:0:0:0:0}(PrivateRmt){0:0:0:0:0:0}");
}

// The floor applies only to the interval the client keeps: the reply still reports the server's
// 10, while the client uses 30.
TEST_F(PeerLogin, ReplyExpireBelowThirtyKeepsThirtySecondKeepAlives) {
  server.expire = 10;
  ASSERT_NE(alice.AddServer(FabricAddr(5000)), 0u);
  ASSERT_TRUE(clock.Run());
  ASSERT_EQ(alice.Login("alice", "secret"), MV_REQ_LATER);
  ASSERT_TRUE(clock.Run());
  ASSERT_EQ(alice.Replies(kHandle).size(), 1u);
  EXPECT_EQ(Reply(alice.Replies(kHandle)[0])->Expire, 10u);
  Lock lock(alice.node->Lock());
  EXPECT_EQ(alice.node->Peer().Expire(), 30u);
}

TEST_F(PeerLogin, KeepAlivesHoldTheLoginAndSilenceEndsIt) {
  ASSERT_NE(alice.AddServer(FabricAddr(5000)), 0u);
  ASSERT_TRUE(clock.Run());
  ASSERT_EQ(alice.Login("alice", "secret"), MV_REQ_LATER);
  ASSERT_TRUE(clock.Run());
  const uint32_t peer = server.Node().FindObject("alice");
  ASSERT_NE(peer, 0u);
  // 200 s is well past the 123 s time-out, so the peer can be online afterwards only if
  // keep-alives arrived.
  ASSERT_TRUE(clock.Seconds(200)) << "keep-alives every 40 s against a 123 s time-out";
  auto status = [&] {
    Lock lock(server.Node().Lock());
    return server.Node().ClassProc()->PeerStatus(peer);
  };
  EXPECT_EQ(status(), MV_PEER_ONLINE);
  // The client goes silent: only the server's clock runs.
  Clock serverOnly{fabric, {&server.Node()}};
  // 130 s just exceeds 123 s, and the client's node is not driven, so it sends nothing in that
  // time.
  ASSERT_TRUE(serverOnly.Seconds(130));
  bool loggedOut = false;
  for (const auto& s : server.Seen()) loggedOut |= s.method == MV_METH_PEER_LOGOUT && s.text == "alice";
  EXPECT_TRUE(loggedOut) << "the application is told";
  EXPECT_EQ(server.Node().FindObject("alice"), 0u) << "renamed to its address name, then deleted";
  Lock lock(server.Node().Lock());
  EXPECT_EQ(server.Node().Peer().UserCount(), 0u);
}

TEST_F(PeerLogin, LogoutTellsTheServerAndEndsTheLogin) {
  ASSERT_NE(alice.AddServer(FabricAddr(5000)), 0u);
  ASSERT_TRUE(clock.Run());
  ASSERT_EQ(alice.Login("alice", "secret"), MV_REQ_LATER);
  ASSERT_TRUE(clock.Run());
  ASSERT_NE(server.Node().FindObject("alice"), 0u);
  // Unlike a login, a logout returns 0 at once; the server learns of it when the clock next runs.
  EXPECT_EQ(alice.node->ObjectRequest(alice.server, MV_METH_PEER_LOGOUT, nullptr, 0, 0), 0u);
  ASSERT_TRUE(clock.Run());
  {
    Lock lock(alice.node->Lock());
    EXPECT_EQ(alice.node->Peer().LoginCount(), 0u);
    EXPECT_TRUE(alice.node->Peer().LoginTextsEmpty());
  }
  bool loggedOut = false;
  for (const auto& s : server.Seen()) loggedOut |= s.method == MV_METH_PEER_LOGOUT && s.text == "alice";
  EXPECT_TRUE(loggedOut);
  EXPECT_EQ(server.Node().FindObject("alice"), 0u) << "back to its address name";
  Lock lock(server.Node().Lock());
  EXPECT_EQ(server.Node().Peer().UserCount(), 0u);
}

TEST_F(PeerLogin, SyncReportsThatFindNoRoomAreRetriedEverySecond) {
  ASSERT_NE(alice.AddServer(FabricAddr(5000)), 0u);
  ASSERT_TRUE(clock.Run());
  // The ring is closed only after the first run, so that the contact with the server is made and
  // just the login's reports lack room.
  fabric.SetRingBlocks(0);
  ASSERT_EQ(alice.Login("alice", "secret"), MV_REQ_LATER);
  ASSERT_TRUE(clock.Seconds(3));
  EXPECT_TRUE(alice.Replies(kHandle).empty());
  {
    Lock lock(alice.node->Lock());
    EXPECT_NE(alice.node->Peer().WorkFlags(ServerPriv(alice)) & MV_PEER_WORK_SYNC, 0u);
  }
  fabric.SetRingBlocks(16);
  // 1.5 s covers one retry at the one-second pace. With the 3 s before, the login is 4.5 s old,
  // far from its 20 s time-out.
  ASSERT_TRUE(clock.Seconds(1.5));
  const auto replies = alice.Replies(kHandle);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].word, 0u);
  Lock lock(alice.node->Lock());
  EXPECT_EQ(alice.node->Peer().WorkFlags(ServerPriv(alice)), 0u);
}

TEST_F(PeerLogin, NoServerAtTheAddressTimesOutAfterTwentySeconds) {
  // Adding a server succeeds without any contact, so a dead address shows only through the login's
  // time-out.
  ASSERT_NE(alice.AddServer(FabricAddr(5999)), 0u);
  ASSERT_EQ(alice.Login("alice", "secret"), MV_REQ_LATER);
  ASSERT_TRUE(clock.Seconds(19.5));
  EXPECT_TRUE(alice.Replies(kHandle).empty());
  ASSERT_TRUE(clock.Seconds(1));
  const auto replies = alice.Replies(kHandle);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].word, MV_PEER_ERR_TIMEOUT);
  Lock lock(alice.node->Lock());
  EXPECT_EQ(alice.node->Peer().Logining(), 0u);
}

}  // namespace
