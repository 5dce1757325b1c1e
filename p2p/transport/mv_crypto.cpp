/*
 * Wraps Mbed TLS hashing and Base64, turning its zero-for-success codes into 1 and 0.
 */
#include "p2p/transport/mv_crypto.h"

#include <mbedtls/base64.h>
#include <mbedtls/sha256.h>

uint32_t mvDigestSHA256(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t outSize) {
  if (out == nullptr || outSize < 32 || (in == nullptr && len != 0)) return 0;
  static const unsigned char kEmpty = 0;
  // The final 0 selects SHA-256 rather than SHA-224.
  return mbedtls_sha256_ret(in != nullptr ? in : &kEmpty, len, out, 0) == 0 ? 1 : 0;
}

uint32_t mvBase64Encode32(const uint8_t* in32, uint8_t* out, uint32_t outSize) {
  // 32 bytes encode to 44 characters plus a terminator, so this demands more room than the 45
  // bytes used.
  if (outSize < 64) return 0;
  return mvBase64Encode(in32, 32, out, outSize);
}

uint32_t mvBase64Encode(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t outSize) {
  if (out == nullptr || (in == nullptr && len != 0)) return 0;
  if (len == 0) {
    if (outSize < 1) return 0;
    out[0] = 0;
    return 1;
  }
  size_t written = 0;
  return mbedtls_base64_encode(out, outSize, &written, in, len) == 0 ? 1 : 0;
}
