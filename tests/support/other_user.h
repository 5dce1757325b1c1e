// Files as another user would plant them: owned by "nobody", or writable by group or others.
// Changing a file's owner needs root; tests skip without it.
#pragma once
#include <sys/types.h>

#include <string>

namespace brisca::test {

// Whether this process may give files away (runs as root).
bool CanPlantFiles();
// The uid of "nobody" (65534 when the password database has no entry).
uid_t NobodyUid();
// Hands a file or folder to nobody. False when that fails.
bool GiveToNobody(const std::string& path);

}  // namespace brisca::test
