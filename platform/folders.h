// The user's home and documents folders.
#pragma once
#include <optional>
#include <string>

namespace brisca {

// $HOME when it is an absolute path, else the password database's entry for the
// effective user; nullopt when neither gives one. Never a shared temporary folder.
std::optional<std::string> HomeFolder();

// The user's documents folder: $XDG_DOCUMENTS_DIR, else $HOME/Documents.

// The folder path without a trailing '/'; nullopt when neither variable gives
// an absolute path, or when create is set and the folder cannot be made.
std::optional<std::string> DocumentsFolder(bool create);

// Creates a folder and its missing parents (mode 0755). True when it exists afterwards.
bool MakeFolders(const std::string& path);

}  // namespace brisca
