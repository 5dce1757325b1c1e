// The engine's optional settings file "mvSetting.cfg": an OML document read as
// bytes. A missing file is an empty document; a file above MV_SETTING_MAX
// bytes is not read.
#pragma once
#include <cstdint>

#include "p2p/transport/mv_string.h"
#include "p2p/transport/oml_parser.h"

constexpr uint32_t MV_SETTING_MAX = 1024 * 1024;

class CMVSetting {
 public:
  CMVSetting() = default;
  virtual ~CMVSetting() { Free(); }
  CMVSetting(const CMVSetting&) = delete;
  CMVSetting& operator=(const CMVSetting&) = delete;

  // 1 when the file was read (or does not exist); 0 when it cannot be read.
  uint32_t Load(const char* path);
  // Unescaped content at an OML path (e.g. "SANDBOX.Home"); null when absent
  // or nothing is loaded. Valid until the next GetValue or Free.
  const char* GetValue(const char* path);
  void Free();

  const char* Path() const { return m_path.Str(); }

 private:
  CMVStr m_path;
  MVOMLParserPtr m_parser;
  MVStringPtr m_text;
};
