#include "p2p/session/mv_server_app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "p2p/session/mv_peer_proto.h"
#include "p2p/session/mv_secret.h"
#include "p2p/transport/mv_log.h"
#include "platform/tick.h"

namespace {

// Stops at the first zero byte or at size, so a field filled to its end without a terminator is
// not read past.
std::string Field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

// A stranger's text as one log line: control bytes become '?'.
std::string Printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

}  // namespace

MV_NODE_PARAM mvServerAppParam(const char* name, uint32_t server, uint32_t textMode, uint32_t peerMax) {
  MV_NODE_PARAM p{};
  std::strncpy(p.szName, name, sizeof(p.szName) - 1);
  // Every peer has its object; logins and notices scale with the peers.
  p.uPeerMax = peerMax;
  p.uGroupMax = 8;
  p.uObjMax = std::max<uint32_t>(64, peerMax + 16);
  p.uMCastMax = std::max<uint32_t>(64, peerMax);
  p.uHandleMax = 64;
  p.uNotifyMax = std::max<uint32_t>(64, peerMax);
  p.uServer = server;
  p.uClassParam = textMode;
  return p;
}

CMVServerApp::CMVServerApp(std::unique_ptr<ISessionSockets> sockets)
    : m_node(std::make_unique<CMVNode>(std::move(sockets))) {}

CMVServerApp::~CMVServerApp() {
  // The node goes first because it holds this object as its handler and its requests read m_users.
  m_node.reset();
  for (auto& [name, user] : m_users) explicit_bzero(user.pass.data(), user.pass.size());
}

bool CMVServerApp::Start() {
  const MV_NODE_PARAM p = mvServerAppParam("server", 1, 0, peerMax);
  if (m_node->Initialize(1, this, &p) != 1) return false;
  m_self = m_node->AddObject(kMvServerObjectName, MV_CLASS_PEER, 0, 0x10001);
  return m_self != 0;
}

void CMVServerApp::AddUser(const std::string& user, const std::string& pass, MvLoginProof proof) {
  User& entry = m_users[user];
  explicit_bzero(entry.pass.data(), entry.pass.size());
  entry.pass.assign(pass);
  entry.proof = proof;
}

const CMVServerApp::User* CMVServerApp::FindUser(const std::string& name, std::string* key) const {
  if (auto it = m_users.find(name); it != m_users.end()) {
    if (key != nullptr) *key = it->first;
    return &it->second;
  }
  // "prefix*" stands for every user that begins with prefix.
  for (const auto& [entry, user] : m_users) {
    if (entry.size() > 1 && entry.back() == '*' &&
        name.compare(0, entry.size() - 1, entry, 0, entry.size() - 1) == 0) {
      if (key != nullptr) *key = entry;
      return &user;
    }
  }
  return nullptr;
}

void CMVServerApp::Log(const std::string& line) { mvLogOut(1, "%s", line.c_str()); }

uint32_t CMVServerApp::Notify(const std::string& user, const std::string& text) {
  const uint32_t peer = m_node->FindObject(user.c_str());
  if (peer == 0) return 5;
  return m_node->ObjectRequest(peer, MV_METH_PEER_MESSAGE, text.c_str(), 0, 0);
}

int32_t CMVServerApp::OnReply(uint32_t, uint32_t, const void*, uint32_t, uint32_t) { return 0; }

bool CMVServerApp::Checks(const User& user, const char* pass, uint32_t peer) {
  const MvLoginProof proof = digest ? MvLoginProof::kDigest : user.proof;
  if (proof != MvLoginProof::kDigest && mvSameSecret(user.pass.data(), user.pass.size(), pass, std::strlen(pass))) {
    return true;
  }
  if (proof == MvLoginProof::kPlain) return false;
  MV_PEER_DIGEST_INFO check{};
  std::strncpy(check.Data, user.pass.c_str(), sizeof(check.Data) - 1);
  std::strncpy(check.Value, pass, sizeof(check.Value) - 1);
  const bool ok = m_node->ObjectRequest(peer, MV_METH_PEER_DIGESTCHECK, &check, sizeof(check), 0) == 0;
  explicit_bzero(&check, sizeof(check));
  return ok;
}

