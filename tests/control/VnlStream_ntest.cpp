// A vnl:// URL without a port reaches the device on port 556, in a network namespace of the
// test's own so that the fixed port is free.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "control/BriscaCtrl.h"
#include "platform/registry.h"
#include "tests/support/fake_vendor_device.h"

namespace {

bool LoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq r{};
  std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &r) == 0;
  r.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &r) == 0;
  ::close(fd);
  return ok;
}

TEST(VnlStreamPort, UrlWithoutPortUsesPort556) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  bool ran = false, loggedIn = false;
  LONG id = 0;
  // Threads made by this one (the device's, the stream's) share its namespace.
  std::thread t([&] {
    if (::unshare(CLONE_NEWNET) != 0 || !LoopbackUp()) return;
    ran = true;
    brisca::test::FakeVendorDevice device({}, 556);
    if (!device.ok()) return;
    brisca::RegUseMemoryStore();
    brisca::ComPtr<IBriscaCtrl> ctrl;
    if (CBriscaCtrl::CreateInstance(nullptr, IID_IBriscaCtrl, ctrl.put_void()) != S_OK) return;
    brisca::Bstr url("vnl://127.0.0.1/mpeg4"), user("admin"), password("pw");
    ctrl->AddEx(url.get(), user.get(), password.get(), 1, &id);
    loggedIn = device.WaitForCode("CMD_USER_AUTH");
    LONG ret = 0;
    ctrl->StopAll(&ret);
  });
  t.join();
  if (!ran) GTEST_SKIP() << "no network namespace";
  EXPECT_GT(id, 0);
  EXPECT_TRUE(loggedIn);
}

}  // namespace
