#include "control/streams/VendorLinkReader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "control/streams/VendorProtocol.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kBufferSize = 1048576;

void PutU32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Packets written from the wire format by hand.
Bytes Packet(const Bytes& body) {
  Bytes out = {0x58, 0x91, 0x58, 0x51};
  PutU32(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes Message(const std::string& text) { return Packet(Bytes(text.begin(), text.end())); }

Bytes FrameBody(uint8_t kind, uint32_t timestamp, const Bytes& data, uint32_t announced, size_t extra = 0) {
  Bytes body = {0x4d, 0x3c, 0x2b, 0x1a, 0xEE, kind, 0xEE, 0xEE};
  PutU32(body, announced);
  PutU32(body, timestamp);
  body.insert(body.end(), data.begin(), data.end());
  body.insert(body.end(), extra, 0x55);
  return body;
}

Bytes Frame(uint8_t kind, uint32_t timestamp, const Bytes& data) {
  return Packet(FrameBody(kind, timestamp, data, static_cast<uint32_t>(data.size())));
}

Bytes Header(int32_t length) {
  Bytes out = {0x58, 0x91, 0x58, 0x51};
  PutU32(out, static_cast<uint32_t>(length));
  return out;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What a reader yields, flattened to text for comparison.
struct Collector {
  std::vector<std::string> items;
  size_t skipped = 0;

  void Drain(CVendorLinkReader& reader) {
    VnlLinkItem item;
    while (reader.Next(item)) {
      switch (item.kind) {
        case VnlLinkItemKind::kMessage:
          items.push_back("msg:" + std::string(item.text));
          break;
        case VnlLinkItemKind::kMediaFrame:
          items.push_back("frame:" + std::to_string(item.frameKind) + ":" + std::to_string(item.timestamp) + ":" +
                          std::string(reinterpret_cast<const char*>(item.data), item.dataLength));
          break;
        case VnlLinkItemKind::kBadFrame:
          items.push_back("bad:" + std::to_string(item.bodyLength) + ":" + std::to_string(item.dataLength));
          break;
        case VnlLinkItemKind::kSkipped:
          skipped += item.skipped;
          break;
        case VnlLinkItemKind::kProtocolError:
          items.push_back("error:" + std::to_string(item.bodyLength));
          break;
      }
    }
  }
};

Collector FeedInChunks(const Bytes& stream, const std::vector<size_t>& cuts, size_t bufferSize = kBufferSize) {
  CVendorLinkReader reader(bufferSize);
  Collector out;
  size_t at = 0;
  for (size_t cut : cuts) {
    while (at < cut) {
      std::span<uint8_t> room = reader.ReceiveSpace();
      if (room.empty()) return out;
      const size_t n = std::min(room.size(), cut - at);
      std::memcpy(room.data(), stream.data() + at, n);
      reader.Commit(n);
      at += n;
      out.Drain(reader);
    }
  }
  return out;
}

Collector FeedWhole(const Bytes& stream) { return FeedInChunks(stream, {stream.size()}); }

Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }

const Bytes kStream = Join({Message("<a/>"), Frame(1, 1000, Text("KEY")), Frame(2, 1040, Text("au")),
                            Frame(0, 1080, Text("P")), Message("<b/>")});
const std::vector<std::string> kExpected = {"msg:<a/>", "frame:1:1000:KEY", "frame:2:1040:au", "frame:0:1080:P",
                                            "msg:<b/>"};

TEST(VendorLinkReader, WholeByteByByteAndRandomSplitsGiveTheSameItems) {
  EXPECT_EQ(FeedWhole(kStream).items, kExpected);

  std::vector<size_t> everyByte;
  for (size_t i = 1; i <= kStream.size(); ++i) everyByte.push_back(i);
  EXPECT_EQ(FeedInChunks(kStream, everyByte).items, kExpected);

  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<size_t> cuts;
    for (size_t at = 0; at < kStream.size();) {
      at = std::min(kStream.size(), at + 1 + random() % 40);
      cuts.push_back(at);
    }
    Collector got = FeedInChunks(kStream, cuts);
    ASSERT_EQ(got.items, kExpected) << "round " << round;
    EXPECT_EQ(got.skipped, 0u);
  }
}

TEST(VendorLinkReader, GarbageBeforeAMagicIsSkipped) {
  Bytes garbage(1000);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 7 + 1);
  // Almost-magics must not be taken for one.
  const Bytes stream = Join({garbage, {0x58, 0x91, 0x58}, Message("<m/>")});
  Collector whole = FeedWhole(stream);
  EXPECT_EQ(whole.items, std::vector<std::string>{"msg:<m/>"});
  EXPECT_EQ(whole.skipped, 1003u);

  std::vector<size_t> everyByte;
  for (size_t i = 1; i <= stream.size(); ++i) everyByte.push_back(i);
  Collector slow = FeedInChunks(stream, everyByte);
  EXPECT_EQ(slow.items, std::vector<std::string>{"msg:<m/>"});
  EXPECT_EQ(slow.skipped, 1003u);
}

