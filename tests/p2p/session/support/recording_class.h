// A class module that records what the node calls and answers as told.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "p2p/session/mv_class_proc.h"

namespace sessiontest {

// What a to e hold depends on the kind, as the Log() calls below show; those a kind doesn't use
// are 0. Pointers are kept only as 1 (given) or 0 (null), since what they point to may be gone
// later.
struct ClassCall {
  enum Kind { kAdd, kDelete, kRequest, kExtReply, kHandle, kReceive, kDisp, kNotify, kExtEvent, kTimer } kind;
  uint32_t priv;
  uint32_t a, b, c, d, e;
};

// Each call is recorded before its hook runs, so a hook that reads Calls() finds its own call
// there. The mutex covers the call list alone: set answers and hooks while the node isn't calling
// in.
class RecordingClass final : public IMVClass {
 public:
  IMVClassProc* proc = nullptr;
  uint32_t initAnswer = 1;
  uint32_t addAnswer = 1;
  uint32_t initCount = 0, initParam = 0;
  std::function<uint32_t(uint32_t priv, uint32_t flags)> onDisp;
  std::function<uint32_t(uint32_t priv, uint32_t event, const MV_MCAST_RESULT*, uint32_t unit, uint32_t peer)>
      onHandle;
  std::function<uint32_t(uint32_t priv, uint32_t prio, uint32_t method, uint32_t value, uint32_t peer)> onReceive;
  std::function<uint32_t(uint32_t priv, uint32_t method, const void* data, uint32_t size, uint32_t param)>
      onRequest;
  std::function<void(IMVClassProc*)> onInitialize;

  void Release() override {}
  uint32_t Initialize(uint64_t, IMVClassProc* p, uint32_t count, uint32_t classParam) override {
    proc = p;
    initCount = count;
    initParam = classParam;
    // The hook runs only when the answer is a success, and after proc is stored, so it may use
    // either pointer.
    if (initAnswer != 0 && onInitialize) onInitialize(p);
    return initAnswer;
  }
  void Clean() override { ++cleans; }
  // Ids count up from 0, so the first object has private id 0, which is a valid one. A refused add
  // leaves the caller's value as it was, uses up no id and isn't recorded.
  uint32_t OnAdd(uint32_t handle, uint32_t group, uint32_t flags, uint32_t* priv) override {
    if (addAnswer == 0) return 0;
    *priv = nextPriv++;
    Log(ClassCall::kAdd, *priv, handle, group, flags);
    return 1;
  }
  void OnDelete(uint32_t priv) override { Log(ClassCall::kDelete, priv); }
  uint32_t OnRequest(uint32_t priv, uint32_t method, const void* data, uint32_t size, uint32_t param) override {
    Log(ClassCall::kRequest, priv, method, size, param);
    // Without a hook a request answers 0, while OnReceive() answers 1.
    return onRequest ? onRequest(priv, method, data, size, param) : 0;
  }
  uint32_t OnExtReply(uint32_t priv, uint32_t error, const void* data, uint32_t size, uint32_t reply) override {
    Log(ClassCall::kExtReply, priv, error, data != nullptr ? 1 : 0, size, reply);
    return 0;
  }
  uint32_t OnHandle(uint32_t priv, uint32_t event, const MV_MCAST_RESULT* result, uint32_t unit,
                    uint32_t peer) override {
    Log(ClassCall::kHandle, priv, event, result != nullptr ? 1 : 0, unit, peer);
    return onHandle ? onHandle(priv, event, result, unit, peer) : 0;
  }
  uint32_t OnReceive(uint32_t priv, uint32_t prio, uint32_t method, uint32_t value, uint32_t mode,
                     uint32_t peer) override {
    // The mode isn't kept; the five values hold priority, method, value and peer.
    Log(ClassCall::kReceive, priv, prio, method, value, peer);
    return onReceive ? onReceive(priv, prio, method, value, peer) : 1;
  }
  uint32_t OnDisp(uint32_t priv, uint32_t flags) override {
    Log(ClassCall::kDisp, priv, flags);
    return onDisp ? onDisp(priv, flags) : 0;
  }
  void OnNotify(uint32_t priv, uint32_t code, uint32_t p1, uint32_t p2) override {
    Log(ClassCall::kNotify, priv, code, p1, p2);
  }
  void OnExtEvent(uint32_t instance, uint32_t a, uint32_t b, uint32_t c, uint32_t value) override {
    // The id field holds the instance here, not an object's private id.
    Log(ClassCall::kExtEvent, instance, a, b, c, value);
  }
  // Recorded under id 0, which the first object has too, so tell timer calls apart by kind.
  void OnTimer(uint32_t seconds) override { Log(ClassCall::kTimer, 0, seconds); }

  // Returns a copy, so a test can walk it while the node goes on adding calls.
  std::vector<ClassCall> Calls() {
    std::lock_guard<std::mutex> guard(m_mu);
    return m_calls;
  }
  std::vector<ClassCall> Of(ClassCall::Kind kind) {
    std::vector<ClassCall> out;
    for (const ClassCall& c : Calls()) {
      if (c.kind == kind) out.push_back(c);
    }
    return out;
  }
  // Empties the list only: the id counter and the count of cleans go on, so ids given later stay
  // distinct.
  void Clear() {
    std::lock_guard<std::mutex> guard(m_mu);
    m_calls.clear();
  }
  uint32_t cleans = 0;

 private:
  void Log(ClassCall::Kind kind, uint32_t priv, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0,
           uint32_t e = 0) {
    std::lock_guard<std::mutex> guard(m_mu);
    m_calls.push_back(ClassCall{kind, priv, a, b, c, d, e});
  }
  std::mutex m_mu;
  std::vector<ClassCall> m_calls;
  uint32_t nextPriv = 0;
};

}  // namespace sessiontest
