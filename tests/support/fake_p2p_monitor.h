// A scripted P2P engine behind the eight monitor functions, for one client instance at a time.
// Its session is a fake device of the vendor protocol: it answers login, stream start and stop,
// heartbeat, PTZ and talk-back messages as scripted, records every packet it receives, and
// sends what the test asks (media frames, garbage, engine events). Written from the monitor
// interface and the vendor wire format; it shares no code with the client.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "control/streams/P2PMonitorApi.h"
#include "tests/support/vnl_device_protocol.h"

namespace brisca::test {

struct FakeP2PScript : VnlAnswerScript {
  int32_t initResult = 0;     // what mvInitialize gives
  bool loginEvent = true;     // MV_EVENT_LOGIN after a successful mvInitialize
  bool connectOnOpen = true;  // MV_EVENT_CONNECT after every mvOpen of a closed session
  bool splitReplies = true;   // replies as three messages (magic, length, body), like the client
  MV_INFO info{};             // what mvInfo gives
};

struct FakeP2PInit {
  uint32_t mode = 0;
  std::string user, password, server, relayList;
  MV_INIT_PARAM param{};
  bool hasLog = false;
};

struct FakeP2PPacket {
  int session;  // 1 for the first session opened
  std::string body;
  std::string type;  // Msg_type and Msg_code of an XML body, else empty
  std::string code;
};

class FakeP2PMonitor {
 public:
  // Part of a packet, for write faults.
  enum class Part { kMagic, kLength, kBody };

  explicit FakeP2PMonitor(FakeP2PScript script = {});
  ~FakeP2PMonitor();
  FakeP2PMonitor(const FakeP2PMonitor&) = delete;
  FakeP2PMonitor& operator=(const FakeP2PMonitor&) = delete;

  // The functions that reach this engine (one engine per process at a time).
  static const P2PMonitorApi& Api();

  void SetScript(const FakeP2PScript& script);
  // One message to the client; a whole packet as three messages; an engine event.
  void Send(const std::string& bytes);
  void SendPacket(const std::string& body);
  void PostEvent(uint32_t event);
  // The next write of that part of a packet gives code instead of taking it.
  void FailNextWrite(Part part, int32_t code);

  std::vector<FakeP2PPacket> Packets();
  std::vector<FakeP2PInit> Inits();
  int Opens();
  int Closes();
  int Cleanups();
  bool SessionOpen();
  // Bytes written so far in the open session that form no whole packet.
  size_t PendingBytes();
  // Messages to the client that it has not read yet.
  size_t QueuedToClient();

  // Wait until pred holds; false on time-out.
  bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 5000);
  // At least count packets whose Msg_code is code.
  bool WaitForCode(const std::string& code, size_t count = 1, int timeoutMs = 5000);
  size_t CountCode(const std::string& code);

 private:
  struct Event {
    uint32_t session;
    uint32_t event;
  };

  int32_t Initialize(uint32_t* inst, uint32_t mode, const char* user, const char* pass, const char* server,
                     const char* list, const MV_INIT_PARAM* param, MV_LOG_OUTPUT log);
  void Cleanup(uint32_t inst);
  int32_t Open(uint32_t inst, const char* camera, uint32_t* sess);
  void Close(uint32_t inst, uint32_t sess);
  int32_t WaitEvent(uint32_t inst, uint32_t* sess, uint32_t* event, uint32_t* prio, uint32_t timeoutMs);
  int32_t Read(uint32_t inst, uint32_t sess, uint8_t* buf, uint32_t len, uint32_t* prio);
  int32_t Write(uint32_t inst, uint32_t sess, const uint8_t* data, uint32_t len, uint32_t prio);
  int32_t Info(uint32_t inst, uint32_t sess, MV_INFO* info);

  static int32_t CInitialize(uint32_t*, uint32_t, const char*, const char*, const char*, const char*,
                             const MV_INIT_PARAM*, MV_LOG_OUTPUT);
  static void CCleanup(uint32_t);
  static int32_t COpen(uint32_t, const char*, uint32_t*);
  static void CClose(uint32_t, uint32_t);
  static int32_t CEvent(uint32_t, uint32_t*, uint32_t*, uint32_t*, uint32_t);
  static int32_t CRead(uint32_t, uint32_t, uint8_t*, uint32_t, uint32_t*);
  static int32_t CWrite(uint32_t, uint32_t, const uint8_t*, uint32_t, uint32_t);
  static int32_t CInfo(uint32_t, uint32_t, MV_INFO*);

  void ParseInboxLocked();
  void AnswerLocked(const FakeP2PPacket& packet);
  void SendPacketLocked(const std::string& body, bool split);

  std::mutex lock_;
  std::condition_variable changed_;
  FakeP2PScript script_;
  uint32_t instId_ = 0;
  uint32_t sessId_ = 0;
  uint32_t messageMax_[4] = {};  // what the real engine takes at each priority
  bool open_ = false;
  int opens_ = 0, closes_ = 0, cleanups_ = 0, sessions_ = 0;
  std::vector<FakeP2PInit> inits_;
  std::deque<Event> events_;
  std::deque<std::string> toClient_;
  VnlPacketSplitter inbox_;
  std::vector<FakeP2PPacket> packets_;
  bool failArmed_ = false;
  Part failPart_ = Part::kMagic;
  int32_t failCode_ = 0;
  Part nextPart_ = Part::kMagic;
};

}  // namespace brisca::test
