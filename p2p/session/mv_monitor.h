// The monitor interface: the public face of the P2P engine. An instance is one login to a P2P
// server under one object name, as a client (opens sessions to cameras by device id) or as a
// camera (accepts sessions from clients). A session carries whole messages both ways at four
// priorities.
#pragma once
#include <cstddef>
#include <cstdint>

// Modes of mvInitialize.
enum : uint32_t {
  MV_MODE_CLIENT = 0,
  MV_MODE_CAMERA = 1,
};

// Parameter block of mvInitialize; 0 in a field keeps its default.
struct MV_INIT_PARAM {
  uint32_t uBufSize[4];  // per-priority buffer sizes handed to the node (128, 128, 256, 256)
  uint32_t uSessDrop;    // seconds a client session may stay unsynchronised before it closes (10)
  uint32_t uTryTimeout;  // first address-type try limit of the socket process (6)
  uint32_t uParam;       // not read
};
static_assert(sizeof(MV_INIT_PARAM) == 28);
static_assert(offsetof(MV_INIT_PARAM, uBufSize) == 0);
static_assert(offsetof(MV_INIT_PARAM, uSessDrop) == 16);
static_assert(offsetof(MV_INIT_PARAM, uTryTimeout) == 20);
static_assert(offsetof(MV_INIT_PARAM, uParam) == 24);

// Connect info of a session, or of the instance itself for session 0. Texts are
// zero-terminated and cut to their fields.
struct MV_INFO {
  char szPeer[128];     // the peer's object name; for the instance its own
  char szAddrPub[64];   // the peer's remote address; for the instance its local address
  char szAddrPriv[64];  // the peer's private remote address; for the instance its tunnel address
  uint32_t uType;       // how the connection is carried (Through)
};
static_assert(sizeof(MV_INFO) == 260);
static_assert(offsetof(MV_INFO, szPeer) == 0);
static_assert(offsetof(MV_INFO, szAddrPub) == 128);
static_assert(offsetof(MV_INFO, szAddrPriv) == 192);
static_assert(offsetof(MV_INFO, uType) == 256);

// Log callback: one finished line; called from any engine thread.
typedef void (*MV_LOG_OUTPUT)(uint32_t uLevel, const char* lpszOut);

// Error codes; functions that give a count give it as a non-negative value.
enum : int32_t {
  MV_ERROR_INIT = -1,         // the instance is not running
  MV_ERROR_BADSESSID = -2,    // session index out of range or check word mismatch
  MV_ERROR_BADPARAM = -3,     // bad argument or invalid InstId
  MV_ERROR_WOULDBLOCK = -4,   // mvWrite: no room at that priority now
  MV_ERROR_NODATA = -5,       // mvRead: nothing to read
  MV_ERROR_BUFSMALL = -6,     // mvRead: the next message is longer than the buffer
  MV_ERROR_TIMEOUT = -7,      // mvEvent: the time-out passed
  MV_ERROR_SOCKET = -8,       // socket failure under the session (other than closed)
  MV_ERROR_NOLOGIN = -9,      // not logged in to the server, or no node
  MV_ERROR_NOSESSION = -10,   // mvOpen: all session slots are busy
  MV_ERROR_NOCONNECT = -11,   // the session is not connected, or its socket was closed
  MV_ERROR_NOINSTANCE = -12,  // mvInitialize: all instance slots are busy
  MV_ERROR_SYSTEM = -127,     // allocation, thread, timer or other internal failure
};

// Event codes of mvEvent.
enum : uint32_t {
  MV_EVENT_CONNECT = 1,   // the session connected for the first time
  MV_EVENT_CLOSE = 2,     // the session was closed
  MV_EVENT_WRITE = 3,     // room appeared at *puPrio
  MV_EVENT_READ = 4,      // a message waits at *puPrio
  MV_EVENT_OFFLINE = 5,   // the peer is off line
  MV_EVENT_INFO = 6,      // the connect info is complete (session, or 0 for the instance)
  MV_EVENT_LOGIN = 16,    // the server accepted the login
  MV_EVENT_LOGOUT = 17,   // the node stopped while logged in
};

extern "C" {

// 0, MV_ERROR_BADPARAM, MV_ERROR_NOINSTANCE or MV_ERROR_SYSTEM; *pInstID receives the instance.
int32_t mvInitialize(uint32_t* pInstID, uint32_t uMode, const char* lpszUser, const char* lpszPass,
                     const char* lpszSvrAddr, const char* lpszRelayList, const MV_INIT_PARAM* pParam,
                     MV_LOG_OUTPUT pfnLog);
void mvCleanup(uint32_t InstId);
// Finds or allocates the session to "_CMR_" + the camera id; it reports MV_EVENT_CONNECT later.
int32_t mvOpen(uint32_t InstId, const char* lpszCameraID, uint32_t* puSessID);
void mvClose(uint32_t InstId, uint32_t uSessID);
// uTimeout in ms, 0 without limit. *puSessID and *puPrio are in/out; priorities are 0 to 3, and
// 4 or more in *puPrio means any priority.
int32_t mvEvent(uint32_t InstId, uint32_t* puSessID, uint32_t* puEvent, uint32_t* puPrio, uint32_t uTimeout);
// The length of the one message copied, its priority in *puPrio; or an error code.
int32_t mvRead(uint32_t InstId, uint32_t uSessID, uint8_t* pBuf, uint32_t uBufLen, uint32_t* puPrio);
// The bytes accepted (the whole message), or an error code.
int32_t mvWrite(uint32_t InstId, uint32_t uSessID, const uint8_t* pData, uint32_t uDataLen, uint32_t uPriority);
int32_t mvInfo(uint32_t InstId, uint32_t uSessID, MV_INFO* pInfo);

}  // extern "C"

// The longest message mvWrite of an instance made with param takes at uPriority (a longer one
// gives MV_ERROR_BADPARAM); 0 for a priority of 4 or more.
uint32_t mvMessageMax(const MV_INIT_PARAM& param, uint32_t uPriority);
