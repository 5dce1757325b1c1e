/*
 * Plays a device of the vendor protocol on a loopback TCP port and builds the packets, media
 * frames and XML messages it sends. One thread polls the listener, a wake pipe and the single
 * client link. Received bytes pass through the packet splitter, HandlePacketLocked records each
 * whole packet and collects the scripted answers, and the thread sends them after releasing lock_.
 * That lock guards the link, script and records, changed_ wakes waiting tests, and methods ending
 * in Locked need lock_ held. Send takes writeLock_ before lock_, and that order must be kept.
 */
#include "tests/support/fake_vendor_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace brisca::test {
namespace {

constexpr char kLinkMagic[] = "\x58\x91\x58\x51";
constexpr char kFrameMagic[] = "\x4d\x3c\x2b\x1a";
constexpr int kOn = 1;

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Low byte first: 300 becomes 2C 01 00 00.
std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

}  // namespace

// Writes length unchecked, so a test can announce a size that no body has; -1 goes out as four FF
// bytes.
std::string VnlLinkHeader(int32_t length) { return std::string(kLinkMagic, 4) + Le32(static_cast<uint32_t>(length)); }

std::string VnlLinkPacket(std::string_view body) {
  return VnlLinkHeader(static_cast<int32_t>(body.size())) + std::string(body);
}

// Builds a 16-byte header (magic, zero, kind, two zeroes, length, timestamp) and then the data. A
// negative dataLength means the real size; any other value is written even if it disagrees with
// data.
std::string VnlMediaFrame(uint8_t kind, uint32_t timestamp, std::string_view data, int64_t dataLength) {
  std::string s(kFrameMagic, 4);
  s += '\0';
  s += static_cast<char>(kind);
  s += std::string(2, '\0');
  s += Le32(static_cast<uint32_t>(dataLength < 0 ? static_cast<int64_t>(data.size()) : dataLength));
  s += Le32(timestamp);
  s += data;
  return s;
}

// Inserts its arguments without XML escaping, so callers pass text that is already valid in its
// place.
std::string VnlMessage(std::string_view type, std::string_view code, std::string_view flag, std::string_view body) {
  std::string s = "<?xml version=\"1.0\" encoding=\"GB2312\" ?><XML_VARNEL>\n<MESSAGE_HEADER\nMsg_type=\"";
  s += type;
  s += "\"\nMsg_code=\"";
  s += code;
  s += "\"\nMsg_flag=\"";
  s += flag;
  s += "\"\n/>";
  if (body.empty()) {
    s += "<MESSAGE_BODY/>\n</XML_VARNEL>";
  } else {
    s += "<MESSAGE_BODY>\n";
    s += body;
    s += "\n</MESSAGE_BODY>\n</XML_VARNEL>";
  }
  return s;
}

std::string VnlStartReplyBody(int32_t streamId, bool audio, const VnlStreamMedia& m) {
  std::string s = "<TRANS_PARAM StreamID=\"" + std::to_string(streamId) + "\" VideoStream=\"0\" AudioEnable=\"" +
                  (audio ? "1" : "0") + "\" Multicast=\"0\" VideoPort=\"0\" AudioPort=\"0\" UseTcp=\"1\"/>\n<VIDEO_PARAM Encoder=\"" +
                  m.video + "\" Width=\"" + std::to_string(m.width) + "\" Height=\"" + std::to_string(m.height) +
                  "\" Framerate=\"25\" Bitrate=\"2048000\" Config=\"" + m.config + "\"/>";
  if (audio)
    s += "\n<AUDIO_PARAM Encoder=\"" + m.audio + "\" SampleRate=\"" + std::to_string(m.sampleRate) +
         "\" SampleWidth=\"16\" Channels=\"" + std::to_string(m.channels) + "\" Bitrate=\"" +
         std::to_string(m.audioBitrate) + "\"/>";
  return s;
}

// Does not throw: if the listener cannot be set up, listenFd_ stays or becomes -1 and no thread
// starts.
FakeVendorDevice::FakeVendorDevice(FakeVendorScript script, uint16_t port, FakeVendorTiming timing)
    : timing_(timing), startMs_(NowMs()), script_(std::move(script)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return;
  // Lets a fixed port be bound again while connections of an earlier listener still linger in
  // TIME_WAIT.
  const int on = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 8) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(wakeFd_, O_CLOEXEC) != 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    return;
  }
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Run(); });
}

