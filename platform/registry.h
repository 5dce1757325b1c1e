// The registry store: key trees under HKEY_CLASSES_ROOT, HKEY_LOCAL_MACHINE and
// HKEY_CURRENT_USER with REG_SZ, REG_DWORD and raw values. The user's store is one text
// file ($BRISCA_REGISTRY, default $XDG_CONFIG_HOME/brisca/registry, else
// ~/.config/brisca/registry in the home folder, which is never created), read whole by
// every call and rewritten whole (temp file + rename) under a file lock by every change.
// A read that finds nothing there is answered from the system-wide store
// ($BRISCA_SYSTEM_REGISTRY, default /etc/brisca/registry). A store file, or a folder above
// it, that another user could have written is refused (see platform/path_safety.h).
// BRISCA_REGISTRY=":memory:" or RegUseMemoryStore() keeps the store in this process only.
// Key names compare case-insensitively.
#pragma once
#include <string>

#include "platform/wintypes.h"

struct HKEY__;
using HKEY = HKEY__*;
using REGSAM = DWORD;
using LSTATUS = LONG;

#define BRISCA_PREDEFINED_KEY(x) reinterpret_cast<HKEY>(static_cast<uintptr_t>(x))
#define HKEY_CLASSES_ROOT BRISCA_PREDEFINED_KEY(0x80000000u)
#define HKEY_CURRENT_USER BRISCA_PREDEFINED_KEY(0x80000001u)
#define HKEY_LOCAL_MACHINE BRISCA_PREDEFINED_KEY(0x80000002u)

constexpr LSTATUS ERROR_SUCCESS = 0;
constexpr LSTATUS ERROR_FILE_NOT_FOUND = 2;
constexpr LSTATUS ERROR_ACCESS_DENIED = 5;
constexpr LSTATUS ERROR_INVALID_HANDLE = 6;
constexpr LSTATUS ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr LSTATUS ERROR_INVALID_PARAMETER = 87;
constexpr LSTATUS ERROR_MORE_DATA = 234;
constexpr LSTATUS ERROR_BADDB = 1009;
constexpr LSTATUS ERROR_CANTWRITE = 1013;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;

constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// Paths use '\' between key names. A null or empty subkey opens the key itself.
LSTATUS RegOpenKeyEx(HKEY hKey, const char16_t* lpSubKey, DWORD ulOptions, REGSAM samDesired, HKEY* phkResult);
LSTATUS RegCreateKeyEx(HKEY hKey, const char16_t* lpSubKey, HKEY* phkResult);
LSTATUS RegCloseKey(HKEY hKey);
// Value name null or empty is the key's default value. REG_SZ data are UTF-16 with the terminating NUL.
LSTATUS RegSetValueEx(HKEY hKey, const char16_t* lpValueName, DWORD dwType, const BYTE* lpData, DWORD cbData);
// Answers ERROR_MORE_DATA (with *lpcbData set to the size needed) when the buffer is too small.
LSTATUS RegQueryValueEx(HKEY hKey, const char16_t* lpValueName, DWORD* lpType, BYTE* lpData, DWORD* lpcbData);
LSTATUS RegDeleteValue(HKEY hKey, const char16_t* lpValueName);
// Removes a key with everything below it; ERROR_FILE_NOT_FOUND when it is not there.
LSTATUS RegDeleteTree(HKEY hKey, const char16_t* lpSubKey);
// Number of subkeys and values of an open key.
LSTATUS RegQueryInfoKey(HKEY hKey, DWORD* lpcSubKeys, DWORD* lpcValues);

namespace brisca {

// Switches this process to a private, empty in-memory store (tests).
void RegUseMemoryStore();
// The user's store file, ":memory:", or empty when there is no home folder.
std::string RegStorePath();

// Convenience for UTF-8 callers.
LSTATUS RegSetString(HKEY root, const std::string& path, const std::string& name, const std::string& value);
LSTATUS RegGetString(HKEY root, const std::string& path, const std::string& name, std::string& value);
LSTATUS RegSetDword(HKEY root, const std::string& path, const std::string& name, DWORD value);
bool RegKeyExists(HKEY root, const std::string& path);
// The whole store as text lines "[ROOT\path]" and "name=type:value", sorted (tests and tools).
std::string RegDump();

}  // namespace brisca
