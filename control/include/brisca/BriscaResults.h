// What the methods of IBriscaCtrl give the host: the result codes in their last parameter,
// and the extra block that comes with every frame a read method copies out.
#pragma once
#include <cstddef>
#include <cstdint>

// Extra block of ReadOneVideoFrame / ReadOneAudioFrame, little-endian. The control writes
// nFlag and dTimestamp; it leaves nKept as the host left it.
struct BRISCA_FRAME_EXTRA {
  uint32_t nFlag;     // BRISCA_FRAME_FLAG_KEY for a key frame or an audio frame, else 0
  uint8_t nKept[4];
  double dTimestamp;  // milliseconds
};
static_assert(sizeof(BRISCA_FRAME_EXTRA) == 16);
static_assert(offsetof(BRISCA_FRAME_EXTRA, nFlag) == 0);
static_assert(offsetof(BRISCA_FRAME_EXTRA, nKept) == 4);
static_assert(offsetof(BRISCA_FRAME_EXTRA, dTimestamp) == 8);

enum : uint32_t { BRISCA_FRAME_FLAG_KEY = 1 };

// Buffer sizes the read methods take at least.
enum : int32_t {
  BRISCA_MIN_FRAME_BUFFER = 1024,
  BRISCA_FRAME_EXTRA_SIZE = static_cast<int32_t>(sizeof(BRISCA_FRAME_EXTRA)),
};

// Frames each ring holds for one reader; a reader that falls further behind loses its oldest.
enum : int32_t { BRISCA_RING_SLOTS = 40, BRISCA_READER_MAX_QUEUED = BRISCA_RING_SLOTS - 1, BRISCA_READERS_PER_STREAM = 4 };

// Add, AddEx, AddEx2, AddRemote: a stream id (above 0) or one of these.
enum : int32_t {
  BRISCA_ADD_DUPLICATE = -1,
  BRISCA_ADD_NO_MEMORY_ENTRY = -2,
  BRISCA_ADD_NO_MEMORY_CLIENT = -3,
  BRISCA_ADD_NO_RING = -4,             // Add, AddRemote: a ring; AddEx, AddEx2: the video ring
  BRISCA_ADD_NO_THREAD = -5,           // Add, AddRemote
  BRISCA_ADDEX_NO_AUDIO_RING = -5,     // AddEx, AddEx2
  BRISCA_ADDEX_NO_THREAD = -6,         // AddEx, AddEx2
  BRISCA_ADDEX_EMPTY_URL = -10,        // AddEx, AddEx2: the URL is empty after resolution
};

// Delete.
enum : int32_t { BRISCA_DELETE_NOT_FOUND = -1 };

// RegisterReader, UnregisterReader: 0 or one of these.
enum : int32_t {
  BRISCA_READER_REFUSED = -1,      // register: id 0 or four readers already; unregister: id not registered
  BRISCA_READER_NO_RING = -2,
  BRISCA_READER_NO_STREAM = -3,
};

// ReadOneVideoFrame, ReadOneAudioFrame: 0 (a frame: *pBufSize its bytes, *pExtraBufSize 16) or
// one of these.
enum : int32_t {
  BRISCA_READ_BUFFER_BELOW_MIN = -1,  // *pBufSize below BRISCA_MIN_FRAME_BUFFER; nothing touched
  BRISCA_READ_EXTRA_BELOW_MIN = -2,   // *pExtraBufSize below BRISCA_FRAME_EXTRA_SIZE; nothing touched
  BRISCA_READ_NO_STREAM = -4,
  BRISCA_READ_NO_FRAME = -5,          // no frame for this reader now (or the reader is not registered);
                                      // *pBufSize = 0
  BRISCA_READ_FRAME_TOO_BIG = -6,     // *pBufSize = the frame's size; the frame stays queued
};

// WritePTZString, SetAudioOn: 0 (the request is queued), or BRISCA_NOT_P2P_STREAM when the id
// names no P2P stream; WritePTZString also gives -1 for a text too long for the device.
enum : int32_t { BRISCA_NOT_P2P_STREAM = -1 };

// SetAudioOn on a P2P stream.
enum : int32_t {
  BRISCA_TALK_ALREADY_REQUESTED = -8999986,  // on: a start is already requested or talk-back runs
  BRISCA_TALK_NOT_LOGGED_IN = -8999996,      // on: connected, the device login is not done
  BRISCA_TALK_NOT_CONNECTED = -8999997,      // on: no P2P session
  BRISCA_TALK_NOT_REQUESTED = -8999998,      // off: no talk-back was requested
};
