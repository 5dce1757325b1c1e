#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/folders.h"
#include "platform/path_safety.h"
#include "platform/text.h"

namespace {

// memcpy that takes empty values, whose data pointer may be null.
void CopyBytes(void* to, const void* from, size_t n) {
  if (n != 0) std::memcpy(to, from, n);
}

struct Value {
  std::string name;  // as given
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// A node owns its children, so erasing one map entry frees the whole branch. The lower-case map
// keys give case-insensitive lookup and sorted output, while name keeps the spelling to show.
struct Key {
  std::string name;
  std::map<std::string, std::unique_ptr<Key>> subkeys;  // by lower-case name
  std::map<std::string, Value> values;                  // by lower-case name
};

// The order must follow the predefined handles: 0x80000002 minus 0x80000000 is index 2,
// HKEY_LOCAL_MACHINE.
constexpr const char* kRootNames[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE"};
constexpr size_t kRoots = 3;

struct Store {
  Key roots[kRoots];
};

// What an opened handle stands for. If the key is deleted meanwhile, the entry stays and later
// value calls answer ERROR_FILE_NOT_FOUND.
struct OpenKey {
  size_t root;
  std::vector<std::string> path;  // key names from the root
};

// Works byte by byte, so in the default C locale only ASCII letters fold. The unsigned char
// parameter is needed because tolower is undefined for negative values other than EOF.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Encodes bytes that have a meaning in the text format, and control bytes that could break a line,
// as % and two hex digits: a=b becomes a%3Db. % itself is encoded so that Unescape can undo it
// exactly.
std::string Escape(const std::string& s) {
  std::string out;
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (c < 0x20 || c == '%' || c == '"' || c == '=' || c == '[' || c == ']' || c == '\\' || c == 0x7F) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Unescape(const std::string& s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must be there: "%41" has its last digit at index 2 of size 3 and passes, "%4"
    // fails.
    if (i + 2 >= s.size()) return false;
    const int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return true;
}

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : path) {
    if (c == '\\') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

std::string ToUtf8(const char16_t* s) { return s ? brisca::Utf16ToUtf8(std::u16string_view(s)) : std::string(); }

// ---- text form ----

void DumpKey(const Key& k, const std::string& path, std::ostringstream& out) {
  out << '[' << path << "]\n";
  for (const auto& [lname, v] : k.values) {
    if (v.name.empty())
      out << '@';
    else
      out << '"' << Escape(v.name) << '"';
    out << '=';
    if (v.type == REG_SZ || v.type == REG_EXPAND_SZ) {
      std::u16string w(v.data.size() / 2, u'\0');
      CopyBytes(w.data(), v.data.data(), w.size() * 2);
      while (!w.empty() && w.back() == 0) w.pop_back();
      out << (v.type == REG_SZ ? "sz:" : "expand_sz:") << Escape(brisca::Utf16ToUtf8(w));
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
      DWORD d;
      std::memcpy(&d, v.data.data(), 4);
      char buf[16];
      std::snprintf(buf, sizeof buf, "%08x", d);
      out << "dword:" << buf;
    } else {
      out << "hex(" << v.type << "):";
      char buf[4];
      for (BYTE b : v.data) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out << buf;
      }
    }
    out << '\n';
  }
  for (const auto& [lname, sub] : k.subkeys) DumpKey(*sub, path + "\\" + Escape(sub->name), out);
}

std::string Dump(const Store& s) {
  std::ostringstream out;
  for (size_t r = 0; r < kRoots; ++r)
    for (const auto& [lname, sub] : s.roots[r].subkeys) DumpKey(*sub, std::string(kRootNames[r]) + "\\" + Escape(sub->name), out);
  return out.str();
}

// Follows path down from the root. With create, missing keys are added in the spelling given,
// while existing ones keep theirs; without it the first missing name gives nullptr. An empty path
// returns the root. The pointer is valid only as long as s and that key exist.
Key* Walk(Store& s, size_t root, const std::vector<std::string>& path, bool create) {
  Key* k = &s.roots[root];
  for (const auto& name : path) {
    auto it = k->subkeys.find(Lower(name));
    if (it == k->subkeys.end()) {
      if (!create) return nullptr;
      auto nk = std::make_unique<Key>();
      nk->name = name;
      it = k->subkeys.emplace(Lower(name), std::move(nk)).first;
    }
    k = it->second.get();
  }
  return k;
}

// Rebuilds the tree from Dump's text. A [path] line selects the current key, creating it and its
// parents, and the value lines after it go there. The first malformed line gives false with s
// partly filled, so the caller has to discard s.
bool Parse(const std::string& text, Store& s) {
  std::istringstream in(text);
  std::string line;
  Key* cur = nullptr;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // A line that starts with [ and ends with ] has at least two characters, so size() - 2 can't
      // wrap.
      if (line.back() != ']') return false;
      std::vector<std::string> parts;
      // Splitting comes before unescaping, so an encoded backslash (%5C) stays part of its name.
      for (auto& p : SplitPath(line.substr(1, line.size() - 2))) {
        std::string u;
        if (!Unescape(p, u)) return false;
        parts.push_back(u);
      }
      if (parts.empty()) return false;
      size_t root = kRoots;
      for (size_t r = 0; r < kRoots; ++r)
        if (parts[0] == kRootNames[r]) root = r;
      if (root == kRoots) return false;
      parts.erase(parts.begin());
      cur = Walk(s, root, parts, true);
      continue;
    }
    if (!cur) return false;
    Value v;
    size_t eq;
    if (line[0] == '@') {
      // eq is where the = must stand: index 1 after @, or just past the closing quote, which is 4
      // for "ab".
      eq = 1;
    } else if (line[0] == '"') {
      const size_t close = line.find('"', 1);
      if (close == std::string::npos || !Unescape(line.substr(1, close - 1), v.name)) return false;
      eq = close + 1;
    } else {
      return false;
    }
    if (eq >= line.size() || line[eq] != '=') return false;
    const std::string rest = line.substr(eq + 1);
    // Only the first colon separates: sz:a:b has kind sz and data a:b.
    const size_t colon = rest.find(':');
    if (colon == std::string::npos) return false;
    const std::string kind = rest.substr(0, colon), data = rest.substr(colon + 1);
    if (kind == "sz" || kind == "expand_sz") {
      std::string u;
      if (!Unescape(data, u)) return false;
      std::u16string w = brisca::Utf8ToUtf16(u);
      w.push_back(0);
      v.type = kind == "sz" ? REG_SZ : REG_EXPAND_SZ;
      v.data.resize(w.size() * 2);
      std::memcpy(v.data.data(), w.data(), v.data.size());
    } else if (kind == "dword") {
      char* end = nullptr;
      const unsigned long d = std::strtoul(data.c_str(), &end, 16);
      if (data.empty() || *end) return false;
      const DWORD dw = static_cast<DWORD>(d);
      v.type = REG_DWORD;
      v.data.resize(4);
      std::memcpy(v.data.data(), &dw, 4);
    } else if (kind.rfind("hex(", 0) == 0 && kind.back() == ')') {
      v.type = static_cast<DWORD>(std::strtoul(kind.c_str() + 4, nullptr, 10));
      if (data.size() % 2) return false;
      for (size_t i = 0; i < data.size(); i += 2) {
        const int hi = HexDigit(data[i]), lo = HexDigit(data[i + 1]);
        if (hi < 0 || lo < 0) return false;
        v.data.push_back(static_cast<BYTE>(hi << 4 | lo));
      }
    } else {
      return false;
    }
    // Lower reads v.name before the assignment moves v. A repeated name replaces the earlier
    // value.
    cur->values[Lower(v.name)] = std::move(v);
  }
  return true;
}

// ---- the store and its handles ----

struct Registry {
  std::mutex mu;
  bool memoryForced = false;
  Store mem;
  std::map<uintptr_t, OpenKey> handles;
  // Counts up without reusing closed handles, and starts far below 0x80000000, where the
  // predefined roots begin.
  uintptr_t nextHandle = 0x1000;
};

Registry& Reg() {
  static Registry r;
  return r;
}

// The user's store: its file (empty when there is no home folder) and, when the path
// comes from the home folder, that folder, which is never created.
struct StoreLocation {
  std::string path;
  std::string home;
};

// A path given relative to the working folder, made absolute; ":memory:" stays.
std::string Absolute(const std::string& path) {
  if (path.empty() || path[0] == '/' || path == ":memory:") return path;
  std::error_code ec;
  const auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.string();
}

StoreLocation UserStore(const Registry& r) {
  if (r.memoryForced) return {":memory:", {}};
  if (const char* p = std::getenv("BRISCA_REGISTRY"); p && *p) return {Absolute(p), {}};
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return {std::string(x) + "/brisca/registry", {}};
  if (const auto home = brisca::HomeFolder()) return {*home + "/.config/brisca/registry", *home};
  return {};
}

std::string SystemStorePath() {
  const char* p = std::getenv("BRISCA_SYSTEM_REGISTRY");
  return (p && *p) ? Absolute(p) : "/etc/brisca/registry";
}

bool IsFolder(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

LSTATUS CannotWrite(const std::string& path, const std::string& why) {
  brisca::ReportOnce("cannot write the registry store " + path + ": " + why);
  return ERROR_CANTWRITE;
}

// Loads the store file into s; a missing file is an empty store. A file that another
// user could have written is refused.
LSTATUS ReadStoreFile(const std::string& path, Store& s) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? ERROR_SUCCESS : ERROR_BADDB;
  if (!brisca::TrustPath(path)) return ERROR_ACCESS_DENIED;
  std::ifstream in(path, std::ios::binary);
  if (!in) return ERROR_BADDB;
  std::ostringstream ss;
  ss << in.rdbuf();
  return Parse(ss.str(), s) ? ERROR_SUCCESS : ERROR_BADDB;
}

// Makes the store's folder (never the home folder, never inside a folder another user
// could have planted) and checks it.
LSTATUS PrepareFolder(const StoreLocation& loc, const std::string& folder) {
  if (!loc.home.empty() && !IsFolder(loc.home)) return CannotWrite(loc.path, "the home folder " + loc.home + " does not exist");
  std::filesystem::path existing = std::filesystem::path(folder);
  while (!existing.empty() && existing != existing.root_path() && !IsFolder(existing.string()))
    existing = existing.parent_path();
  if (!existing.empty() && !brisca::TrustPath(existing.string(), true)) return ERROR_ACCESS_DENIED;
  if (!brisca::MakeFolders(folder)) return CannotWrite(loc.path, "cannot make " + folder + ": " + std::strerror(errno));
  return brisca::TrustPath(folder, true) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Runs fn on the user's store under its file lock and saves the store when fn succeeds.
LSTATUS WriteStore(const StoreLocation& loc, const std::function<LSTATUS(Store&)>& fn) {
  const std::string& path = loc.path;
  const std::string folder = std::filesystem::path(path).parent_path().string();
  if (folder.empty()) return CannotWrite(path, "not an absolute path");
  if (const LSTATUS rc = PrepareFolder(loc, folder); rc != ERROR_SUCCESS) return rc;

  const std::string lockPath = path + ".lock";
  const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) return CannotWrite(path, lockPath + ": " + std::strerror(errno));
  struct Unlock {
    int fd;
    ~Unlock() {
      ::flock(fd, LOCK_UN);
      ::close(fd);
    }
  } unlock{lockFd};
  if (::flock(lockFd, LOCK_EX) != 0) return ERROR_BADDB;

  Store s;
  if (const LSTATUS rc = ReadStoreFile(path, s); rc != ERROR_SUCCESS) return rc;
  const LSTATUS rc = fn(s);
  if (rc != ERROR_SUCCESS) return rc;

  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  const std::string text = "# brisca registry store\n" + Dump(s);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return CannotWrite(path, tmp + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const int writeErr = done == text.size() ? 0 : errno;
  ::close(fd);
  if (writeErr != 0 || std::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(writeErr ? writeErr : errno);
    ::unlink(tmp.c_str());
    return CannotWrite(path, why);
  }
  return ERROR_SUCCESS;
}

// Runs fn on the store. Writes go to the user's store. A read that finds nothing there
// (ERROR_FILE_NOT_FOUND) is answered from the system-wide store.
LSTATUS WithStore(bool write, const std::function<LSTATUS(Store&)>& fn) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> g(r.mu);
  const StoreLocation loc = UserStore(r);
  if (loc.path == ":memory:") return fn(r.mem);
  if (write) {
    if (loc.path.empty()) return CannotWrite("", "no home folder (HOME is unset and the password database has no entry)");
    return WriteStore(loc, fn);
  }
  if (!loc.path.empty()) {
    Store s;
    if (const LSTATUS rc = ReadStoreFile(loc.path, s); rc != ERROR_SUCCESS) return rc;
    if (const LSTATUS rc = fn(s); rc != ERROR_FILE_NOT_FOUND) return rc;
  }
  Store sys;
  if (const LSTATUS rc = ReadStoreFile(SystemStorePath(), sys); rc != ERROR_SUCCESS) return rc;
  return fn(sys);
}

// Resolves a handle (predefined root or opened key) to a root index and path.
bool Resolve(HKEY h, OpenKey& out) {
  const auto v = reinterpret_cast<uintptr_t>(h);
  if (v >= 0x80000000u && v < 0x80000000u + kRoots) {
    out = OpenKey{v - 0x80000000u, {}};
    return true;
  }
  Registry& r = Reg();
  std::lock_guard<std::mutex> g(r.mu);
  auto it = r.handles.find(v);
  if (it == r.handles.end()) return false;
  out = it->second;
  return true;
}

HKEY NewHandle(OpenKey k) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> g(r.mu);
  const uintptr_t id = r.nextHandle++;
  r.handles.emplace(id, std::move(k));
  return reinterpret_cast<HKEY>(id);
}

