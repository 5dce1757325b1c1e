// A fake vendor-protocol device on loopback for trying vnl:// streams by hand: it accepts
// logins, answers a stream start, and then sends 25 video and 25 audio frames a second.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "tests/support/fake_vendor_device.h"
#include "tools/tool_options.h"

using brisca::test::FakeVendorDevice;
using brisca::test::FakeVendorPacket;

namespace {

constexpr char kTool[] = "brisca-test-device";
const char kUsage[] =
    "usage: brisca-test-device [--port P] [--seconds N]\n"
    "  serves vnl://127.0.0.1:P/mpeg4 (the link listens on P + 1; default P: any free port)\n"
    "  for N seconds (default 60)\n"
    "  -h, --help  this text\n";

}  // namespace

int main(int argc, char** argv) {
  enum { kPort = 256, kSeconds };
  static const option kOptions[] = {{"help", no_argument, nullptr, 'h'},
                                    {"port", required_argument, nullptr, kPort},
                                    {"seconds", required_argument, nullptr, kSeconds},
                                    {nullptr, 0, nullptr, 0}};
  using brisca::tools::NumberOption;
  int urlPort = 0;  // 0: an ephemeral link port
  long long seconds = 60;
  const int status = brisca::tools::ParseOptions(argc, argv, "h", kOptions, kTool, kUsage, [&](int c, const char* v) {
    if (c == kPort) return NumberOption(kTool, "--port", v, 0, 65534, &urlPort);
    return c == kSeconds && NumberOption(kTool, "--seconds", v, 0, brisca::tools::kMaxSeconds, &seconds);
  });
  if (status >= 0) return status;
  if (const int extra = brisca::tools::OnlyOptions(argc, argv, kTool); extra >= 0) return extra;
  FakeVendorDevice device({}, static_cast<uint16_t>(urlPort > 0 ? urlPort + 1 : 0));
  if (!device.ok()) {
    std::fprintf(stderr, "brisca-test-device: cannot listen\n");
    return 1;
  }
  std::cout << "url " << device.Url() << std::endl;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  brisca::test::VnlSource source = brisca::test::SyntheticVnlSource("h264", "g711");
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    bool started = false;
    for (const FakeVendorPacket& p : device.Packets())
      if (p.connection == device.Connections() && p.code == "CMD_STREAM_START") started = true;
    if (!started) continue;
    std::string packets;
    for (const brisca::test::VnlSourceFrame& f : source())
      packets += brisca::test::VnlLinkPacket(brisca::test::VnlMediaFrame(f.kind, f.timestamp, f.data));
    device.Send(packets);
  }
  return 0;
}
