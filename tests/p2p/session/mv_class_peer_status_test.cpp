/*
 * Runs the peer class end to end: alice and bob, logged in at a server node, exchange requests
 * over a shared fabric while a clock drives delivery and time-outs. A test issues a request,
 * drives the clock, and then reads what was recorded: replies by their handle, notices to the
 * owner, or the methods the server application has seen. Refusals and checks come back in the
 * return value instead and need no clock step. The forging tests copy a waiter id from the traffic
 * delivered to the server and send under it from bob's node.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/p2p/session/support/peer_fixture.h"

namespace {

using namespace sessiontest;
using Lock = std::lock_guard<std::recursive_mutex>;

using PeerStatus = LoggedInPeers;

TEST_F(PeerStatus, AnOnlinePeerIsFoundThroughTheServerAndBothEndsSync) {
  const uint32_t toBob = JoinAliceToBob();
  ASSERT_NE(toBob, 0u);
  EXPECT_EQ(alice.Status(toBob), MV_PEER_ONLINE);
  const uint32_t toAlice = bob.node->FindObject("alice");
  ASSERT_NE(toAlice, 0u) << "bob named the stranger's session after its peer name";
  EXPECT_EQ(bob.Status(toAlice), MV_PEER_ONLINE);
  // The sync notice of the peer object (flag 0x10000) reached alice's owner.
  bool synced = false;
  // The length is given because the data holds NUL bytes: built from the bare literal, the string
  // would end after its first byte and never equal the four-byte word.
  for (const auto& c : alice.ExtRequests(MV_METH_EXT_SYNC)) synced |= c.object == toBob && c.data == std::string("\1\0\0\0", 4);
  EXPECT_TRUE(synced);
  MV_PEER_CONN_INFO info{};
  // MV_REQ_LATER means the result comes as a reply under the handle passed last, here 7. That
  // handle has nothing to do with the Type of 7 expected below.
  ASSERT_EQ(alice.node->ObjectRequest(toBob, MV_METH_PEER_GETINFO, nullptr, 0, 7), MV_REQ_LATER);
  ASSERT_TRUE(clock.Run());
  // ASSERT leaves the test on failure, so the index below is not applied to an empty list.
  ASSERT_EQ(alice.Replies(7).size(), 1u);
  std::memcpy(&info, alice.Replies(7)[0].data.data(), sizeof(info));
  EXPECT_EQ(info.Through, 0u);
  EXPECT_EQ(info.Type, 7u);
}

TEST_F(PeerStatus, AnUnknownNameIsAnsweredByTheServerApplicationAndStaysOffline) {
  const uint32_t ghost = alice.node->AddObject("ghost", MV_CLASS_PEER, 0, 0x10000);
  ASSERT_TRUE(clock.Run());
  bool asked = false;
  for (const auto& s : server.Seen()) asked |= s.method == MV_METH_PEER_STATUSQUERY && s.text == "ghost";
  EXPECT_TRUE(asked);
  // The server did answer, yet the object stays as created. GETINFO still succeeds for such a peer
  // and reports Through as 65535, where the online bob of the test above gives 0.
  EXPECT_EQ(alice.Status(ghost), MV_PEER_CREATED);
  MV_PEER_CONN_INFO info{};
  ASSERT_EQ(alice.node->ObjectRequest(ghost, MV_METH_PEER_GETINFO, nullptr, 0, 7), MV_REQ_LATER);
  ASSERT_TRUE(clock.Run());
  std::memcpy(&info, alice.Replies(7)[0].data.data(), sizeof(info));
  EXPECT_EQ(info.Through, 65535u);
}

TEST_F(PeerStatus, AnUnansweredQueryTimesOutAfterFiveSecondsAndIsAskedAgain) {
  // The server still records the query but sends nothing back. The two clock steps enclose the
  // five-second limit: no error after 4.5 seconds, exactly one after 5.5.
  server.answerStatus = false;
  const uint32_t ghost = alice.node->AddObject("ghost", MV_CLASS_PEER, 0, 0);
  ASSERT_TRUE(clock.Seconds(4.5));
  EXPECT_TRUE(alice.ExtRequests(MV_METH_EXT_ERROR).empty());
  ASSERT_TRUE(clock.Seconds(1));
  const auto errors = alice.ExtRequests(MV_METH_EXT_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].object, ghost);
  // The error notice is two 32-bit words, the method and then the code. The method is the login
  // one, although the request that went unanswered was a status query.
  const uint32_t expected[2] = {MV_METH_PEER_LOGIN, MV_PEER_ERR_LOST};
  EXPECT_EQ(errors[0].data, std::string(reinterpret_cast<const char*>(expected), 8));
  int queries = 0;
  for (const auto& s : server.Seen()) queries += s.method == MV_METH_PEER_STATUSQUERY ? 1 : 0;
  EXPECT_EQ(queries, 2) << "sent again on the time-out";
}

TEST_F(PeerStatus, AStatusReplyFromAnotherPeerThanTheServerIsIgnored) {
  // The join comes first, while the server still answers status queries. After that only the query
  // for "ghost" is left open, and its waiter is the one to forge against.
  const uint32_t toBob = JoinAliceToBob();
  const uint32_t ghost = alice.node->AddObject("ghost", MV_CLASS_PEER, 0, 0);
  server.answerStatus = false;
  ASSERT_TRUE(clock.Run());
  // bob forges a reply that places "ghost" at bob's address, under a guessed waiter id.
  uint32_t waiter = 0;
  // The loop keeps the last match. Requests are listed for the join too, and an id from one of
  // those would not belong to the pending "ghost" query.
  for (const auto& e : server.Sockets()->Delivered()) {
    if (e.code == MV_SOCK_EVENT_RECEIVE && e.method == MV_PEER_METH_STATUS_REQUEST) waiter = e.v2;
  }
  ASSERT_NE(waiter, 0u);
  uint8_t buf[64] = {};
  CMVPeerWriter w(buf, sizeof(buf));
  // Lays out the reply by offset: a 16-bit word at 0, the 16 address bytes at 16, the port at 32,
  // then a string. The buffer starts zeroed, so the gaps are zero.
  w.Put16(0, 1);
  MV_ADDR at = FabricAddr(6002);
  w.Raw(16, at.ip, 16);
  w.Put16(32, at.port);
  w.Str("0:0:0:0:0:0");
  {
    // The lock covers the lookup and the send as one step, and the inner block releases it before
    // the clock runs the nodes again. The mutex is recursive, so this thread may lock it again
    // inside node calls.
    Lock lock(bob.node->Lock());
    const uint32_t toAlice = bob.node->FindObject("alice");
    const uint32_t sock = bob.node->Peer().PeerSocket(Priv(bob, toAlice));
    MV_SOCK_IO io{};
    io.uMethod = MV_PEER_METH_STATUS_REPLY;
    io.uValue = waiter;
    io.uSize = w.Size();
    io.pData = buf;
    ASSERT_GT(bob.node->Sockets().Send(sock, &io, 0), 0);
  }
  ASSERT_TRUE(clock.Run());
  // The waiter id and the address are both plausible, so the sending peer is what gives the reply
  // away. The session with bob survives the forgery.
  EXPECT_EQ(alice.Status(ghost), MV_PEER_CREATED);
  EXPECT_EQ(alice.Status(toBob), MV_PEER_ONLINE);
}

TEST_F(PeerStatus, ValueChecksAgainstTypeAndStatus) {
  const uint32_t toBob = JoinAliceToBob();
  // Worked against Type 7: with mask 1, value 5 matches since both have bit 0 set, and 4 does not.
  // Without options the whole value must be equal. The results for Opera 2 fit "Type below value":
  // 7 < 8 holds, 7 < 6 does not. Opera 6 and Check 2 are refused as arguments.
  struct Case {
    uint32_t check;
    const char* value;
    const char* option;
    uint32_t result;
  };
  // bob's Type at alice is 7 (the server's login reply).
  const Case cases[] = {{0, "5", "(Mask){1}(Opera){0}", 0},     {0, "4", "(Mask){1}(Opera){0}", MV_PEER_ERR_MISMATCH},
                        {0, "7", "", 0},                        {0, "6", "(Opera){2}", MV_PEER_ERR_MISMATCH},
                        {0, "8", "(Opera){2}", 0},              {0, "7", "(Opera){6}", MV_PEER_ERR_ARG},
                        {1, "3", "", 0},                        {1, "2", "", MV_PEER_ERR_UNAVAILABLE},
                        {1, "4", "", MV_PEER_ERR_ARG},          {2, "0", "", MV_PEER_ERR_ARG}};
  for (const Case& c : cases) {
    MV_PEER_CHECK_INFO info{};
    info.Check = c.check;
    std::strcpy(info.Value, c.value);
    std::strcpy(info.Option, c.option);
    EXPECT_EQ(alice.node->ObjectRequest(toBob, MV_METH_PEER_CHECK, &info, sizeof(info), 0), c.result)
        << c.check << " " << c.value << " " << c.option;
  }
}

TEST_F(PeerStatus, CallsToTheServerAreAnsweredByItsApplication) {
  // Size 0 with a text sends the text and its NUL. The answer is therefore 8 bytes: seven
  // characters of "re:ping" plus the NUL.
  ASSERT_EQ(alice.node->ObjectRequest(alice.server, MV_METH_PEER_CALL, "ping", 0, 0x300), MV_REQ_LATER);
  ASSERT_TRUE(clock.Run());
  const auto replies = alice.Replies(0x300);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].word, 0u);
  EXPECT_EQ(replies[0].data, std::string("re:ping\0", 8)) << "the text went with its NUL";
}

TEST_F(PeerStatus, CallsBetweenClientsAndTheirTimeOut) {
  const uint32_t toBob = JoinAliceToBob();
  // Returning 0 leaves other requests alone. Returning -1 keeps the call open for a reply through
  // its handle; for "late" none is sent, so the caller runs into its time-out.
  bob.owner.answer = [&](const OwnerCall& c) {
    if (c.word != MV_METH_PEER_CALL) return 0;
    if (c.data == std::string("late\0", 5)) return -1;
    bob.node->ObjectReply(bob.node->FindObject("bob"), 0, "pong", 0, c.reply_handle);
    return -1;
  };
  ASSERT_EQ(alice.node->ObjectRequest(toBob, MV_METH_PEER_CALL, "ping", 0, 0x301), MV_REQ_LATER);
  ASSERT_TRUE(clock.Run());
  ASSERT_EQ(alice.Replies(0x301).size(), 1u);
  EXPECT_EQ(alice.Replies(0x301)[0].data, std::string("pong\0", 5));
  ASSERT_EQ(alice.node->ObjectRequest(toBob, MV_METH_PEER_CALL, "late", 0, 0x302), MV_REQ_LATER);
  // The limit for a call is ten seconds: still pending after 9.5, ended with the time-out code
  // after 10.5.
  ASSERT_TRUE(clock.Seconds(9.5));
  EXPECT_TRUE(alice.Replies(0x302).empty());
  ASSERT_TRUE(clock.Seconds(1));
  ASSERT_EQ(alice.Replies(0x302).size(), 1u);
  EXPECT_EQ(alice.Replies(0x302)[0].word, MV_PEER_ERR_TIMEOUT);
}

TEST_F(PeerStatus, ACallReplyForgedByAThirdPeerDoesNotAnswerTheCall) {
  // The join gives bob a session with alice to send the forgery over. With the server's answers
  // off, the call stays open; otherwise the real reply would settle it first.
  JoinAliceToBob();
  server.answerCalls = false;
  ASSERT_EQ(alice.node->ObjectRequest(alice.server, MV_METH_PEER_CALL, "ping", 0, 0x303), MV_REQ_LATER);
  ASSERT_TRUE(clock.Run());
  uint32_t waiter = 0;
  for (const auto& e : server.Sockets()->Delivered()) {
    if (e.code == MV_SOCK_EVENT_RECEIVE && e.method == MV_PEER_METH_CALL_REQUEST) waiter = e.v2;
  }
  ASSERT_NE(waiter, 0u);
  {
    Lock lock(bob.node->Lock());
    const uint32_t toAlice = bob.node->FindObject("alice");
    const uint32_t remote = bob.node->RemoteIdGet(bob.node->FindObject("bob"), toAlice);
    ASSERT_NE(remote, 0u);
    uint32_t prio = 0;
    // The result must be positive. If the send failed unnoticed, the check for an empty reply list
    // would pass without a forgery having been sent.
    ASSERT_GT(bob.node->ClassProc()->PeerSend(toAlice, &prio, remote, MV_PEER_METH_CALL_REPLY, 0, waiter, nullptr,
                                              "forged", 6, 0),
              0);
  }
  ASSERT_TRUE(clock.Run());
  EXPECT_TRUE(alice.Replies(0x303).empty()) << "the waiter belongs to the server peer";
  // The forged reply must not use up the waiter either: the call stays pending and ends by its own
  // time-out, with one reply in all.
  ASSERT_TRUE(clock.Seconds(10.5));
  ASSERT_EQ(alice.Replies(0x303).size(), 1u);
  EXPECT_EQ(alice.Replies(0x303)[0].word, MV_PEER_ERR_TIMEOUT);
}

TEST_F(PeerStatus, MessagesReachTheOwnObjectOfTheOtherEnd) {
  const uint32_t toBob = JoinAliceToBob();
  EXPECT_EQ(alice.node->ObjectRequest(alice.server, MV_METH_PEER_MESSAGE, "to server", 0, 0), 0u);
  // An explicit size of 3 sends "abc" without its NUL, while size 0 in the line above sends 9
  // characters and the NUL, 10 bytes. Size 0 with no data is an argument error.
  EXPECT_EQ(alice.node->ObjectRequest(toBob, MV_METH_PEER_MESSAGE, "abc", 3, 0), 0u);
  EXPECT_EQ(alice.node->ObjectRequest(toBob, MV_METH_PEER_MESSAGE, nullptr, 0, 0), MV_PEER_ERR_ARG);
  ASSERT_TRUE(clock.Run());
  bool atServer = false;
  for (const auto& s : server.Seen()) atServer |= s.method == MV_METH_PEER_MESSAGE && s.text == std::string("to server\0", 10);
  EXPECT_TRUE(atServer);
  const auto atBob = bob.ExtRequests(MV_METH_PEER_MESSAGE);
  ASSERT_EQ(atBob.size(), 1u);
  EXPECT_EQ(atBob[0].data, "abc");
  EXPECT_EQ(atBob[0].param, bob.node->FindObject("alice"));
}

TEST_F(PeerStatus, AClientNotLoggedInCallsOnlyTheServer) {
  const uint32_t toBob = JoinAliceToBob();
  ASSERT_EQ(alice.node->ObjectRequest(alice.server, MV_METH_PEER_LOGOUT, nullptr, 0, 0), 0u);
  ASSERT_TRUE(clock.Run());
  // The handle from before the logout is still accepted, but both requests are refused at once
  // instead of being queued or answered later.
  EXPECT_EQ(alice.node->ObjectRequest(toBob, MV_METH_PEER_CALL, "x", 0, 1), MV_PEER_ERR_BUSY);
  EXPECT_EQ(alice.node->ObjectRequest(toBob, MV_METH_PEER_MESSAGE, "x", 0, 1), MV_PEER_ERR_BUSY);
}

TEST_F(PeerStatus, AddressRequestsAndTheServerAddressResetEverySocket) {
  MV_PEER_ADDR_INFO info{};
  info.Addr = FabricAddr(6002);
  const uint32_t plain = alice.node->AddObject("plain", MV_CLASS_PEER, 0, 0);
  // An address can be set on a peer added with MV_PEER_FLAG_ADDR; this one was added without it.
  EXPECT_EQ(alice.node->ObjectRequest(plain, MV_METH_PEER_SETADDR, &info, sizeof(info), 0), MV_PEER_ERR_CHECK);
  const uint32_t direct = alice.node->AddObject("bob", MV_CLASS_PEER, 0, MV_PEER_FLAG_ADDR);
  ASSERT_EQ(alice.node->ObjectRequest(direct, MV_METH_PEER_SETADDR, &info, sizeof(info), 0), 0u);
  EXPECT_EQ(alice.node->ObjectRequest(direct, MV_METH_PEER_SETADDR, &info, sizeof(info), 0), MV_PEER_ERR_ADDR_USED)
      << "the same record holds it already";
  info.Addr = FabricAddr(6000);
  EXPECT_EQ(alice.node->ObjectRequest(direct, MV_METH_PEER_SETADDR, &info, sizeof(info), 0), MV_PEER_ERR_ADDR_USED)
      << "the server peer holds it";
  // The address is still the server's, which alone would give ADDR_USED. The argument error shows
  // that the size is checked first.
  EXPECT_EQ(alice.node->ObjectRequest(direct, MV_METH_PEER_SETADDR, &info, 10, 0), MV_PEER_ERR_ARG);
  MV_PEER_ADDR_INFO none{};
  EXPECT_EQ(alice.node->ObjectRequest(direct, MV_METH_PEER_SETADDR, &none, sizeof(none), 0), MV_PEER_ERR_ARG);
  ASSERT_TRUE(clock.Run());
  // The refused calls above left the first address in place, since the peer comes online over it.
  EXPECT_EQ(alice.Status(direct), MV_PEER_ONLINE) << "synced over the address it was given";
  {
    Lock lock(alice.node->Lock());
    ASSERT_NE(alice.node->Peer().PeerSocket(Priv(alice, direct)), MV_PEER_NO_SOCKET);
  }
  // A new server address: other peers go, every socket is closed and forgotten.
  info.Addr = FabricAddr(6100);
  // The reset is complete when the call returns, so the checks below follow without a clock step.
  ASSERT_EQ(alice.node->ObjectRequest(alice.server, MV_METH_PEER_SETADDR, &info, sizeof(info), 0), 0u);
  EXPECT_EQ(alice.node->FindObject("plain"), 0u);
  ASSERT_NE(alice.node->FindObject("bob"), 0u) << "an address peer stays";
  Lock lock(alice.node->Lock());
  EXPECT_EQ(alice.node->Peer().PeerSocket(Priv(alice, direct)), MV_PEER_NO_SOCKET);
  EXPECT_EQ(alice.node->Peer().NewSockets(), 0u);
}

TEST_F(PeerStatus, AStrangersSessionThatStaysUnnamedIsClosedAfterSixSeconds) {
  TestClient anon{fabric, FabricAddr(6003), ""};
  ASSERT_TRUE(anon.Start());
  // A separate clock is needed because it must drive anon's node as well.
  Clock all{fabric, {&server.Node(), alice.node.get(), bob.node.get(), anon.node.get()}};
  const uint32_t toAlice = anon.node->AddObject("alice", MV_CLASS_PEER, 0, MV_PEER_FLAG_ADDR);
  MV_PEER_ADDR_INFO info{};
  info.Addr = FabricAddr(6001);
  ASSERT_EQ(anon.node->ObjectRequest(toAlice, MV_METH_PEER_SETADDR, &info, sizeof(info), 0), 0u);
  ASSERT_TRUE(all.Run());
  auto entries = [&] {
    Lock lock(alice.node->Lock());
    return alice.node->Peer().NewSockets();
  };
  EXPECT_EQ(entries(), 1u);
  MV_ADDR again = FabricAddr(6001);
  // The entry's time starts anew with the second session. It is still there 5 seconds later and
  // gone after 7, on either side of the six-second limit.
  ASSERT_GE(anon.sockets->Add(&again, 0, 0x7FFF0000), 0);
  ASSERT_TRUE(all.Run());
  EXPECT_EQ(entries(), 1u) << "a second session from the same address replaces the entry";
  ASSERT_TRUE(all.Seconds(5));
  EXPECT_EQ(entries(), 1u);
  ASSERT_TRUE(all.Seconds(2));
  EXPECT_EQ(entries(), 0u);
}

TEST_F(PeerStatus, ADroppedSessionAtTheServerLogsThePeerOut) {
  const uint32_t atServer = server.Node().FindObject("bob");
  ASSERT_NE(atServer, 0u);
  {
    Lock lock(server.Node().Lock());
    uint32_t priv = 0;
    // PeerSocket takes the object's private value, not its id, so that value is fetched first.
    server.Node().GetObjectInfo(atServer, nullptr, nullptr, &priv, nullptr);
    server.Sockets()->Drop(server.Node().Peer().PeerSocket(priv));
  }
  ASSERT_TRUE(clock.Run());
  bool loggedOut = false;
  for (const auto& s : server.Seen()) loggedOut |= s.method == MV_METH_PEER_LOGOUT && s.text == "bob";
  EXPECT_TRUE(loggedOut);
  // bob is told that its login is lost.
  const auto errors = bob.ExtRequests(MV_METH_EXT_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  const uint32_t expected[2] = {MV_METH_PEER_LOGIN, MV_PEER_ERR_LOST};
  EXPECT_EQ(errors[0].data, std::string(reinterpret_cast<const char*>(expected), 8));
}

}  // namespace
