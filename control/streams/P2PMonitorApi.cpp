#include "control/streams/P2PMonitorApi.h"

#include <atomic>

namespace {

int32_t NoEngineInitialize(uint32_t*, uint32_t, const char*, const char*, const char*, const char*,
                           const MV_INIT_PARAM*, MV_LOG_OUTPUT) {
  return MV_ERROR_SYSTEM;
}
void NoEngineCleanup(uint32_t) {}
int32_t NoEngineOpen(uint32_t, const char*, uint32_t*) { return MV_ERROR_BADPARAM; }
void NoEngineClose(uint32_t, uint32_t) {}
int32_t NoEngineEvent(uint32_t, uint32_t*, uint32_t*, uint32_t*, uint32_t) { return MV_ERROR_BADPARAM; }
int32_t NoEngineRead(uint32_t, uint32_t, uint8_t*, uint32_t, uint32_t*) { return MV_ERROR_BADPARAM; }
int32_t NoEngineWrite(uint32_t, uint32_t, const uint8_t*, uint32_t, uint32_t) { return MV_ERROR_BADPARAM; }
int32_t NoEngineInfo(uint32_t, uint32_t, MV_INFO*) { return MV_ERROR_BADPARAM; }

constexpr P2PMonitorApi kNoEngine = {NoEngineInitialize, NoEngineCleanup, NoEngineOpen, NoEngineClose,
                                     NoEngineEvent,      NoEngineRead,    NoEngineWrite, NoEngineInfo};

std::atomic<const P2PMonitorApi*> g_api{nullptr};

}  // namespace

namespace brisca {

const P2PMonitorApi& DefaultP2PMonitorApi() { return kNoEngine; }

const P2PMonitorApi& GetP2PMonitorApi() {
  const P2PMonitorApi* api = g_api.load(std::memory_order_acquire);
  return api ? *api : DefaultP2PMonitorApi();
}

void SetP2PMonitorApi(const P2PMonitorApi* api) { g_api.store(api, std::memory_order_release); }

}  // namespace brisca
