// One-shot SHA-256 and Base64 encoding.
#pragma once
#include <cstdint>

// The 32-byte SHA-256 of in; 0 when outSize < 32.
uint32_t mvDigestSHA256(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t outSize);

// Base64 text (standard alphabet, '=' padding, NUL-terminated) of exactly 32
// bytes; 0 when outSize < 64.
uint32_t mvBase64Encode32(const uint8_t* in32, uint8_t* out, uint32_t outSize);

// Base64 text of len bytes, NUL-terminated; 0 when it does not fit.
uint32_t mvBase64Encode(const uint8_t* in, uint32_t len, uint8_t* out, uint32_t outSize);
