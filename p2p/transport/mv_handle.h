// Engine handles: slot index in the high 16 bits, the slot's check word in the
// low 16. Check words come from mvRandCookie, so they lie in 1..32767 and a
// handle is never 0; a slot's word is renewed whenever the slot is freed, so a
// stale handle of a reused slot no longer matches.
#pragma once
#include <cstdint>

constexpr uint32_t mvHandleMake(uint32_t index, uint16_t check) { return (index << 16) | check; }
constexpr uint32_t mvHandleIndex(uint32_t handle) { return handle >> 16; }
constexpr uint16_t mvHandleCheck(uint32_t handle) { return static_cast<uint16_t>(handle & 0xFFFFu); }

// A value of the thread's runtime generator (0..32767) that is neither 0 nor
// previous. Used for every check word.
uint16_t mvRandCookie(uint16_t previous);

// Replaces a slot's check word with a new one.
inline void mvCheckWordRenew(uint16_t* word) { *word = mvRandCookie(*word); }

// An unpredictable non-zero 32-bit value from the system generator: session
// cookies and login challenges.
uint32_t mvRandU32();
