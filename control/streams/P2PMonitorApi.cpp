/*
 * Keeps the process-wide table of engine functions in one atomic pointer, where null stands for
 * the built-in table.
 */
#include "control/streams/P2PMonitorApi.h"

#include <atomic>

namespace {

constexpr P2PMonitorApi kEngine = {mvInitialize, mvCleanup, mvOpen,  mvClose,
                                   mvEvent,      mvRead,    mvWrite, mvInfo};

std::atomic<const P2PMonitorApi*> g_api{nullptr};

}  // namespace

namespace brisca {

const P2PMonitorApi& DefaultP2PMonitorApi() { return kEngine; }

const P2PMonitorApi& GetP2PMonitorApi() {
  const P2PMonitorApi* api = g_api.load(std::memory_order_acquire);
  return api ? *api : DefaultP2PMonitorApi();
}

// Release pairs with the acquire above, so a reader sees the table's contents fully written.
void SetP2PMonitorApi(const P2PMonitorApi* api) { g_api.store(api, std::memory_order_release); }

}  // namespace brisca
