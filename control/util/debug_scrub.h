// Removes the "user:password@" part of every URL in a log text.
#pragma once
#include <cstddef>

// Edits text[0..len) in place; gives the new length. "scheme://user:pw@host/x"
// becomes "scheme://host/x"; a URL with a user and no ':' keeps it.
size_t DebugScrubCredentials(char* text, size_t len);