TEST(VendorLinkReader, HostileLengths) {
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"L = -8", Join({Header(-8), Message("<n/>")}), {"error:-8"}},
      {"L = -1", Join({Header(-1), Message("<n/>")}), {"error:-1"}},
      {"L = 0x7FFFFFF8", Join({Header(0x7FFFFFF8), Message("<n/>")}), {"error:2147483640"}},
      {"L = 2000000", Join({Header(2000000), Message("<n/>")}), {"error:2000000"}},
      {"L = buffer - 7", Join({Header(static_cast<int32_t>(kBufferSize) - 7)}), {"error:1048569"}},
      {"L = 0", Join({Header(0), Message("<n/>")}), {"msg:", "msg:<n/>"}},
      {"frame data beyond the body",
       Join({Packet(FrameBody(1, 5, Text("abc"), 4)), Message("<n/>")}), {"bad:19:4", "msg:<n/>"}},
      {"frame data below the body", Join({Packet(FrameBody(1, 5, Text("abc"), 2, 3)), Message("<n/>")}),
       {"frame:1:5:ab", "msg:<n/>"}},
      {"frame data length huge", Join({Packet(FrameBody(0, 5, Text("abc"), 0xFFFFFFF0u)), Message("<n/>")}),
       {"bad:19:4294967280", "msg:<n/>"}},
      {"frame body shorter than its header", Join({Packet({0x4d, 0x3c, 0x2b, 0x1a, 0, 1, 0, 0}), Message("<n/>")}),
       {"bad:8:0", "msg:<n/>"}},
      {"empty frame", Join({Frame(1, 9, {}), Message("<n/>")}), {"frame:1:9:", "msg:<n/>"}},
      // A body must begin as XML text or as a media frame; that is checked on its first bytes.
      {"cut magic", Join({Packet({0x4d, 0x3c}), Message("<n/>")}), {"error:2"}},
      {"text that is no XML", Join({Header(500000), Text("GARBAGE"), Message("<n/>")}), {"error:500000"}},
      {"magic gone wrong", Join({Header(500000), Bytes{0x4d, 0x3c, 0x2b, 0x1b}, Message("<n/>")}), {"error:500000"}},
      {"blanks only", Join({Packet(Text(" \r\n")), Message("<n/>")}), {"error:3"}},
      {"blanks before XML", Join({Packet(Text("\r\n <m/>")), Message("<n/>")}), {"msg:\r\n <m/>", "msg:<n/>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FeedWhole(c.stream).items, c.expected);
    std::vector<size_t> everyByte;
    for (size_t i = 1; i <= c.stream.size(); ++i) everyByte.push_back(i);
    EXPECT_EQ(FeedInChunks(c.stream, everyByte).items, c.expected);
  }
}

TEST(VendorLinkReader, LargestBodyFitsAndProtocolErrorStopsUntilReset) {
  const size_t small = 4096;
  const Bytes largest = Message("<" + std::string(small - 9, 'x'));
  Collector got = FeedInChunks(Join({largest, Message("<n/>")}), {1000, 4096, 4108}, small);
  ASSERT_EQ(got.items.size(), 2u);
  EXPECT_EQ(got.items[0].size(), 4 + small - 8);

  CVendorLinkReader reader(small);
  const Bytes bad = Join({Header(static_cast<int32_t>(small) - 7), Message("<n/>")});
  EXPECT_EQ(reader.Feed(bad.data(), bad.size()), bad.size());
  VnlLinkItem item;
  ASSERT_TRUE(reader.Next(item));
  EXPECT_EQ(item.kind, VnlLinkItemKind::kProtocolError);
  EXPECT_TRUE(reader.Failed());
  EXPECT_FALSE(reader.Next(item));
  EXPECT_EQ(reader.Feed(bad.data(), bad.size()), 0u);

  reader.Reset();
  const Bytes good = Message("<ok/>");
  reader.Feed(good.data(), good.size());
  ASSERT_TRUE(reader.Next(item));
  EXPECT_EQ(item.text, "<ok/>");
}

TEST(VendorLinkReader, FeedTakesOnlyWhatFitsAndItemsStayValidUntilTheNextCall) {
  CVendorLinkReader reader(64);
  const std::string a = "<" + std::string(39, 'a'), b = "<" + std::string(39, 'b');
  const Bytes stream = Join({Message(a), Message(b)});
  size_t taken = reader.Feed(stream.data(), stream.size());
  EXPECT_EQ(taken, 64u);
  VnlLinkItem item;
  ASSERT_TRUE(reader.Next(item));
  EXPECT_EQ(item.text, a);
  EXPECT_EQ(reader.Pending(), 64u - 48u);
  EXPECT_FALSE(reader.Next(item));
  taken += reader.Feed(stream.data() + taken, stream.size() - taken);
  EXPECT_EQ(taken, stream.size());
  ASSERT_TRUE(reader.Next(item));
  EXPECT_EQ(item.text, b);
}

}  // namespace
