/*
 * Both functions use one process-wide object and take or return the account whole, so user and
 * password travel as a pair.
 */
#include "control/util/P2PServerAccount.h"

#include "control/util/LockedSetting.h"

namespace brisca {
namespace {
LockedSetting<P2PServerAccount> g_account;
}  // namespace

void SetP2PServerAccount(const P2PServerAccount& account) { g_account.Set(account); }

P2PServerAccount GetP2PServerAccount() { return g_account.Get(); }

}  // namespace brisca
