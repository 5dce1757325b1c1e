// Removes the user part of every URL in a log text.
#pragma once
#include <cstddef>

// Edits text[0..len) in place; gives the new length. After each "://", everything up to the
// last '@' before the next blank (or the end of the text) is removed, whatever stands there:
// "scheme://user:p/w@host/x" becomes "scheme://host/x".
size_t DebugScrubCredentials(char* text, size_t len);