int32_t CMVServerApp::Login(const void* data, uint32_t size, uint32_t reply, uint32_t peer) {
  if (size != sizeof(MV_PEER_LOGIN_REQUEST)) return 2;
  MV_PEER_LOGIN_REQUEST req{};
  std::memcpy(&req, data, sizeof(req));
  req.Pass[sizeof(req.Pass) - 1] = 0;
  const std::string name = Field(req.User, sizeof(req.User));
  std::string key;
  const User* user = FindUser(name, &key);
  const CMVLoginThrottle::Source source = {req.Addr.ip[0], req.Addr.ip[1], req.Addr.ip[2], req.Addr.ip[3]};
  const uint64_t now = brisca::GetTickCount64();
  bool may;
  {
    std::lock_guard<std::mutex> lock(m_throttleLock);
    may = m_throttle.MayCheck(source, key, now);
  }
  if (!may) {
    char from[64] = {};
    if (mvAddrToDisplay(&req.Addr, from, sizeof(from)) == 0) from[0] = 0;
    explicit_bzero(&req, sizeof(req));
    Log("ServerApp: Login slowed, User=" + Printable(name) + ", Source=" + from);
    m_node->ObjectReply(m_self, MV_PEER_ERR_BUSY, nullptr, 0, reply);
    return -1;
  }
  const bool ok = user != nullptr && Checks(*user, req.Pass, peer);
  explicit_bzero(&req, sizeof(req));
  {
    std::lock_guard<std::mutex> lock(m_throttleLock);
    if (ok) {
      m_throttle.Succeeded(source);
    } else {
      m_throttle.Failed(source, key, now);
    }
  }
  if (!ok) {
    m_node->ObjectReply(m_self, MV_PEER_ERR_CHECK, nullptr, 0, reply);
    return -1;
  }
  if (beforeLoginAnswer) beforeLoginAnswer();
  MV_PEER_LOGIN_REPLY rep{};
  rep.Expire = expire;
  rep.Type = type;
  std::strncpy(rep.Sess, "sess-1", sizeof(rep.Sess) - 1);
  std::strncpy(rep.Param, "welcome", sizeof(rep.Param) - 1);
  m_node->ObjectReply(m_self, 0, &rep, sizeof(rep), reply);
  return -1;
}

int32_t CMVServerApp::OnExtRequest(uint32_t, uint32_t method, const void* data, uint32_t size, uint32_t reply,
                                   uint32_t param) {
  std::string text;
  // The size is tested before the cast, since User may be read only from a complete record.
  if (method == MV_METH_PEER_LOGIN && size == sizeof(MV_PEER_LOGIN_REQUEST)) {
    text = Field(static_cast<const MV_PEER_LOGIN_REQUEST*>(data)->User, 128);
  } else if (method == MV_METH_PEER_LOGOUT || method == MV_METH_PEER_STATUSQUERY) {
    text = Field(static_cast<const char*>(data), size);
  } else if (data != nullptr) {
    text.assign(static_cast<const char*>(data), size);
  }
  OnRequest(method, text, param);
  switch (method) {
    case MV_METH_PEER_LOGIN:
      return Login(data, size, reply, param);
    case MV_METH_PEER_LOGOUT:
      m_node->ObjectReply(m_self, 0, nullptr, 0, reply);
      return -1;
    case MV_METH_PEER_STATUSQUERY:
      // Here -1 is returned without a reply, so the request stays unanswered; the call branch
      // below does the same.
      if (!answerStatus) return -1;
      if (auto it = statusAnswers.find(text); it != statusAnswers.end()) {
        MV_PEER_STATUS_INFO info{};
        info.Type = 5;
        info.Addr = it->second;
        std::strcpy(info.Proxy, "0:0:0:0:0:0");
        m_node->ObjectReply(m_self, 0, &info, sizeof(info), reply);
        return -1;
      }
      m_node->ObjectReply(m_self, MV_PEER_ERR_NOT_LOGGED, nullptr, 0, reply);
      return -1;
    case MV_METH_PEER_CALL:
      if (!answerCalls) return -1;
      {
        // The answer is sent by length without a terminator: "hi" comes back as the five bytes
        // "re:hi".
        const std::string answer = "re:" + text;
        m_node->ObjectReply(m_self, 0, answer.data(), static_cast<uint32_t>(answer.size()), reply);
      }
      return -1;
    default:
      return 0;
  }
}

std::vector<MvCredential> mvParseCredentials(std::string_view text, size_t* badLine) {
  std::vector<MvCredential> out;
  // Room for every line at once: a move of short strings would leave their
  // bytes behind in the old storage.
  out.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  size_t lineNo = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    const size_t userEnd = line.find_first_of(" \t");
    const size_t passAt = userEnd == std::string_view::npos ? std::string_view::npos
                                                            : line.find_first_not_of(" \t", userEnd);
    // Users and passwords fit the login record's fields with their terminator.
    if (userEnd == 0 || passAt == std::string_view::npos || userEnd >= 128 || line.size() - passAt >= 128 ||
        line.find('\0') != std::string_view::npos) {
      if (badLine != nullptr) *badLine = lineNo;
      for (MvCredential& c : out) explicit_bzero(c.pass.data(), c.pass.size());
      return {};
    }
    out.push_back(MvCredential{std::string(line.substr(0, userEnd)), std::string(line.substr(passAt))});
  }
  if (badLine != nullptr) *badLine = 0;
  return out;
}

bool mvReadCredentials(const char* path, std::vector<MvCredential>* users, size_t* badLine) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // A credentials file is small; the limit keeps the one buffer bounded.
  constexpr off_t kMax = 1 << 20;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMax) {
    close(fd);
    return false;
  }
  std::vector<char> buf(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  bool ok = true;
  while (got < buf.size()) {
    const ssize_t n = read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  // Grown while being read: not the file that was measured.
  if (got == buf.size()) ok = false;
  if (ok) *users = mvParseCredentials(std::string_view(buf.data(), got), badLine);
  explicit_bzero(buf.data(), buf.size());
  return ok;
}
