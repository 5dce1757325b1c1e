// The user's documents folder: $XDG_DOCUMENTS_DIR, else $HOME/Documents.
#pragma once
#include <optional>
#include <string>

namespace brisca {

// The folder path without a trailing '/'; nullopt when neither variable gives
// an absolute path, or when create is set and the folder cannot be made.
std::optional<std::string> DocumentsFolder(bool create);

// Creates a folder and its missing parents (mode 0755). True when it exists afterwards.
bool MakeFolders(const std::string& path);

}  // namespace brisca
