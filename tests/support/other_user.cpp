#include "tests/support/other_user.h"

#include <pwd.h>
#include <unistd.h>

namespace brisca::test {

bool CanPlantFiles() { return ::geteuid() == 0; }

uid_t NobodyUid() {
  const passwd* pw = ::getpwnam("nobody");
  return pw ? pw->pw_uid : 65534;
}

bool GiveToNobody(const std::string& path) {
  const passwd* pw = ::getpwnam("nobody");
  const gid_t gid = pw ? pw->pw_gid : 65534;
  return ::lchown(path.c_str(), NobodyUid(), gid) == 0;
}

}  // namespace brisca::test
