// CRegistry: reads string values from one registry key.
#pragma once
#include <string>

#include "platform/registry.h"

class CRegistry {
 public:
  explicit CRegistry(HKEY root);
  virtual ~CRegistry();
  CRegistry(const CRegistry&) = delete;
  CRegistry& operator=(const CRegistry&) = delete;

  // Opens path below the root key for reading; 1 when opened, else 0.
  int Open(HKEY root, const std::u16string& path);
  // Reads a REG_SZ value of at most 200 bytes into text; 1 on success (text replaced), else 0.
  int QueryString(const std::u16string& name, std::u16string& text);
  void Close();

  int32_t LastError() const { return m_lLastError; }
  uint32_t ValueType() const { return m_dwType; }
  uint32_t ValueSize() const { return m_dwSize; }

  static constexpr uint32_t kQueryBufferBytes = 200;

 private:
  int32_t m_lLastError = ERROR_SUCCESS;
  uint32_t m_dwType = 0;
  uint32_t m_dwSize = 0;
  HKEY m_hKey;
  bool m_bOpened = false;
  std::u16string m_strPath;
};
