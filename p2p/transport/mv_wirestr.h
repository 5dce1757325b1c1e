// Strings inside the engine's packets: a big-endian u32 length n that counts
// the terminating NUL, the n bytes, then zero bytes up to a multiple of 4.
#pragma once
#include <cstdint>

// Writes the item for text into out; its size, or 0 when it needs more than room.
uint32_t mvWireStrPack(uint8_t* out, uint32_t room, const char* text);

// The text of the item at in, a pointer into in; null when the item does not
// lie whole within avail bytes, its length is 0, or none of its n bytes is a
// NUL. consumed (when given) receives the item's size.
const char* mvWireStrUnpack(const uint8_t* in, uint32_t avail, uint32_t* consumed);
