// File and folder functions of the engine. Paths are UTF-8 text in the
// engine's own form ('\' separators, optional drive letter) and are mapped to
// local paths here.
#pragma once
#include <cstdint>
#include <memory>

#include "p2p/transport/mv_string.h"

// Reads up to *size bytes at offset; 1 when all were read or the end of the
// file came first (*size gets the count read), 0 on any failure.
uint32_t mvFileRead(const char* path, uint8_t* buf, uint32_t* size, uint32_t offset);

// 0 when nothing exists at path or it is a folder. Otherwise size (when given)
// gets the low 32 bits of the file size and text (when given) the last-write
// local time "YYYY-MM-DD,hh:mm:ss"; 0 when that text does not fit.
uint32_t mvFileInfo(const char* path, uint32_t* size, char* text, uint32_t textSize);

// Creates the folder; one that exists already is success.
uint32_t mvDirCreate(const char* path);

// What mvDirOpen hands out: the engine uses the pair only to test that a folder
// exists; nothing enumerates it.
struct MV_DIR {
  int handle = -1;
  CMVStr pattern;
};

struct MVDirCloser {
  void operator()(MV_DIR* dir) const;
};
using MVDirPtr = std::unique_ptr<MV_DIR, MVDirCloser>;

// Null when nothing exists at path.
MVDirPtr mvDirOpen(const char* path);
// Closes and frees the object (null is ignored).
void mvDirClose(MV_DIR* dir);

// Closes a descriptor that is not -1 and sets it to -1.
void mvCloseHandle(int* fd);
