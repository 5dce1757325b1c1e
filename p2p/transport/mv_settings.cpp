/*
 * Reads the settings file into a string that an OML parser then searches for each GetValue. Load
 * frees the old document first and hands over the path, parser and text only after every step has
 * succeeded, so a failed Load leaves nothing loaded and GetValue returns null.
 */
#include "p2p/transport/mv_settings.h"

#include <new>
#include <vector>

#include "p2p/transport/mv_file.h"

uint32_t CMVSetting::Load(const char* path) {
  Free();
  if (path == nullptr) return 0;
  MVOMLParserPtr parser(mvCreateOMLParser());
  if (!parser) return 0;
  MVStringPtr text;
  uint32_t size = 0;
  if (mvFileInfo(path, &size, nullptr, 0)) {
    if (size > MV_SETTING_MAX) return 0;
    std::vector<char> buf;
    try {
      buf.resize(size + 2);
    } catch (const std::bad_alloc&) {
      return 0;
    }
    uint32_t got = size;
    if (!mvFileRead(path, reinterpret_cast<uint8_t*>(buf.data()), &got, 0)) return 0;
    // The size is only the low 32 bits, and the file may grow: one more byte
    // must not be there.
    uint8_t extra = 0;
    uint32_t one = 1;
    // For a size of 10, the first read asks for 10 bytes and this one for a byte at offset 10; if
    // one arrives, the file is longer than reported and is refused.
    if (!mvFileRead(path, &extra, &one, got) || one != 0) return 0;
    buf[got] = 0;
    text.reset(mvCreateString(buf.data()));
  } else {
    text.reset(mvCreateString(""));
  }
  if (!text) return 0;
  m_path.Assign(path);
  m_parser = std::move(parser);
  m_text = std::move(text);
  return 1;
}

const char* CMVSetting::GetValue(const char* path) {
  if (!m_parser || !m_text || path == nullptr) return nullptr;
  return m_parser->GetContent(m_text.get(), path);
}

void CMVSetting::Free() {
  m_text.reset();
  m_parser.reset();
  m_path.Clear();
}
