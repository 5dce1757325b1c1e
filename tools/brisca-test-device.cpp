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

using brisca::test::FakeVendorDevice;
using brisca::test::FakeVendorPacket;

// Runs a paced loop until the time is up: each pass looks for a stream start among the packets the
// device has received and, once there is one, sends the next frames from a synthetic source.
int main(int argc, char** argv) {
  int urlPort = 0;  // 0: an ephemeral link port
  int seconds = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      urlPort = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr,
                   "usage: brisca-test-device [--port P] [--seconds N]\n"
                   "  serves vnl://127.0.0.1:P/mpeg4 (the link listens on P + 1) for N seconds (default 60)\n");
      return 2;
    }
  }
  // The link port is one above the URL port, so --port 8000 listens on 8001; 0 is passed on
  // unchanged.
  FakeVendorDevice device({}, static_cast<uint16_t>(urlPort > 0 ? urlPort + 1 : 0));
  if (!device.ok()) {
    std::fprintf(stderr, "brisca-test-device: cannot listen\n");
    return 1;
  }
  std::cout << "url " << device.Url() << std::endl;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  brisca::test::VnlSource source = brisca::test::SyntheticVnlSource("h264", "g711");
  while (std::chrono::steady_clock::now() < end) {
    // A 40 ms pause gives at most 25 passes a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    bool started = false;
    // Only a start whose connection number equals the current count matches, so after a reconnect
    // sending pauses until the new connection asks for the stream.
    for (const FakeVendorPacket& p : device.Packets())
      if (p.connection == device.Connections() && p.code == "CMD_STREAM_START") started = true;
    // Skipping before source() is called keeps the source from advancing while nobody is
    // streaming.
    if (!started) continue;
    std::string packets;
    for (const brisca::test::VnlSourceFrame& f : source())
      packets += brisca::test::VnlLinkPacket(brisca::test::VnlMediaFrame(f.kind, f.timestamp, f.data));
    device.Send(packets);
  }
  return 0;
}
