// Windows drive letters mapped onto folders: "c:" is $BRISCA_DRIVE_C, else
// $XDG_DATA_HOME/brisca/c (or ~/.local/share/brisca/c, the home folder as HomeFolder
// finds it). '\' becomes '/'.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brisca {

// Folder that stands for a drive letter (a..z, either case); empty without a home folder.
std::string DriveFolder(char letter);

// Maps a Windows-style path to a local one. A path starting with "<letter>:" is
// rooted in that drive's folder (empty when the drive has none); other paths only get
// their separators changed.
std::string MapWindowsPath(std::string_view path);

// Free bytes available on the file system that holds the (mapped) path.
std::optional<uint64_t> FreeDiskBytes(std::string_view windowsPath);

}  // namespace brisca