// Appends sub to the handle's path and checks or creates that key. create doubles as the write
// flag, so opening takes a shared lock and saves nothing. NewHandle has to wait until WithStore
// has released the mutex; on failure *out stays null.
LSTATUS OpenOrCreate(HKEY hKey, const char16_t* sub, HKEY* out, bool create) {
  if (!out) return ERROR_INVALID_PARAMETER;
  *out = nullptr;
  OpenKey base;
  if (!Resolve(hKey, base)) return ERROR_INVALID_HANDLE;
  for (auto& p : SplitPath(ToUtf8(sub))) base.path.push_back(p);
  const LSTATUS rc = WithStore(create, [&](Store& s) {
    return Walk(s, base.root, base.path, create) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
  if (rc == ERROR_SUCCESS) *out = NewHandle(std::move(base));
  return rc;
}

}  // namespace

// Options and access mask are ignored: the handle serves for reading and writing alike.
LSTATUS RegOpenKeyEx(HKEY hKey, const char16_t* lpSubKey, DWORD, REGSAM, HKEY* phkResult) {
  return OpenOrCreate(hKey, lpSubKey, phkResult, false);
}

LSTATUS RegCreateKeyEx(HKEY hKey, const char16_t* lpSubKey, HKEY* phkResult) {
  return OpenOrCreate(hKey, lpSubKey, phkResult, true);
}

LSTATUS RegCloseKey(HKEY hKey) {
  const auto v = reinterpret_cast<uintptr_t>(hKey);
  if (v >= 0x80000000u && v < 0x80000000u + kRoots) return ERROR_SUCCESS;
  Registry& r = Reg();
  std::lock_guard<std::mutex> g(r.mu);
  return r.handles.erase(v) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// Adds or replaces a value in a key that must still exist, since Walk doesn't create it here. Null
// data with cbData 0 stores an empty value.
LSTATUS RegSetValueEx(HKEY hKey, const char16_t* lpValueName, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  OpenKey k;
  if (!Resolve(hKey, k)) return ERROR_INVALID_HANDLE;
  if (cbData && !lpData) return ERROR_INVALID_PARAMETER;
  if (dwType == REG_DWORD && cbData != 4) return ERROR_INVALID_PARAMETER;
  Value v;
  v.name = ToUtf8(lpValueName);
  v.type = dwType;
  v.data.assign(lpData, lpData + cbData);
  return WithStore(true, [&](Store& s) {
    Key* key = Walk(s, k.root, k.path, false);
    if (!key) return ERROR_FILE_NOT_FOUND;
    key->values[Lower(v.name)] = v;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegQueryValueEx(HKEY hKey, const char16_t* lpValueName, DWORD* lpType, BYTE* lpData, DWORD* lpcbData) {
  OpenKey k;
  if (!Resolve(hKey, k)) return ERROR_INVALID_HANDLE;
  if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
  const std::string name = Lower(ToUtf8(lpValueName));
  return WithStore(false, [&](Store& s) {
    Key* key = Walk(s, k.root, k.path, false);
    if (!key) return ERROR_FILE_NOT_FOUND;
    auto it = key->values.find(name);
    if (it == key->values.end()) return ERROR_FILE_NOT_FOUND;
    const Value& v = it->second;
    if (lpType) *lpType = v.type;
    const DWORD need = static_cast<DWORD>(v.data.size());
    LSTATUS rc = ERROR_SUCCESS;
    if (lpData) {
      if (*lpcbData < need)
        rc = ERROR_MORE_DATA;
      else
        CopyBytes(lpData, v.data.data(), need);
    }
    if (lpcbData) *lpcbData = need;
    return rc;
  });
}

LSTATUS RegDeleteValue(HKEY hKey, const char16_t* lpValueName) {
  OpenKey k;
  if (!Resolve(hKey, k)) return ERROR_INVALID_HANDLE;
  const std::string name = Lower(ToUtf8(lpValueName));
  return WithStore(true, [&](Store& s) {
    Key* key = Walk(s, k.root, k.path, false);
    if (!key) return ERROR_FILE_NOT_FOUND;
    return key->values.erase(name) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

// Erases the last name of the path from its parent's subkeys, which frees everything below it.
// With an empty subkey the handle's own key goes.
LSTATUS RegDeleteTree(HKEY hKey, const char16_t* lpSubKey) {
  OpenKey k;
  if (!Resolve(hKey, k)) return ERROR_INVALID_HANDLE;
  for (auto& p : SplitPath(ToUtf8(lpSubKey))) k.path.push_back(p);
  if (k.path.empty()) return ERROR_ACCESS_DENIED;  // roots stay
  return WithStore(true, [&](Store& s) {
    std::vector<std::string> parent(k.path.begin(), k.path.end() - 1);
    Key* key = Walk(s, k.root, parent, false);
    if (!key) return ERROR_FILE_NOT_FOUND;
    return key->subkeys.erase(Lower(k.path.back())) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

LSTATUS RegQueryInfoKey(HKEY hKey, DWORD* lpcSubKeys, DWORD* lpcValues) {
  OpenKey k;
  if (!Resolve(hKey, k)) return ERROR_INVALID_HANDLE;
  return WithStore(false, [&](Store& s) {
    Key* key = Walk(s, k.root, k.path, false);
    if (!key) return ERROR_FILE_NOT_FOUND;
    if (lpcSubKeys) *lpcSubKeys = static_cast<DWORD>(key->subkeys.size());
    if (lpcValues) *lpcValues = static_cast<DWORD>(key->values.size());
    return ERROR_SUCCESS;
  });
}

namespace brisca {

void RegUseMemoryStore() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> g(r.mu);
  r.memoryForced = true;
  r.mem = Store{};
}

std::string RegStorePath() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> g(r.mu);
  return UserStore(r).path;
}

// The size counts the NUL that c_str() supplies, so "on" is stored as 6 bytes. If setting the
// value fails, the key created before it stays.
LSTATUS RegSetString(HKEY root, const std::string& path, const std::string& name, const std::string& value) {
  HKEY h = nullptr;
  LSTATUS rc = RegCreateKeyEx(root, Utf8ToUtf16(path).c_str(), &h);
  if (rc != ERROR_SUCCESS) return rc;
  std::u16string w = Utf8ToUtf16(value);
  rc = RegSetValueEx(h, Utf8ToUtf16(name).c_str(), REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                     static_cast<DWORD>((w.size() + 1) * 2));
  RegCloseKey(h);
  return rc;
}

LSTATUS RegSetDword(HKEY root, const std::string& path, const std::string& name, DWORD value) {
  HKEY h = nullptr;
  LSTATUS rc = RegCreateKeyEx(root, Utf8ToUtf16(path).c_str(), &h);
  if (rc != ERROR_SUCCESS) return rc;
  rc = RegSetValueEx(h, Utf8ToUtf16(name).c_str(), REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
  RegCloseKey(h);
  return rc;
}

LSTATUS RegGetString(HKEY root, const std::string& path, const std::string& name, std::string& value) {
  HKEY h = nullptr;
  LSTATUS rc = RegOpenKeyEx(root, Utf8ToUtf16(path).c_str(), 0, KEY_READ, &h);
  if (rc != ERROR_SUCCESS) return rc;
  DWORD type = 0, size = 0;
  const std::u16string wname = Utf8ToUtf16(name);
  rc = RegQueryValueEx(h, wname.c_str(), &type, nullptr, &size);
  if (rc == ERROR_SUCCESS && type != REG_SZ) rc = ERROR_INVALID_PARAMETER;
  if (rc == ERROR_SUCCESS) {
    std::vector<BYTE> buf(size);
    rc = RegQueryValueEx(h, wname.c_str(), &type, buf.data(), &size);
    if (rc == ERROR_SUCCESS) {
      std::u16string w(size / 2, u'\0');
      CopyBytes(w.data(), buf.data(), w.size() * 2);
      while (!w.empty() && w.back() == 0) w.pop_back();
      value = Utf16ToUtf8(w);
    }
  }
  RegCloseKey(h);
  return rc;
}

// False stands for every failure to open, including a store that can't be read.
bool RegKeyExists(HKEY root, const std::string& path) {
  HKEY h = nullptr;
  if (RegOpenKeyEx(root, Utf8ToUtf16(path).c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

std::string RegDump() {
  std::string out;
  WithStore(false, [&](Store& s) {
    out = Dump(s);
    return ERROR_SUCCESS;
  });
  return out;
}

}  // namespace brisca
