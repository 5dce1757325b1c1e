// An owner that records the node's callbacks and answers requests as told.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/session/mv_class.h"

namespace sessiontest {

struct OwnerCall {
  bool reply;  // OnReply, else OnExtRequest
  uint32_t object, word, size, reply_handle, param;
  std::string data;  // the buffer up to its terminator, or size bytes
};

class RecordingNodeProc final : public IMVNodeProc {
 public:
  // The answer to OnExtRequest; may call back into the node.
  std::function<int32_t(const OwnerCall&)> answer;

  int32_t OnReply(uint32_t object, uint32_t error, const void* data, uint32_t size, uint32_t reply) override {
    return Record(OwnerCall{true, object, error, size, reply, 0, Text(data, size)});
  }
  int32_t OnExtRequest(uint32_t object, uint32_t method, const void* data, uint32_t size, uint32_t reply,
                       uint32_t param) override {
    return Record(OwnerCall{false, object, method, size, reply, param, Text(data, size)});
  }
  std::vector<OwnerCall> Calls() {
    std::lock_guard<std::mutex> guard(m_mu);
    return m_calls;
  }

 private:
  static std::string Text(const void* data, uint32_t size) {
    if (data == nullptr) return {};
    const char* p = static_cast<const char*>(data);
    return size != 0 ? std::string(p, size) : std::string(p);
  }
  int32_t Record(const OwnerCall& call) {
    {
      std::lock_guard<std::mutex> guard(m_mu);
      m_calls.push_back(call);
    }
    return !call.reply && answer ? answer(call) : 0;
  }
  std::mutex m_mu;
  std::vector<OwnerCall> m_calls;
};

}  // namespace sessiontest
