// The peer class's login: the client side (request 32 and 33, the login
// request and its reply, no-auth notices), the server side (the application
// decides, the class keeps the user count and drops idle peers) and the
// password digest.
#include <algorithm>
#include <cstring>
#include <string>

#include "p2p/session/mv_class_peer.h"
#include "p2p/session/mv_class_proc.h"
#include "p2p/session/mv_node.h"
#include "p2p/session/mv_secret.h"
#include "p2p/transport/mv_crypto.h"
#include "p2p/transport/mv_log.h"
#include "p2p/transport/mv_trace.h"

namespace {
constexpr uint32_t kLoginTimeout = 20;
constexpr uint32_t kUnitTimeout = 3;
// Base64 turns the 32 digest bytes into 11 groups of 4 characters, so 44 with padding. The NUL is
// not counted.
constexpr uint32_t kDigestText = 44;

// explicit_bzero is used because an ordinary memset on a buffer that is not read again may be
// optimised away.
void Wipe(void* p, size_t n) {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

// The overwrite has to come before Clear, while Length still gives the number of bytes to cover.
void WipeStr(CMVStr* s) {
  Wipe(const_cast<char*>(s->Str()), s->Length());
  s->Clear();
}

// True when text is NUL-terminated within n bytes.
bool Terminated(const char* text, size_t n) { return std::memchr(text, 0, n) != nullptr; }

void CopyField(char* field, size_t n, const std::string& s) {
  std::memset(field, 0, n);
  std::memcpy(field, s.data(), std::min(s.size(), n - 1));
}
}  // namespace

void CMVClassPeer::WipeLogin() {
  WipeStr(&m_pass);
  m_user.Clear();
  m_param.Clear();
}

// Mixes each byte of data with one byte of both challenges and takes the SHA-256 of the result.
// Side 1 adds the local byte and XORs the remote one; side 0 swaps them, so the other end, whose
// challenges are mirrored, reproduces the digest. With local 0x10, remote 0x22 and text 0x41, side
// 1 gives 0x51 ^ 0x22 = 0x73; the other end with side 0 also computes (0x10 + 0x41) ^ 0x22 = 0x73.
// Returns 1 on success and 0 otherwise.
uint32_t CMVClassPeer::DigestHash(uint32_t priv, uint32_t side, const void* data, uint32_t size, void* out,
                                  uint32_t outSize) {
  Record* r = RecordOf(priv);
  if (r == nullptr || outSize < 32 || (data == nullptr && size != 0)) return 0;
  // The scratch buffer only grows, in steps of 256: size 300 gives 512. The old content is wiped
  // first because assign may release that memory.
  if (m_digest.size() < size) {
    Wipe(m_digest.data(), m_digest.size());
    m_digest.assign(((size >> 8) + 1) * 256, 0);
  }
  const auto* text = static_cast<const uint8_t*>(data);
  for (uint32_t i = 0; i < size; ++i) {
    // The challenge bytes are used from the highest down and repeat every four: i = 0 shifts by
    // 24, i = 3 by 0, i = 4 by 24 again.
    const uint32_t shift = 24 - 8 * (i % 4);
    const auto l = static_cast<uint8_t>(r->localChallenge >> shift);
    const auto rm = static_cast<uint8_t>(r->remoteChallenge >> shift);
    m_digest[i] = side != 0 ? static_cast<uint8_t>((l + text[i]) ^ rm) : static_cast<uint8_t>((rm + text[i]) ^ l);
  }
  const uint32_t ok = mvDigestSHA256(m_digest.data(), size, static_cast<uint8_t*>(out), outSize);
  // The mixed text can be turned back into the plain text by anyone who knows the challenges, so
  // the part written here is cleared at once.
  Wipe(m_digest.data(), size);
  return ok != 0 ? 1 : 0;
}

// Hashes a NUL-terminated text through DigestHash and writes it as 44 characters plus NUL. On
// failure it returns 0 and leaves out untouched.
uint32_t CMVClassPeer::DigestText(Record* r, uint32_t side, const char* text, char* out, uint32_t outSize) {
  uint8_t digest[32];
  const uint32_t ok = DigestHash(IndexOf(r), side, text, static_cast<uint32_t>(std::strlen(text)), digest,
                                 sizeof(digest));
  uint8_t b64[64];
  const uint32_t coded = ok != 0 ? mvBase64Encode32(digest, b64, sizeof(b64)) : 0;
  Wipe(digest, sizeof(digest));
  // The test is <= because the terminator needs a 45th byte.
  if (coded == 0 || outSize <= kDigestText) return 0;
  std::memcpy(out, b64, kDigestText);
  out[kDigestText] = 0;
  return 1;
}

uint32_t CMVClassPeer::ReqDigest(Record* r, uint32_t method, const void* data, uint32_t size, uint32_t handle) {
  if (data == nullptr) return MV_PEER_ERR_ARG;
  std::string text, value;
  if (size != 0) {
    if (size != sizeof(MV_PEER_DIGEST_INFO)) return MV_PEER_ERR_ARG;
    const auto* info = static_cast<const MV_PEER_DIGEST_INFO*>(data);
    if (!Terminated(info->Data, sizeof(info->Data)) || !Terminated(info->Value, sizeof(info->Value))) {
      return MV_PEER_ERR_ARG;
    }
    text = info->Data;
    value = info->Value;
  } else {
    bool hasData = false, hasValue = false;
    text = OmlGet(data, "Data", &hasData);
    value = OmlGet(data, "Value", &hasValue);
    if (!hasData || !hasValue || value.size() >= 128) return MV_PEER_ERR_ARG;
  }
  char digest[128] = {};
  if (method == MV_METH_PEER_DIGESTCHECK) {
    if (value.empty()) return MV_PEER_ERR_ARG;
    const bool ok = DigestText(r, 0, text.c_str(), digest, sizeof(digest)) != 0 &&
                    mvSameSecret(digest, kDigestText, value.data(), value.size());
    Wipe(text.data(), text.size());
    return ok ? 0 : MV_PEER_ERR_CHECK;
  }
  const uint32_t made = DigestText(r, 1, text.c_str(), digest, sizeof(digest));
  Wipe(text.data(), text.size());
  if (made == 0) return MV_PEER_ERR_ARG;
  if (m_textMode != 0) {
    const std::string answer = std::string("(Data){}(Value){") + digest + "}";
    m_proc->ObjReply(r->object, 0, answer.c_str(), 0, handle, m_textMode);
  } else {
    MV_PEER_DIGEST_INFO info{};
    CopyField(info.Value, sizeof(info.Value), digest);
    m_proc->ObjReply(r->object, 0, &info, sizeof(info), handle, m_textMode);
  }
  return MV_REQ_LATER;
}

// Client side.

uint32_t CMVClassPeer::ReqLogin(Record* r, const void* data, uint32_t size, uint32_t handle) {
  if (data == nullptr) return MV_PEER_ERR_ARG;
  if (RecordOf(m_privSvr) == nullptr) return MV_PEER_ERR_UNAVAILABLE;
  if (!IsServerPeer(r)) return MV_PEER_ERR_NOT_SERVER;
  std::string user, pass, param;
  if (size != 0) {
    if (size != sizeof(MV_PEER_LOGIN_INFO)) return MV_PEER_ERR_ARG;
    const auto* info = static_cast<const MV_PEER_LOGIN_INFO*>(data);
    if (!Terminated(info->User, sizeof(info->User)) || !Terminated(info->Pass, sizeof(info->Pass)) ||
        !Terminated(info->Param, sizeof(info->Param))) {
      return MV_PEER_ERR_ARG;
    }
    user = info->User;
    pass = info->Pass;
    param = info->Param;
  } else {
    bool hasUser = false, hasPass = false, hasParam = false;
    user = OmlGet(data, "User", &hasUser);
    pass = OmlGet(data, "Pass", &hasPass);
    param = OmlGet(data, "Param", &hasParam);
    // Param may be missing in the text form, User and Pass may not. The limits of 128 and 256 are
    // the figures RecvLoginRequest gives its reader for the same texts.
    if (!hasUser || !hasPass || user.size() >= 128 || pass.size() >= 128 || param.size() >= 256) {
      Wipe(pass.data(), pass.size());
      return MV_PEER_ERR_ARG;
    }
  }
  // An empty user stays an argument error. A login already in progress gives busy, and the members
  // are then left alone because that login still needs them.
  uint32_t result = MV_PEER_ERR_ARG;
  if (!user.empty()) result = m_logining != 0 ? MV_PEER_ERR_BUSY : 0;
  if (result == 0) {
    mvDebugTrace("CMVClassPeer::ReqLogin, uPrivID=%u, User=%s", IndexOf(r), user.c_str());
    m_user.Assign(user.c_str());
    // The old password is overwritten before the new one is assigned; a shorter new password could
    // otherwise leave the tail of the old one in memory.
    WipeStr(&m_pass);
    m_pass.Assign(pass.c_str());
    m_param.Assign(param.c_str());
    m_loginCount = 0;
    result = LoginStart(r, handle);
  }
  // Covers the refused cases as well as the started one. From here on the password lives in
  // m_pass, which is wiped when the login ends.
  Wipe(pass.data(), pass.size());
  return result;
}

// Replaces any earlier waiter, makes sure the own peer object bears the user name, and then marks
// the login as pending. The waiter is allocated before objects are touched, so a failure there
// leaves the own object as it was.
uint32_t CMVClassPeer::LoginStart(Record* r, uint32_t handle) {
  if (m_loginWaiter != 0) m_proc->WaiterTake(m_loginWaiter, nullptr, nullptr);
  m_loginWaiter = 0;
  const uint32_t waiter = m_proc->WaiterAlloc(r->object, kLoginTimeout, MV_PEER_WAIT_LOGIN, handle);
  if (waiter == 0) {
    WipeStr(&m_pass);
    return MV_PEER_ERR_FAILED;
  }
  // An own object under another user's name cannot be reused. The next test relies on its deletion
  // having set m_self back to 0.
  if (m_self != 0 && ObjectName(m_self) != m_user.Str()) m_proc->DeleteObject(m_self);
  if (m_self == 0) {
    // Another object may already hold the user name, and it has to go before the own object can
    // take that name.
    if (const uint32_t other = m_proc->FindObject(m_user.Str()); other != 0) m_proc->DeleteObject(other);
    // m_self is not assigned here but is expected to be set while the object is added, so both the
    // return value and m_self are tested. On failure the new waiter is given back and the password
    // wiped.
    if (m_proc->AddObject(m_user.Str(), MV_CLASS_PEER, 0, 0x10001, nullptr) == 0 || m_self == 0) {
      m_proc->WaiterTake(waiter, nullptr, nullptr);
      WipeStr(&m_pass);
      return MV_PEER_ERR_FAILED;
    }
  }
  // Set only after every step that can fail. DispLogin needs both flags: m_sending ends with its
  // first attempt, while m_logining lasts until the reply, a failed send or a reset.
  m_logining = 1;
  m_sending = 1;
  m_loginWaiter = waiter;
  SyncPeerObject(r);
  return MV_REQ_LATER;
}

// Abandons a running login. The waiter is taken with null outputs, so its handle is dropped and no
// answer is sent from here. m_loginCount and m_type are left to the callers, which clear them
// afterwards.
void CMVClassPeer::LoginReset() {
  m_logining = 0;
  m_sending = 0;
  if (m_loginWaiter != 0 && m_proc != nullptr) m_proc->WaiterTake(m_loginWaiter, nullptr, nullptr);
  m_loginWaiter = 0;
  WipeLogin();
}

// Ends a pending login as well as a finished one; the server is told only when LoggedIn holds. The
// server side drops the peer through LogoutAtServer.
uint32_t CMVClassPeer::ReqLogout(Record* r) {
  if (RecordOf(m_privSvr) == nullptr) return MV_PEER_ERR_UNAVAILABLE;
  if (!IsServerPeer(r)) return MV_PEER_ERR_ARG;
  mvDebugTrace("CMVClassPeer::ReqLogout, uPrivID=%u", IndexOf(r));
  LoginReset();
  if (LoggedIn()) SendLogout(r);
  m_loginCount = 0;
  m_type = 0;
  return 0;
}

void CMVClassPeer::SendLogout(Record* r) {
  const uint8_t zero[4] = {};
  SendUnit(r->object, MV_PEER_METH_LOGOUT, 0, 0, 0, zero, sizeof(zero), false);
}

// Runs from OnDisp on the login flag and makes the one attempt to send the request. If nothing
// could be sent, the waiting caller gets MV_PEER_ERR_LOST at once instead of waiting for the
// timeout.
void CMVClassPeer::DispLogin(Record* r) {
  mvDebugTrace("CMVClassPeer::DispLogin, uPrivID=%u, uLogining=%u, uSending=%u", IndexOf(r), m_logining, m_sending);
  if (m_logining != 0 && m_sending != 0 && SendLogin(r) == 0) {
    uint32_t handle = 0;
    m_proc->WaiterTake(m_loginWaiter, nullptr, &handle);
    m_proc->ObjReply(r->object, MV_PEER_ERR_LOST, nullptr, 0, handle, m_textMode);
    m_logining = 0;
    m_loginWaiter = 0;
    WipeStr(&m_pass);
  }
  // Cleared after success too, so a later dispatch does not send the same login twice.
  m_sending = 0;
}

// Builds the request with two object ids, the login count and four texts, in the order
// RecvLoginRequest reads them. Returns 0 when nothing was sent, which DispLogin treats as a lost
// login.
uint32_t CMVClassPeer::SendLogin(Record* r) {
  mvDebugTrace("CMVClassPeer::SendLogin, uPrivID=%u, User=%s", IndexOf(r), m_user.Str());
  char digest[128] = {};
  const char* pass = m_pass.Str();
  if ((r->flags & MV_PEER_FLAG_DIGEST) != 0) {
    // A digest that cannot be made stops the login, so the plain password never goes out in its
    // place when the flag asks for a digest.
    if (DigestText(r, 1, m_pass.Str(), digest, sizeof(digest)) == 0) return 0;
    pass = digest;
  }
  uint8_t buf[MV_PEER_LOGIN_REQ_MAX];
  CMVPeerWriter w(buf, sizeof(buf));
  // The ids let the server link this end's numbers to its own objects: offset 0 is this client's
  // own object, offset 4 its object for the server.
  w.Put32(0, m_self);
  w.Put32(4, r->object);
  w.Put16(8, static_cast<uint16_t>(m_loginCount));
  w.Reserve(MV_PEER_LOGIN_REQ_TEXTS);
  w.Str(m_user.Str());
  w.Str(pass);
  w.Str(m_param.Str());
  w.Str(m_nodeName.Str());
  const uint32_t sent = w.Ok() ? SendUnit(r->object, MV_PEER_METH_LOGIN_REQUEST, r->object, m_loginWaiter, 0, buf,
                                          w.Size(), true)
                               : 0;
  // The buffer holds the password or its digest, so both are wiped whether or not the send worked.
  Wipe(buf, sizeof(buf));
  Wipe(digest, sizeof(digest));
  return sent;
}

// Checks the whole reply before it touches any state, so a malformed one is ignored and the login
// keeps waiting. An error reply needs a 4-byte code; a success needs at least 21 bytes and both
// texts.
void CMVClassPeer::RecvLoginReply(Record* r, const MV_SOCK_IO& io) {
  if (!IsServerPeer(r)) return;
  mvDebugTrace("CMVClassPeer::RecvLoginReply 1");
  const uint8_t* p = io.pData;
  const uint32_t n = io.uSize;
  const bool error = (io.usSub & MV_PEER_SUB_ERROR) != 0;
  const char* sess = nullptr;
  const char* param = nullptr;
  if (error) {
    if (n < 4) return;
  } else {
    if (n < 21) return;
    CMVPeerReader rd(p, n, MV_PEER_LOGIN_REPLY_SESS);
    sess = rd.Str(128);
    param = sess != nullptr ? rd.Str(256) : nullptr;
    if (param == nullptr) return;
  }
  uint32_t handle = 0;
  bool answer = false;
  if (m_loginWaiter != 0) {
    uint32_t kind = 0;
    // answer becomes true only if the waiter was still there and was a login waiter. Without it
    // the reply still updates the login state below, but no caller is answered.
    answer = m_proc->WaiterTake(m_loginWaiter, &kind, &handle) != 0 && kind == MV_PEER_WAIT_LOGIN;
    m_logining = m_sending = m_loginWaiter = 0;
    WipeStr(&m_pass);
  }
  if (error) {
    const uint32_t code = mvPeerGet32(p);
    // The own object carries the refused user's name. Another ReqLogin creates it again in
    // LoginStart.
    if (m_self != 0) m_proc->DeleteObject(m_self);
    if (answer) m_proc->ObjReply(r->object, code, nullptr, 0, handle, m_textMode);
    return;
  }
  const uint32_t expire = mvPeerGet16(p);
  const uint32_t type = mvPeerGet32(p + 4);
  // The keep-alive interval used by OnTimer has a lower bound, while the caller is told the value
  // the server sent.
  m_expire = std::max(expire, MV_PEER_EXPIRE_MIN);
  ++m_loginCount;
  m_type = type;
  if (answer) {
    if (m_textMode != 0) {
      // The two texts come from the server and are escaped so that their content cannot be taken
      // for field syntax. The numbers need no escaping.
      const std::string text = "(Expire){" + std::to_string(expire) + "}(Type){" + std::to_string(type) + "}(Sess){" +
                               Escape(sess) + "}(Param){" + Escape(param) + "}";
      m_proc->ObjReply(r->object, 0, text.c_str(), 0, handle, m_textMode);
    } else {
      MV_PEER_LOGIN_REPLY rec{};
      rec.Expire = expire;
      rec.Type = type;
      CopyField(rec.Sess, sizeof(rec.Sess), sess);
      CopyField(rec.Param, sizeof(rec.Param), param);
      m_proc->ObjReply(r->object, 0, &rec, sizeof(rec), handle, m_textMode);
    }
    // Makes OnDisp put every peer except the server back to the created state and ask for its
    // status again under the new login.
    m_proc->SetDispFlags(r->object, MV_PEER_DISP_STATUS_ALL);
  }
  mvDebugTrace("CMVClassPeer::RecvLoginReply 8");
  mvLogOut(3, "Node: ClassPeer, Login: reply success");
}

// Accepts the 4-byte notice that SendReplyNoAuth sends. The login is dropped only if the
// application could be told of it; otherwise the state stays and the next notice tries again.
void CMVClassPeer::RecvNoAuth(Record* r, uint32_t size) {
  if (!IsServerPeer(r) || size != 4) return;
  mvDebugTrace("CMVClassPeer::RecvNoAuth");
  if (LoggedIn() && ExtRequestError(r, MV_METH_PEER_LOGIN, MV_PEER_ERR_NOT_LOGGED) != 0) {
    LoginReset();
    m_loginCount = 0;
    m_type = 0;
  }
}

// Server side.

void CMVClassPeer::RecvLoginRequest(Record* r, const MV_SOCK_IO& io) {
  const uint8_t* p = io.pData;
  const uint32_t n = io.uSize;
  if (n <= 36) return;
  CMVPeerReader rd(p, n, MV_PEER_LOGIN_REQ_TEXTS);
  const char* user = rd.Str(128);
  const char* pass = user != nullptr ? rd.Str(128) : nullptr;
  const char* param = pass != nullptr ? rd.Str(256) : nullptr;
  const char* client = param != nullptr ? rd.Str(128) : nullptr;
  if (client == nullptr) return;
  mvDebugTrace("CMVClassPeer::RecvLoginRequest, User=%s", user);
  if (m_userCount >= m_userMax || m_self == 0) return;
  if (m_proc->FindObject(user) == m_self) {
    mvLogOut(3, "Node: ClassPeer, LoginReq: Peer name is same with the server!");
    return;
  }
  // The session must speak for the user it logs in; the refusal is answered
  // at once, and nothing is renamed.
  char session[128] = {};
  if (m_sockets->GetPeerName(r->sock, session, sizeof(session)) == 0 || session[0] == 0 ||
      std::strcmp(session, user) != 0) {
    mvLogOut(1, "ClassPeer::RecvLoginRequest, session name is not the user. User=%s, Session=%s", user, session);
    const uint32_t unit = m_proc->MCastAlloc(m_self, MV_PEER_METH_LOGIN_REPLY, 0, &r->object, 1, 0, kUnitTimeout,
                                             io.uValue);
    if (unit != 0) {
      SendLoginError(unit, MV_PEER_ERR_CHECK);
      m_proc->MCastFree(unit);
    }
    return;
  }
  if (m_node != nullptr) {
    m_node->RemoteIdSet(r->object, mvPeerGet32(p), r->object);
    m_node->RemoteIdSet(m_self, mvPeerGet32(p + 4), r->object);
  }
  r->loginCounter = mvPeerGet16(p + 8);
  r->loginRequested = 1;
  char addrText[64] = {};
  mvAddrToStr(&r->addr, addrText, sizeof(addrText));
  const uint32_t unit = m_proc->MCastAlloc(m_self, MV_PEER_METH_LOGIN_REPLY, 0, &r->object, 1, 0, kUnitTimeout,
                                           io.uValue);
  uint32_t queued = 0;
  if (m_textMode != 0) {
    std::string text = std::string("(Addr){") + addrText + "}(User){" + Escape(user) + "}(Pass){" + Escape(pass) +
                       "}(Param){" + Escape(param) + "}(Client){" + Escape(client) + "}";
    queued = m_proc->ObjExtRequest(m_self, MV_METH_PEER_LOGIN, text.c_str(), 0, unit, r->object, m_textMode);
    Wipe(text.data(), text.size());
  } else {
    MV_PEER_LOGIN_REQUEST rec{};
    rec.Addr = r->addr;
    CopyField(rec.User, sizeof(rec.User), user);
    CopyField(rec.Pass, sizeof(rec.Pass), pass);
    CopyField(rec.Param, sizeof(rec.Param), param);
    CopyField(rec.Client, sizeof(rec.Client), client);
    queued = m_proc->ObjExtRequest(m_self, MV_METH_PEER_LOGIN, &rec, sizeof(rec), unit, r->object, m_textMode);
    Wipe(&rec, sizeof(rec));
  }
  if (queued == 0) {
    if (unit != 0) m_proc->MCastFree(unit);
    mvLogOut(0, "ClassPeer::RecvLoginRequest, ObjExtRequest failed. User=%s, Addr=%s", user, addrText);
  } else {
    mvLogOut(1, "ClassPeer::RecvLoginRequest: User=%s, Addr=%s, Stamp=%u", user, addrText, m_proc->TickCount());
  }
}

bool CMVClassPeer::SendLoginError(uint32_t unit, uint32_t error) {
  uint8_t buf[4];
  CMVPeerWriter w(buf, sizeof(buf));
  w.Put32(0, error);
  return m_proc->MCastSend(unit, MV_PEER_SUB_ERROR, buf, w.Size(), 0, 0) == 0;
}

uint32_t CMVClassPeer::ExtRepLogin(uint32_t unit, uint32_t error, const void* data, uint32_t size) {
  uint32_t peer = 0, count = 1;
  if (m_proc->MCastGetPeer(unit, &peer, &count) == 0 || count == 0) {
    mvLogOut(1, "ClassPeer::ExtRepLogin. MCastGetPeer failed");
    return MV_PEER_ERR_FAILED;
  }
  Record* r = RecordOfObject(peer);
  if (r == nullptr) {
    mvLogOut(1, "ClassPeer::ExtRepLogin. ObjGetInfo failed");
    return MV_PEER_ERR_FAILED;
  }
  if (error == 0 && m_userCount >= m_userMax) {
    mvLogOut(1, "ClassPeer::ExtRepLogin. Max user limit");
    error = MV_PEER_ERR_BUSY;
  }
  std::string sess, param;
  uint32_t expire = 0, type = 0;
  uint16_t sub = 0;
  char session[128] = {};
  if (error == 0) {
    if (data == nullptr) return MV_PEER_ERR_ARG;
    if (size != 0) {
      if (size != sizeof(MV_PEER_LOGIN_REPLY)) return MV_PEER_ERR_ARG;
      const auto* rec = static_cast<const MV_PEER_LOGIN_REPLY*>(data);
      if (!Terminated(rec->Sess, sizeof(rec->Sess)) || !Terminated(rec->Param, sizeof(rec->Param))) {
        return MV_PEER_ERR_ARG;
      }
      expire = rec->Expire & 0xFFFF;
      type = rec->Type;
      sess = rec->Sess;
      param = rec->Param;
    } else {
      bool a = false, b = false, c = false, d = false;
      const std::string e = OmlGet(data, "Expire", &a);
      const std::string t = OmlGet(data, "Type", &b);
      sess = OmlGet(data, "Sess", &c);
      param = OmlGet(data, "Param", &d);
      if (!a || !b || !c || !d || sess.size() >= 128 || param.size() >= 256) return MV_PEER_ERR_ARG;
      expire = static_cast<uint32_t>(std::strtoul(e.c_str(), nullptr, 10)) & 0xFFFF;
      type = static_cast<uint32_t>(std::strtoul(t.c_str(), nullptr, 10));
      sub = MV_PEER_SUB_TEXT;
    }
    if (m_sockets->GetPeerName(r->sock, session, sizeof(session)) == 0 || session[0] == 0) {
      error = MV_PEER_ERR_CHECK;
    } else if (const uint32_t other = m_proc->FindObject(session); other != 0 && other != r->object) {
      Record* o = RecordOfObject(other);
      if (o == nullptr) {
        error = MV_PEER_ERR_CHECK;
      } else {
        // A name belongs to one peer object: the older holder gets its address name.
        PeerUnauth(o, true);
        if (m_userCount > 0) --m_userCount;
      }
    }
  }
  const std::string peerName = ObjectName(r->object);
  if (error != 0) {
    PeerUnauth(r, true);
    mvLogOut(1, "ClassPeer::ExtRepLogin, failed. Peer=%s, UserCountNow=%u, MaxUser=%u, iErr=%d", peerName.c_str(),
             m_userCount, m_userMax, static_cast<int32_t>(error));
    if (!SendLoginError(unit, error)) {
      mvLogOut(0, "ClassPeer::ExtRepLogin: Send login reply failed, szPeer=%s", peerName.c_str());
      return MV_PEER_ERR_FAILED;
    }
    return 0;
  }
  if (m_node != nullptr) m_node->ObjRename(r->object, session);
  r->activeTimeout = static_cast<uint16_t>(std::min<uint32_t>(std::max<uint32_t>(3 * expire + 3, 90), 65535));
  r->lastActive = m_second;
  r->type = type;
  r->loginRequested = 0;
  SetStatus(r, MV_PEER_ONLINE);
  SyncPeerObject(r);
  const uint32_t before = m_userCount++;
  mvDebugTrace("CMVClassPeer::ExtRepLogin, uPrivIDPeer=%u", IndexOf(r));
  mvLogOut(1, "ClassPeer::ExtRepLogin, success. Peer=%s, UserCountNow=%u, MaxUser=%u, Stamp=%u", session,
           m_userCount, m_userMax, m_proc->TickCount());
  uint8_t buf[MV_PEER_LOGIN_REPLY_MAX];
  CMVPeerWriter w(buf, sizeof(buf));
  w.Put16(0, static_cast<uint16_t>(expire));
  w.Put16(2, static_cast<uint16_t>(std::min<uint32_t>(before, 0xFFFF)));
  w.Put32(4, type);
  w.Reserve(MV_PEER_LOGIN_REPLY_SESS);
  w.Str(sess.c_str());
  w.Str(param.c_str());
  w.Str("");
  if (!w.Ok() || m_proc->MCastSend(unit, sub, buf, w.Size(), 0, 0) != 0) {
    mvLogOut(0, "ClassPeer::ExtRepLogin: Send login reply failed, szPeer=%s", session);
    // The client never learns of the login: it is undone.
    if (m_userCount > 0) --m_userCount;
    PeerUnauth(r, true);
    return MV_PEER_ERR_FAILED;
  }
  return 0;
}

// Finishes the logout that LogoutAtServer passed to the application. Nothing is sent to the peer,
// so the unit is freed rather than sent.
uint32_t CMVClassPeer::ExtRepLogout(uint32_t unit) {
  uint32_t peer = 0, count = 1;
  Record* r = m_proc->MCastGetPeer(unit, &peer, &count) != 0 && count != 0 ? RecordOfObject(peer) : nullptr;
  if (r == nullptr) return MV_PEER_ERR_FAILED;
  if (m_userCount > 0) --m_userCount;
  const std::string name = ObjectName(r->object);
  PeerUnauth(r, true);
  m_proc->MCastFree(unit);
  mvLogOut(1, "ClassPeer::ExtRepLogout. finish. Peer=%s, UserCountNow=%u, MaxUser=%u, Stamp=%u", name.c_str(),
           m_userCount, m_userMax, m_proc->TickCount());
  return 0;
}

// Tells the application that a peer leaves, either on its own request or because it went idle. If
// the request is queued, ExtRepLogout does the rest; if not, the same steps are done here so that
// the peer does not stay online.
void CMVClassPeer::LogoutAtServer(Record* r) {
  const std::string name = ObjectName(r->object);
  const uint32_t unit = m_self != 0 ? m_proc->MCastAlloc(m_self, MV_PEER_UNIT_LOGOUT, 0, &r->object, 1, 0,
                                                         kUnitTimeout, r->object)
                                    : 0;
  uint32_t queued = 0;
  if (unit != 0) {
    if (m_textMode != 0) {
      const std::string text = "(User){" + Escape(name) + "}";
      queued = m_proc->ObjExtRequest(m_self, MV_METH_PEER_LOGOUT, text.c_str(), 0, unit, r->object, m_textMode);
    } else {
      char field[128] = {};
      CopyField(field, sizeof(field), name);
      queued = m_proc->ObjExtRequest(m_self, MV_METH_PEER_LOGOUT, field, sizeof(field), unit, r->object, m_textMode);
    }
  }
  // Until the application answers, the peer keeps its status and its place in the count.
  if (queued != 0) return;
  if (unit != 0) m_proc->MCastFree(unit);
  if (m_userCount > 0) --m_userCount;
  PeerUnauth(r, true);
}

// Takes the record back to the created state without a login. m_userCount is not changed here;
// each caller that gives up a counted place adjusts it itself.
void CMVClassPeer::PeerUnauth(Record* r, bool rename) {
  const std::string name = ObjectName(r->object);
  // An object that already has an address name skips this part. For the others, the group and sync
  // updates run before the rename, while the object still has its user name.
  if (!mvPeerIsAddrName(name.c_str()) && rename) {
    if (m_node != nullptr) m_node->GroupPeerOnline(r->object, 0);
    SyncAttached(r, 0);
    SyncObj(r->object, 0, 0);
    PeerAddrNameBuild(r);
  }
  r->type = 0;
  r->loginRequested = 0;
  SetStatus(r, MV_PEER_CREATED);
}

void CMVClassPeer::SendReplyNoAuth(Record* r) {
  mvDebugTrace("CMVClassPeer::SendReplyNoAuth, uPeer=%u", r->object);
  const uint8_t zero[4] = {};
  // The four bytes matter only by their number, since RecvNoAuth ignores a notice of any other
  // size.
  if (m_self != 0) SendUnit(m_self, MV_PEER_METH_NOAUTH, r->object, 0, 0, zero, sizeof(zero), false);
}

// Walks all peers on the server, drops the idle ones and recounts the users. The limit depends on
// the state: activeTimeout for a logged-in peer, 30 seconds while a login is being decided, 6 for
// a peer that has not asked.
void CMVClassPeer::HelperCheckExpire() {
  uint32_t counted = 0;
  for (MV_LIST_NODE* n = m_used.head; n != nullptr;) {
    // Read before the body, because deleting the object can take the current node out of the list.
    MV_LIST_NODE* next = n->next;
    Record* r = RecordAt(n, offsetof(Record, link));
    const uint32_t idle = m_second - r->lastActive;
    const std::string name = ObjectName(r->object);
    if (r->status >= MV_PEER_REACHABLE) {
      if (idle >= r->activeTimeout) {
        LogoutAtServer(r);
        mvLogOut(1, "ClassPeer, Peer active timeout, drop it. Peer=%s", name.c_str());
      } else {
        ++counted;
      }
    } else if (r->loginRequested != 0 && idle >= 30) {
      mvLogOut(1, "ClassPeer, Delete in login status. Peer=%s", name.c_str());
      mvDebugTrace("CMVClassPeer::HelperCheckExpire, Delete in login status, Peer=%s", name.c_str());
      m_proc->DeleteObject(r->object);
    } else if (r->loginRequested == 0 && idle >= 6) {
      mvLogOut(1, "ClassPeer, Delete in create status. Peer=%s", name.c_str());
      mvDebugTrace("CMVClassPeer::HelperCheckExpire, Delete in create status, Peer=%s", name.c_str());
      m_proc->DeleteObject(r->object);
    }
    n = next;
  }
  // The recount replaces the running figure, so any drift from single steps up and down ends here.
  m_userCount = counted;
}

// The client's counterpart to HelperCheckExpire: removes peers that stayed in the created state
// for 18 seconds. The server's peer and those with the server or address flag are kept however
// long they are silent.
void CMVClassPeer::HelperCheckActive() {
  for (MV_LIST_NODE* n = m_used.head; n != nullptr;) {
    MV_LIST_NODE* next = n->next;
    Record* r = RecordAt(n, offsetof(Record, link));
    const bool keep = IsServerPeer(r) || (r->flags & (MV_PEER_FLAG_SERVER | MV_PEER_FLAG_ADDR)) != 0;
    if (!keep && r->status == MV_PEER_CREATED && m_second - r->lastActive >= 18) {
      const std::string name = ObjectName(r->object);
      mvLogOut(3, "ClassPeer, Delete in create status. Peer=%s", name.c_str());
      mvDebugTrace("CMVClassPeer::HelperCheckActive, Delete in create status, Peer=%s", name.c_str());
      m_proc->DeleteObject(r->object);
    }
    n = next;
  }
}
