/*
 * Keeps one process-wide text behind g_mu and can refill it from the registry. The registry is
 * read before the lock is taken, so getters do not wait for it.
 */
#include "control/util/VendorNumber.h"

#include <mutex>

#include "control/util/Registry.h"

namespace brisca {
namespace {
std::mutex g_mu;
std::u16string& Number() {
  static std::u16string n;
  return n;
}
}  // namespace

std::u16string GetVendorNumber() {
  std::lock_guard<std::mutex> g(g_mu);
  return Number();
}

void SetVendorNumber(std::u16string value) {
  std::lock_guard<std::mutex> g(g_mu);
  // The old text moves into value and is freed after g_mu is released.
  Number().swap(value);
}

void ReadVendorNumber() {
  CRegistry reg(HKEY_LOCAL_MACHINE);
  // Any failure to open the key, not just a missing one, keeps the current number.
  if (!reg.Open(HKEY_LOCAL_MACHINE, kVendorNumberKey)) return;
  std::u16string value;
  if (!reg.QueryString(kVendorNumberValue, value)) value.clear();
  SetVendorNumber(std::move(value));
  reg.Close();
}

}  // namespace brisca
