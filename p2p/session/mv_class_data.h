// The data class (class index 4): data objects through which the node's owner
// moves its own bytes to and from one peer, buffered on the four priorities
// of the peer's session socket (session mode, methods 40/41/42), or as plain
// messages (method 32).
//
// Every operation runs under the node lock; the class has no lock of its own.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "p2p/session/mv_class.h"
#include "p2p/transport/mv_list.h"

constexpr uint32_t MV_METH_DATA_MESSAGE = 32;
constexpr uint32_t MV_METH_DATA_WRITE = 40;
constexpr uint32_t MV_METH_DATA_READ = 41;
constexpr uint32_t MV_METH_DATA_REMAIN = 42;
// Object flags: values of the low 16 bits, and the resend bit.
constexpr uint32_t MV_DATA_KEEP_FAILED = 1;
constexpr uint32_t MV_DATA_SESSION = 2;
constexpr uint32_t MV_DATA_RESEND_FLAG = 0x40000;

// Methods 40 and 41.
struct MV_DATA_BUF_IO {
  void* pData;
  uint32_t uSize;    // write: bytes; read: buffer size in, bytes read out
  uint32_t uPrio;    // write: 0..3; read: the message's priority (out)
  uint32_t uResult;  // room reported (out)
};
static_assert(offsetof(MV_DATA_BUF_IO, uSize) == sizeof(void*));
static_assert(offsetof(MV_DATA_BUF_IO, uPrio) == sizeof(void*) + 4);
static_assert(offsetof(MV_DATA_BUF_IO, uResult) == sizeof(void*) + 8);

// Method 42.
struct MV_DATA_BUF_REMAIN {
  uint32_t uSend;  // non-zero: sending side
  uint32_t uPrio;
  uint32_t uRoom;  // out
};
static_assert(sizeof(MV_DATA_BUF_REMAIN) == 12);

class CMVClassData final : public IMVClass {
 public:
  CMVClassData();
  ~CMVClassData() override;
  CMVClassData(const CMVClassData&) = delete;
  CMVClassData& operator=(const CMVClassData&) = delete;

  // Cleans; an instance from mvDataClassCreate is also deleted.
  void Release() override;
  uint32_t Initialize(uint64_t context, IMVClassProc* proc, uint32_t count, uint32_t classParam) override;
  void Clean() override;
  uint32_t OnAdd(uint32_t handle, uint32_t group, uint32_t flags, uint32_t* priv) override;
  void OnDelete(uint32_t priv) override;
  uint32_t OnRequest(uint32_t priv, uint32_t method, const void* data, uint32_t size, uint32_t param) override;
  uint32_t OnExtReply(uint32_t, uint32_t, const void*, uint32_t, uint32_t) override { return 0; }
  uint32_t OnHandle(uint32_t priv, uint32_t event, const MV_MCAST_RESULT* result, uint32_t unit,
                    uint32_t peer) override;
  uint32_t OnReceive(uint32_t priv, uint32_t prio, uint32_t method, uint32_t value, uint32_t mode,
                     uint32_t peer) override;
  uint32_t OnDisp(uint32_t, uint32_t) override { return 0; }
  void OnNotify(uint32_t priv, uint32_t code, uint32_t p1, uint32_t p2) override;
  void OnExtEvent(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override {}
  void OnTimer(uint32_t seconds) override;

  // Inspection.
  uint32_t PeerOf(uint32_t priv) const { return priv < m_records.size() ? m_records[priv].peer : 0; }
  uint32_t WriteUnit(uint32_t priv, uint32_t prio) const {
    return priv < m_records.size() && prio < 4 ? m_records[priv].write[prio] : 0;
  }
  bool Resending(uint32_t priv) const { return priv < m_records.size() && m_records[priv].resendLink.owner != nullptr; }

 private:
  struct Record {
    MV_LIST_NODE link{};
    MV_LIST_NODE resendLink{};
    uint32_t object = 0;
    uint32_t flags = 0;
    uint32_t postUnit = 0;
    uint32_t retry = 0;
    std::vector<uint8_t> copy;
    uint32_t copySize = 0;
    uint16_t copySub = 0;
    uint32_t peer = 0;
    uint32_t write[4] = {};
  };
  bool Session(const Record& r) const { return (r.flags & 0xFFFF) == MV_DATA_SESSION; }
  uint32_t FindPeer(Record& r);
  uint32_t SetPeer(Record& r, uint32_t peer);
  bool FromPeer(Record& r, uint32_t peer);
  void DropUnits(Record& r);
  void DropCopy(Record& r);
  void LeaveResend(Record& r);
  uint32_t Write(Record& r, const void* data, uint32_t size, uint32_t param);
  uint32_t Read(Record& r, const void* data, uint32_t size);
  uint32_t Remain(Record& r, const void* data, uint32_t size);
  uint32_t Message(Record& r, const void* data, uint32_t size, uint32_t param);
  void ExtRequest(Record& r, uint32_t method, uint32_t prio);

  friend IMVClass* mvDataClassCreate();
  bool m_owned = false;
  IMVClassProc* m_proc = nullptr;
  uint32_t m_textMode = 0;
  uint32_t m_seconds = 0;
  std::vector<Record> m_records;
  MV_LIST m_free{}, m_used{}, m_resend{};
  std::vector<uint8_t> m_recv;
};

// A data class on the heap that its Release deletes; null when out of memory.
IMVClass* mvDataClassCreate();
