// A fake device behind the P2P engine: a camera-mode instance of the real engine, logged in to a
// P2P server under its device id, that answers the vendor messages on every session a client
// opens to it and sends each streaming session the frames of one live source. Fault modes
// refuse the login or the stream start, hold the media back for a while, or close the
// sessions at a given time.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/vnl_device_protocol.h"

namespace brisca::test {

struct FakeP2PDeviceOptions {
  std::string deviceId;
  std::string serverPassword;  // of the camera's login to the server; never printed
  std::string server;          // host:port of the P2P server
  std::string relayList;
  VnlAnswerScript answers;     // loginFlag / startFlag "0" accept, other values refuse
  // The frames of one frame interval, asked for every intervalMs while a session streams.
  VnlSource source;
  uint32_t intervalMs = 40;
  // Faults, in ms after the first stream start; -1: none.
  int64_t stallAtMs = -1;  // hold the media for stallForMs from then on
  int64_t stallForMs = 0;
  int64_t dropAtMs = -1;  // close every session then (once)
  // One line per happening ("session 1 open", "login 1 ok", "start 1 ok", "stall", ...).
  std::function<void(const std::string&)> note;
};

class FakeP2PDevice {
 public:
  explicit FakeP2PDevice(FakeP2PDeviceOptions options);
  ~FakeP2PDevice();
  FakeP2PDevice(const FakeP2PDevice&) = delete;
  FakeP2PDevice& operator=(const FakeP2PDevice&) = delete;

  // The engine's result of mvInitialize (0 when the instance runs).
  int32_t InitResult() const { return init_; }
  bool WaitLoggedIn(int timeoutMs);
  int Sessions();       // sessions that connected so far
  int Starts();         // stream starts answered with "0"
  int Stops();          // stream stops received
  uint64_t FramesSent();

 private:
  struct Session;
  void Run();
  void Note(const std::string& line);
  void OnRead(Session& s);
  void SendMedia(const std::vector<VnlSourceFrame>& frames);
  void WritePacket(Session& s, const std::string& body, uint32_t prio, bool key = false);
  void Flush(Session& s, uint32_t prio);

  FakeP2PDeviceOptions o_;
  int32_t init_ = -1;
  uint32_t inst_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::condition_variable changed_;
  bool loggedIn_ = false;
  int sessions_ = 0, starts_ = 0, stops_ = 0;
  uint64_t framesSent_ = 0;
  std::vector<Session> live_;  // thread only
  std::thread thread_;
};

}  // namespace brisca::test