FakeVendorDevice::~FakeVendorDevice() {
  {
    std::lock_guard<std::mutex> g(lock_);
    quit_ = true;
  }
  if (wakeFd_[1] >= 0) {
    const char c = 'q';
    (void)!::write(wakeFd_[1], &c, 1);
  }
  // The thread was never started if the constructor gave up early, hence the check. The
  // descriptors close only after the join because Run polls them.
  if (thread_.joinable()) thread_.join();
  if (linkFd_ >= 0) ::close(linkFd_);
  if (listenFd_ >= 0) ::close(listenFd_);
  for (int fd : wakeFd_)
    if (fd >= 0) ::close(fd);
}

std::string FakeVendorDevice::Url(const std::string& path) const {
  return "vnl://127.0.0.1:" + std::to_string(urlPort()) + path;
}

// Counts from the next packet or accept handled; answers already collected still go out.
void FakeVendorDevice::SetScript(const FakeVendorScript& script) {
  std::lock_guard<std::mutex> g(lock_);
  script_ = script;
}

// Carries on after short writes until all bytes are taken. On failure it leaves the link open, and
// Run closes it when it reads the end or the error.
bool FakeVendorDevice::WriteLocked(const std::string& bytes) {
  size_t sent = 0;
  while (linkFd_ >= 0 && sent < bytes.size()) {
    const ssize_t n = ::send(linkFd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // CloseLinkLocked may note the same connection again, which does no harm as LinkReset only
    // asks whether it is listed.
    if (n < 0 && (errno == ECONNRESET || errno == EPIPE)) reset_.push_back(connections_);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return linkFd_ >= 0;
}

// Sends in pieces of chunk bytes, or all at once for 0: 10 bytes with chunk 4 go as 4, 4 and 2,
// with two pauses. lock_ is released between pieces, so the link can close midway, and the next
// piece then returns false.
bool FakeVendorDevice::Send(const std::string& bytes, size_t chunk, int gapMs) {
  std::lock_guard<std::mutex> w(writeLock_);  // the device's own answers wait for the whole sequence
  if (chunk == 0) chunk = bytes.size();
  for (size_t at = 0; at < bytes.size(); at += chunk) {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (!WriteLocked(bytes.substr(at, chunk))) return false;
    }
    if (gapMs > 0 && at + chunk < bytes.size()) std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
  }
  return true;
}

void FakeVendorDevice::CloseLinkLocked(bool byClient, bool reset) {
  if (linkFd_ < 0) return;
  if (reset) reset_.push_back(connections_);
  ::close(linkFd_);
  linkFd_ = -1;
  // Drops a half-received packet, which would otherwise be joined to the first bytes of the next
  // link.
  inbox_.Clear();
  if (byClient) closedByClient_.push_back(connections_);
  changed_.notify_all();
}

void FakeVendorDevice::Disconnect() {
  std::lock_guard<std::mutex> g(lock_);
  // Not recorded as closed by the client, so WaitLinkClosed does not answer to it.
  CloseLinkLocked(false);
}

std::vector<FakeVendorPacket> FakeVendorDevice::Packets() {
  std::lock_guard<std::mutex> g(lock_);
  return packets_;
}

int FakeVendorDevice::Connections() {
  std::lock_guard<std::mutex> g(lock_);
  return connections_;
}

bool FakeVendorDevice::LinkClosedByClient(int connection) {
  std::lock_guard<std::mutex> g(lock_);
  return std::find(closedByClient_.begin(), closedByClient_.end(), connection) != closedByClient_.end();
}

bool FakeVendorDevice::LinkReset(int connection) {
  std::lock_guard<std::mutex> g(lock_);
  return std::find(reset_.begin(), reset_.end(), connection) != reset_.end();
}

// Calls pred with lock_ held, so pred must use the packets it is given and not call methods that
// take the lock again. A negative time-out selects the default from timing_.
bool FakeVendorDevice::WaitFor(const std::function<bool(const std::vector<FakeVendorPacket>&)>& pred, int timeoutMs) {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_for(g, std::chrono::milliseconds(timeoutMs < 0 ? timing_.waitMs : timeoutMs),
                           [&] { return pred(packets_); });
}

bool FakeVendorDevice::WaitForCode(const std::string& code, size_t count, int timeoutMs) {
  return WaitFor(
      [&](const std::vector<FakeVendorPacket>& ps) {
        return static_cast<size_t>(std::count_if(ps.begin(), ps.end(), [&](const FakeVendorPacket& p) {
                 return p.code == code;
               })) >= count;
      },
      timeoutMs);
}

// Counts every accepted connection so far, including those closed at once by closeOnAccept.
bool FakeVendorDevice::WaitForConnections(int count, int timeoutMs) {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_for(g, std::chrono::milliseconds(timeoutMs < 0 ? timing_.waitMs : timeoutMs),
                           [&] { return connections_ >= count; });
}

bool FakeVendorDevice::WaitLinkClosed(int connection, int timeoutMs) {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_for(g, std::chrono::milliseconds(timeoutMs < 0 ? timing_.waitMs : timeoutMs), [&] {
    return std::find(closedByClient_.begin(), closedByClient_.end(), connection) != closedByClient_.end();
  });
}

void FakeVendorDevice::Run() {
  for (;;) {
    int linkFd;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (quit_) return;
      // A copy, since poll must run without the lock and a test may close the link meanwhile.
      linkFd = linkFd_;
    }
    pollfd fds[3] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}, {linkFd, POLLIN, 0}};
    const int r = ::poll(fds, linkFd >= 0 ? 3 : 2, timing_.pollSliceMs);
    // A time-out or error just goes round again, which also looks at quit_ and the current link.
    if (r <= 0) continue;
    // The link first: a client that closed it and connected again must be seen closing it
    // before the new link replaces it.
    if (linkFd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[65536];
      const ssize_t n = ::recv(linkFd, buf, sizeof buf, MSG_DONTWAIT);
      const int err = n < 0 ? errno : 0;
      if (err == EAGAIN || err == EINTR) continue;
      std::vector<Reply> replies;
      {
        std::lock_guard<std::mutex> g(lock_);
        // The link was closed while this thread was reading, so the bytes belong to no current
        // link and are dropped.
        if (linkFd_ != linkFd) continue;
        if (n <= 0) {
          CloseLinkLocked(true, err == ECONNRESET);
          continue;
        }
        inbox_.Append(std::string_view(buf, static_cast<size_t>(n)));
        ParseInboxLocked(replies);
      }
      // Sent outside the lock because Send and Disconnect take lock_ themselves.
      for (const Reply& r : replies) {
        Send(r.bytes);
        if (r.closeAfter) Disconnect();
      }
      continue;  // a waiting accept comes after the link's end, if that follows
    }
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        std::lock_guard<std::mutex> g(lock_);
        CloseLinkLocked(false);  // one link at a time: a new one replaces the old
        ++connections_;
        if (script_.closeOnAccept) {
          ::close(fd);
        } else {
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &kOn, sizeof kOn);
          linkFd_ = fd;
        }
        changed_.notify_all();
      }
      continue;  // the link may have changed
    }
  }
}

// One read may hold several packets or part of one; the splitter keeps the remainder for the next
// read.
void FakeVendorDevice::ParseInboxLocked(std::vector<Reply>& replies) {
  std::string body;
  while (inbox_.Next(&body)) HandlePacketLocked(body, replies);
}

// Stamps the packet with the milliseconds since the device was made and the number of the link it
// came on.
void FakeVendorDevice::HandlePacketLocked(const std::string& body, std::vector<Reply>& replies) {
  const std::string code = VnlAttr(body, "Msg_code");
  packets_.push_back({connections_, NowMs() - startMs_, body, code});
  changed_.notify_all();
  for (const std::string& answer : VnlAnswers(script_, body)) replies.push_back({VnlLinkPacket(answer), false});
  // Only the last reply carries the close, so all login answers leave first. Without any answer
  // the link stays open.
  if (code == "CMD_USER_AUTH" && script_.closeAfterLogin && !replies.empty()) replies.back().closeAfter = true;
}

}  // namespace brisca::test
