#include "control/streams/Streamer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class TestStreamer : public CStreamer {
 public:
  TestStreamer() : CStreamer(0x1234, nullptr) {}
  ~TestStreamer() override { Kill(-1); }
  // Runs until it is asked to stop, so a stop always meets a running body.
  int32_t Thread() override {
    while (IsRunning()) WaitExit(1000, 10);
    return 0;
  }
};

TEST(StreamerTest, SetUrlTable) {
  struct Row {
    const char* url;
    int32_t result;
    const char* addr;  // nullptr: address left at 0
    uint16_t port;
    uint32_t selector;
  };
  const Row rows[] = {
      {"rtsp://10.0.0.5/live", 0, "10.0.0.5", 554, 1},
      {"vnl://10.0.0.5/live", 0, "10.0.0.5", 555, 1},
      {"vnl://10.0.0.5:8000/mpeg4", 0, "10.0.0.5", 8000, 0},
      {"vnl://10.0.0.5:8000/mpeg4cif", 0, "10.0.0.5", 8000, 1},
      {"vnl://10.0.0.5/MPEG4", 0, "10.0.0.5", 555, 0},
      {"RTSP://10.0.0.5/x", 0, "10.0.0.5", 554, 1},
      {"rtsp://10.0.0.5:8554/a:b/mpeg4", 0, "10.0.0.5", 8554, 0},
      {"rtsp://10.0.0.5/a:1", 0, "10.0.0.5", 554, 1},  // ':' after the first '/' is no port
      {"rtsp://camera.local:554/x", 0, "255.255.255.255", 554, 1},
      {"vnl://admin@10.0.0.5:8000/mpeg4", 0, "10.0.0.5", 8000, 0},  // a user part left in the URL
      {"vnl://a:x/y@z@10.0.0.6/live", 0, "10.0.0.6", 555, 1},
      {"p2p://anything", 0, nullptr, 0, 0},
      {"xrtsp://10.0.0.5/x", -1, nullptr, 0, 0},
      {"p2p://dev?fwd=rtsp://10.0.0.5/x", -1, nullptr, 0, 0},  // "rtsp://" is looked for first
      {"rtsp://10.0.0.5", -1, nullptr, 0, 0},
      {"rtsp://10.0.0.5:8554", -1, nullptr, 0, 0},
      {"http://10.0.0.5/x", -1, nullptr, 0, 0},
      {"", -1, nullptr, 0, 0},
      {nullptr, -1, nullptr, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url ? row.url : "(null)");
    TestStreamer s;
    EXPECT_EQ(row.result, s.SetUrl(row.url));
    EXPECT_EQ(row.addr ? inet_addr(row.addr) : 0u, s.GetAddr());
    EXPECT_EQ(row.port, s.GetPort());
    EXPECT_EQ(row.selector, s.GetVideoStream());
    EXPECT_EQ(row.url && *row.url ? row.url : "", s.GetUrl());  // kept even when refused
  }
}

TEST(StreamerTest, SetUserPass) {
  struct Row {
    const char* user;
    const char* password;
    bool replaced;
  };
  const Row rows[] = {{"admin", "secret", true}, {"admin", "", true},       {"", "secret", false},
                      {nullptr, "secret", false}, {"admin", nullptr, false}};
  for (const Row& row : rows) {
    TestStreamer s;
    s.SetUserPass("old", "oldpw");
    s.SetUserPass(row.user, row.password);
    EXPECT_EQ(row.replaced ? row.user : "old", s.GetUser());
    EXPECT_EQ(row.replaced ? row.password : "oldpw", s.GetPassword());
  }
}

TEST(StreamerTest, BaseOperations) {
  TestStreamer s;
  EXPECT_EQ(0x1234u, s.GetStreamId());
  EXPECT_EQ(nullptr, s.GetEntry());
  EXPECT_EQ(-1, s.OnReconnect());
  EXPECT_EQ(0, s.Interrupt());
  EXPECT_EQ(-1, s.GetStopRequest());
  ASSERT_EQ(0, s.Start(0));
  EXPECT_EQ(1, s.StopThread(-1));
  EXPECT_EQ(1, s.IsExited());
}

struct KeyRow {
  std::vector<uint8_t> frame;
  int32_t key;
};

TEST(StreamerTest, H264KeyFrames) {
  const KeyRow rows[] = {
      {{0, 0, 0, 1, 0x65, 0x88, 0}, 1},     // IDR slice
      {{0, 0, 0, 1, 0x67, 0x42, 0}, 1},     // SPS
      {{0, 0, 0, 1, 0x68, 0xCE, 0}, 1},     // PPS
      {{0, 0, 0, 1, 0x41, 0x9A, 0}, 0},     // non-IDR slice
      {{0, 0, 0, 1, 0x41, 0x88, 0}, 1},
      {{0, 0, 0, 1, 0x41, 0xB0, 0}, 1},
      {{0, 0, 0, 1, 0x41, 0x4C, 0}, 1},
      {{0, 0, 0, 1, 0x41, 0x00, 0}, 0},
      {{0, 0, 0, 1, 0x21, 0xB8, 0}, 1},     // type 1 with another nal_ref_idc
      {{0, 0, 0, 1, 0x06, 0xFF, 0}, 0},     // SEI
      {{0, 0, 0, 1, 0x65, 0x88}, 0},        // 6 bytes: too short
      {{0, 0, 1, 0x65, 0x88, 0, 0, 0}, 0},  // 3-byte start code
      {{0, 0, 0, 2, 0x65, 0x88, 0}, 0},
  };
  for (const KeyRow& row : rows) {
    EXPECT_EQ(row.key, IsH264KeyFrame(row.frame.data(), static_cast<int32_t>(row.frame.size())))
        << testing::PrintToString(row.frame);
  }
  EXPECT_EQ(0, IsH264KeyFrame(nullptr, 100));
}

TEST(StreamerTest, H265KeyFrames) {
  const KeyRow rows[] = {
      {{0, 0, 0, 1, 0x40, 0x01, 0}, 1},     // VPS
      {{0, 0, 0, 1, 0x42, 0x01, 0}, 1},     // SPS
      {{0, 0, 0, 1, 0x44, 0x01, 0}, 1},     // PPS
      {{0, 0, 0, 1, 0x26, 0x01, 0}, 1},     // IDR_W_RADL
      {{0, 0, 0, 1, 0x28, 0x01, 0}, 1},     // IDR_N_LP
      {{0, 0, 0, 1, 0x02, 0x01, 0}, 0},     // TRAIL_R
      {{0, 0, 0, 1, 0x2A, 0x01, 0}, 1},     // CRA
      {{0, 0, 0, 1, 0x20, 0x01, 0}, 1},     // BLA_W_LP
      {{0, 0, 0, 1, 0x24, 0x01, 0}, 1},     // BLA_N_LP
      {{0, 0, 0, 1, 0x1E, 0x01, 0}, 0},     // 15, below the random-access types
      {{0, 0, 0, 1, 0x2C, 0x01, 0}, 0},     // 22, a reserved one
      {{0, 0, 0, 1, 0x4E, 0x01, 0}, 0},     // SEI
      {{0, 0, 0, 1, 0x40, 0x01}, 0},        // too short
      {{0, 0, 1, 0x40, 0x01, 0, 0, 0}, 0},  // 3-byte start code
  };
  for (const KeyRow& row : rows) {
    EXPECT_EQ(row.key, IsH265KeyFrame(row.frame.data(), static_cast<int32_t>(row.frame.size())))
        << testing::PrintToString(row.frame);
  }
  EXPECT_EQ(0, IsH265KeyFrame(nullptr, 100));
}

}  // namespace
