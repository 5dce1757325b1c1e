// The node as its owner drives it. Operations marked locked take the node
// lock and answer 0 while the node is not initialised.
#pragma once
#include <cstdint>

#include "p2p/session/mv_class.h"
#include "p2p/session/mv_node_param.h"

class IMVNode {
 public:
  virtual uint32_t DrivRequest(uint32_t type, void* args) = 0;
  virtual uint32_t AttachExt(IMVExt* module, uint32_t index, uint32_t param) = 0;
  virtual uint32_t LinkExt(uint32_t a, uint32_t b) = 0;
  virtual uint32_t AttachClass(IMVClass* module, uint32_t index, uint32_t count) = 0;
  virtual uint32_t SetRelayList(const MV_RELAY_ITEM* items, uint32_t count) = 0;
  virtual uint32_t Probe() = 0;
  virtual uint32_t Initialize(uint64_t context, IMVNodeProc* proc, const MV_NODE_PARAM* param) = 0;
  virtual void Clean() = 0;
  virtual uint32_t SocketClean() = 0;
  virtual uint32_t SetAddr(const char* text) = 0;
  virtual uint32_t GetAddr(char* buffer, uint32_t size, uint32_t type) = 0;
  virtual uint32_t AddObject(const char* name, uint32_t cls, uint32_t group, uint32_t flags) = 0;  // locked
  virtual void DeleteObject(uint32_t handle) = 0;                                                 // locked
  virtual uint32_t NextObject(uint32_t handle, uint32_t cls) = 0;                                 // locked
  virtual uint32_t FindObject(const char* name) = 0;                                              // locked
  virtual uint32_t GetObjectName(uint32_t handle, char* buffer, uint32_t size) = 0;               // locked
  virtual uint32_t GetObjectClass(uint32_t handle, uint32_t* out) = 0;                            // locked
  virtual uint32_t GetObjectPrivate(uint32_t handle, uint32_t* out) = 0;                          // locked
  virtual uint32_t SetObjectGroup(uint32_t handle, uint32_t group) = 0;                           // locked
  virtual uint32_t GetObjectGroup(uint32_t handle, uint32_t* out) = 0;                            // locked
  virtual uint32_t SyncObject(uint32_t handle, uint32_t peer, uint32_t mode) = 0;                 // locked
  // locked; 5 for an invalid handle or a missing class, 1 while not initialised.
  virtual uint32_t ObjectRequest(uint32_t handle, uint32_t method, const void* data, uint32_t size,
                                 uint32_t param) = 0;
  virtual uint32_t ObjectReply(uint32_t handle, uint32_t error, const void* data, uint32_t size,
                               uint32_t reply) = 0;  // locked
  // Clean, then destroys the node.
  virtual void Release() = 0;
  virtual ~IMVNode() = default;
};

// A node with the product socket module; null when memory runs out.
IMVNode* mvNodeCreate();
