/*
 * Checks SHA-256 and Base64 against known results and probes the smallest output buffers they
 * accept. Sizes one below the limit must make the call return 0.
 */
#include "p2p/transport/mv_crypto.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string Hex(const uint8_t* p, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    out += b;
  }
  return out;
}

TEST(MvCryptoTest, Sha256) {
  uint8_t out[32];
  const auto* abc = reinterpret_cast<const uint8_t*>("abc");
  ASSERT_EQ(mvDigestSHA256(abc, 3, out, sizeof out), 1u);
  EXPECT_EQ(Hex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Null input is accepted when the length is 0 and gives the digest of the empty message.
  ASSERT_EQ(mvDigestSHA256(nullptr, 0, out, sizeof out), 1u);
  EXPECT_EQ(Hex(out, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(mvDigestSHA256(abc, 3, out, 31), 0u);
}

TEST(MvCryptoTest, Base64) {
  uint8_t in[32];
  for (int i = 0; i < 32; ++i) in[i] = static_cast<uint8_t>(i);
  uint8_t out[64];
  ASSERT_EQ(mvBase64Encode32(in, out, sizeof out), 1u);
  EXPECT_STREQ(reinterpret_cast<char*>(out), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  // The text needs only 44 characters and a NUL, yet 63 bytes are refused: this function asks for
  // a 64-byte buffer.
  EXPECT_EQ(mvBase64Encode32(in, out, 63), 0u);

  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"user:pass", "dXNlcjpwYXNz"}};
  for (const Case& c : cases) {
    const auto len = static_cast<uint32_t>(std::string(c.in).size());
    // The exact size includes the NUL: "fo" encodes to 4 characters, so 5 bytes pass and 4 fail.
    const auto need = static_cast<uint32_t>(std::string(c.out).size() + 1);
    uint8_t buf[32];
    ASSERT_EQ(mvBase64Encode(reinterpret_cast<const uint8_t*>(c.in), len, buf, need), 1u) << c.in;
    EXPECT_STREQ(reinterpret_cast<char*>(buf), c.out);
    EXPECT_EQ(mvBase64Encode(reinterpret_cast<const uint8_t*>(c.in), len, buf, need - 1), 0u) << c.in;
  }
}

}  // namespace
