// The account under which P2P streams log in to the P2P server: a process-wide setting of the
// control, held in memory only and never logged. Empty until the host sets it.
#pragma once
#include <string>

namespace brisca {

struct P2PServerAccount {
  std::string user;
  std::string password;
};

void SetP2PServerAccount(const P2PServerAccount& account);
// A copy of the current account.
P2PServerAccount GetP2PServerAccount();

}  // namespace brisca
