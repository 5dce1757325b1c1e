/*
 * Reads string values from one key at a time: QueryString works only after a successful Open, and
 * m_bOpened tells whether there is an opened handle to read from or close.
 */
#include "control/util/Registry.h"

#include <cstring>

CRegistry::CRegistry(HKEY root) : m_hKey(root) {}

CRegistry::~CRegistry() { Close(); }

int CRegistry::Open(HKEY root, const std::u16string& path) {
  Close();
  m_strPath = path;
  HKEY opened = nullptr;
  m_lLastError = RegOpenKeyEx(root, path.c_str(), 0, KEY_READ, &opened);
  if (m_lLastError != ERROR_SUCCESS) return 0;
  m_hKey = opened;
  m_bOpened = true;
  return 1;
}

int CRegistry::QueryString(const std::u16string& name, std::u16string& text) {
  if (!m_bOpened) return 0;
  BYTE buf[kQueryBufferBytes];
  DWORD type = 0;
  DWORD size = sizeof buf;
  m_lLastError = RegQueryValueEx(m_hKey, name.c_str(), &type, buf, &size);
  m_dwType = type;
  m_dwSize = size;
  // On failure text stays as it was. A value of another type leaves the error at ERROR_SUCCESS, so
  // ValueType tells that case.
  if (m_lLastError != ERROR_SUCCESS || type != REG_SZ) return 0;
  // The stored text need not be terminated: take at most size bytes, up to the first NUL.
  std::u16string value(size / sizeof(char16_t), u'\0');
  std::memcpy(value.data(), buf, value.size() * sizeof(char16_t));
  if (const size_t nul = value.find(u'\0'); nul != std::u16string::npos) value.resize(nul);
  text = value;
  return 1;
}

void CRegistry::Close() {
  // Before the first successful Open m_hKey is the root given to the constructor, which was not
  // opened here and must not be closed.
  if (m_bOpened) RegCloseKey(m_hKey);
  m_bOpened = false;
}
