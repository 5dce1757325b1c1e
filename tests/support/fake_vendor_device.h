// A scripted device of the vendor control protocol on 127.0.0.1: it accepts one link at a time,
// answers login, stream start, stream stop and heartbeat as scripted, sends what the test asks
// (media frames, garbage, split writes) and records every packet it receives with its time.
// Its encoder is its own, written from the wire format, so tests see golden bytes.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/vnl_device_protocol.h"

namespace brisca::test {

// Wire encoding of the device's side.
std::string VnlLinkHeader(int32_t length);  // magic 58 91 58 51, then length
std::string VnlLinkPacket(std::string_view body);
// A media-frame body: kind 2 audio, else video (non-zero: key frame). dataLength is what the
// header announces; by default the size of data.
std::string VnlMediaFrame(uint8_t kind, uint32_t timestamp, std::string_view data, int64_t dataLength = -1);
// A whole XML message.
std::string VnlMessage(std::string_view type, std::string_view code, std::string_view flag, std::string_view body);
// What a stream-start reply announces.
struct VnlStreamMedia {
  std::string video = "H264";
  int width = 704, height = 576;
  std::string config = "00000001674d0028";  // hex
  std::string audio = "G711";
  int sampleRate = 8000, channels = 1, audioBitrate = 64000;
};
// A stream-start reply body: TRANS_PARAM, VIDEO_PARAM and, with audio, AUDIO_PARAM.
std::string VnlStartReplyBody(int32_t streamId, bool audio, const VnlStreamMedia& media = {});

struct FakeVendorScript : VnlAnswerScript {
  bool closeOnAccept = false;    // accept, then close at once (a refusing device)
  bool closeAfterLogin = false;  // close right after answering the login
};

struct FakeVendorTiming {
  int32_t pollSliceMs = 10;  // the server thread's longest wait
  int32_t waitMs = 5000;     // default bound of the Wait* helpers
};

struct FakeVendorPacket {
  int connection;  // 1 for the first link accepted
  uint64_t ms;     // since the device started
  std::string body;
  std::string code;  // Msg_code of an XML body, else empty
};

class FakeVendorDevice {
 public:
  // port 0: an ephemeral port.
  explicit FakeVendorDevice(FakeVendorScript script = {}, uint16_t port = 0, FakeVendorTiming timing = {});
  ~FakeVendorDevice();
  FakeVendorDevice(const FakeVendorDevice&) = delete;
  FakeVendorDevice& operator=(const FakeVendorDevice&) = delete;

  bool ok() const { return listenFd_ >= 0; }
  uint16_t port() const { return port_; }
  // The port a client's URL names: the link is on that port + 1.
  uint16_t urlPort() const { return static_cast<uint16_t>(port_ - 1); }
  std::string Url(const std::string& path = "/mpeg4") const;

  void SetScript(const FakeVendorScript& script);
  // Writes bytes on the current link, in chunks of chunk bytes (0: one write) with gapMs
  // between them. False without a link or when a write fails.
  bool Send(const std::string& bytes, size_t chunk = 0, int gapMs = 0);
  // Closes the current link.
  void Disconnect();

  std::vector<FakeVendorPacket> Packets();
  int Connections();
  // True once the client has closed link n (1-based); LinkReset: it did so with a reset.
  bool LinkClosedByClient(int connection);
  bool LinkReset(int connection);
  // Wait until pred over the packets holds; false on time-out (-1: the timing's bound).
  bool WaitFor(const std::function<bool(const std::vector<FakeVendorPacket>&)>& pred, int timeoutMs = -1);
  // At least count packets whose Msg_code is code.
  bool WaitForCode(const std::string& code, size_t count = 1, int timeoutMs = -1);
  bool WaitForConnections(int count, int timeoutMs = -1);
  bool WaitLinkClosed(int connection, int timeoutMs = -1);

 private:
  void Run();
  struct Reply {
    std::string bytes;
    bool closeAfter = false;
  };
  void ParseInboxLocked(std::vector<Reply>& replies);
  void HandlePacketLocked(const std::string& body, std::vector<Reply>& replies);
  void CloseLinkLocked(bool byClient, bool reset = false);
  bool WriteLocked(const std::string& bytes);

  FakeVendorTiming timing_;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  uint16_t port_ = 0;
  uint64_t startMs_ = 0;

  std::mutex writeLock_;  // one writer at a time on the link, taken before lock_
  std::mutex lock_;
  std::condition_variable changed_;
  bool quit_ = false;
  FakeVendorScript script_;
  int linkFd_ = -1;
  int connections_ = 0;
  std::vector<int> closedByClient_;
  std::vector<int> reset_;
  VnlPacketSplitter inbox_;
  std::vector<FakeVendorPacket> packets_;
  std::thread thread_;
};

}  // namespace brisca::test
