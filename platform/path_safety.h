// Whether a file the process trusts (its registry store, its log configuration, a module
// it loads) can have been planted or changed by another user: the file and every folder
// above it must be owned by the effective user or root and not be writable by group or
// others. A folder with the sticky bit may be writable by others, since nobody but an
// entry's owner can rename or remove it there.
#pragma once
#include <string>

namespace brisca {

// Empty when the existing path is safe to trust, else why not (naming a folder or a
// link's target at fault).
// A regular file is required unless folder is set.
std::string UnsafePathReason(const std::string& path, bool folder = false);

// As UnsafePathReason; an unsafe path is reported on stderr as "brisca: refusing PATH: WHY"
// (each report once per process) and gives false.
bool TrustPath(const std::string& path, bool folder = false);

// Writes "brisca: TEXT" to stderr unless the same text was reported before.
void ReportOnce(const std::string& text);

}  // namespace brisca
