// A scripted node for the monitor: an object table, a record of every request
// and reply, answers a test can set per method, and the owner callbacks the
// test calls in place of the node's dispatch thread. Nodes made through the
// hub stay alive (released or not) until the hub is reset.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/session/mv_inode.h"
#include "p2p/session/mv_monitor_records.h"

namespace sessiontest {

struct FakeRequest {
  uint32_t handle = 0;
  uint32_t method = 0;
  std::string text;             // a size-0 request's text, or the bytes
  std::vector<uint8_t> bytes;
  uint32_t param = 0;
};

struct FakeReply {
  uint32_t handle = 0;
  uint32_t error = 0;
  std::string text;
  uint32_t reply = 0;
};

class FakeMonitorNode final : public IMVNode {
 public:
  struct Object {
    std::string name;
    uint32_t cls = 0;
    uint32_t group = 0;
    uint32_t flags = 0;
  };
  // Data requests (40 write, 41 read, 42 remain) on a data object: the block
  // and the code to answer. Default: writes take everything, reads find
  // nothing (24), the room is 1000.
  using DataHandler = std::function<uint32_t(uint32_t method, void* block)>;

  uint32_t DrivRequest(uint32_t, void*) override { return 0; }
  uint32_t AttachExt(IMVExt*, uint32_t, uint32_t) override { return 1; }
  uint32_t LinkExt(uint32_t, uint32_t) override { return 1; }
  uint32_t AttachClass(IMVClass* module, uint32_t index, uint32_t count) override;
  uint32_t SetRelayList(const MV_RELAY_ITEM* items, uint32_t count) override;
  uint32_t Probe() override { return 1; }
  uint32_t Initialize(uint64_t context, IMVNodeProc* proc, const MV_NODE_PARAM* param) override;
  void Clean() override;
  uint32_t SocketClean() override { return 1; }
  uint32_t SetAddr(const char* text) override;
  uint32_t GetAddr(char*, uint32_t, uint32_t) override { return 0; }
  uint32_t AddObject(const char* name, uint32_t cls, uint32_t group, uint32_t flags) override;
  void DeleteObject(uint32_t handle) override;
  uint32_t NextObject(uint32_t, uint32_t) override { return 0; }
  uint32_t FindObject(const char* name) override;
  uint32_t GetObjectName(uint32_t handle, char* buffer, uint32_t size) override;
  uint32_t GetObjectClass(uint32_t handle, uint32_t* out) override;
  uint32_t GetObjectPrivate(uint32_t, uint32_t*) override { return 0; }
  uint32_t SetObjectGroup(uint32_t handle, uint32_t group) override;
  uint32_t GetObjectGroup(uint32_t, uint32_t*) override { return 0; }
  uint32_t SyncObject(uint32_t handle, uint32_t peer, uint32_t mode) override;
  uint32_t ObjectRequest(uint32_t handle, uint32_t method, const void* data, uint32_t size,
                         uint32_t param) override;
  uint32_t ObjectReply(uint32_t handle, uint32_t error, const void* data, uint32_t size, uint32_t reply) override;
  void Release() override;

  // Script.
  void SetInitResult(uint32_t r);
  void SetAnswer(uint32_t method, uint32_t code);  // for peer and server objects
  void SetPeerCheck(std::function<uint32_t(uint32_t handle)> fn);
  void SetDataHandler(DataHandler fn);
  void SetAddFails(bool fail);
  // An object as the node would make it on a sync from elsewhere.
  uint32_t AddRemote(const std::string& name, uint32_t cls);

  // Inspection.
  std::vector<FakeRequest> Requests(uint32_t method = UINT32_MAX);
  std::vector<FakeReply> Replies();
  int Count(uint32_t method, const std::string& text);
  uint32_t Handle(const std::string& name);
  bool Has(uint32_t handle);
  std::vector<uint32_t> Deleted();
  std::vector<std::pair<uint32_t, uint32_t>> Syncs();
  MV_NODE_PARAM Param();
  std::vector<MV_RELAY_ITEM> Relays();
  std::string Addr();
  bool Released();
  IMVNodeProc* Proc();
  uint32_t LoginCall();  // call id of the last login request (0: none)
  void ClearRecords();

  // Callbacks as the dispatch thread makes them.
  int32_t Reply(uint32_t object, uint32_t error, const void* data, uint32_t size, uint32_t param);
  int32_t Ext(uint32_t object, uint32_t method, const void* data, uint32_t size, uint32_t reply, uint32_t sender);
  void ReplyLogin(uint32_t error);

 private:
  std::mutex m_cs;
  std::map<uint32_t, Object> m_objects;
  uint32_t m_next = 1;
  std::vector<FakeRequest> m_requests;
  std::vector<FakeReply> m_replies;
  std::vector<uint32_t> m_deleted;
  std::vector<std::pair<uint32_t, uint32_t>> m_syncs;
  std::map<uint32_t, uint32_t> m_answers;
  std::function<uint32_t(uint32_t)> m_peerCheck;
  DataHandler m_data;
  MV_NODE_PARAM m_param{};
  std::vector<MV_RELAY_ITEM> m_relays;
  std::string m_addr;
  IMVNodeProc* m_proc = nullptr;
  IMVClass* m_dataClass = nullptr;
  uint32_t m_initResult = 1;
  bool m_addFails = false;
  bool m_released = false;
};

// The nodes made since the last reset.
class FakeNodeHub {
 public:
  static FakeNodeHub& Get();
  static IMVNode* Create();
  static IMVClass* CreateDataClass();
  // The node made last; null when none.
  FakeMonitorNode* Current();
  size_t Made();
  void Reset();
  // Set up each node as it is made.
  void OnCreate(std::function<void(FakeMonitorNode&)> fn);

 private:
  std::mutex m_cs;
  std::vector<std::unique_ptr<FakeMonitorNode>> m_nodes;
  std::function<void(FakeMonitorNode&)> m_onCreate;
};

}  // namespace sessiontest
