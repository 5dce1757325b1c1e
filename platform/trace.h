// Debugger-output sink. Off by default; with BRISCA_TRACE=1 in the environment
// every text goes to stderr as it stands (the caller supplies any line end).
#pragma once

namespace brisca {

// Hands one text to the debugger output. Thread-safe; a null text is ignored.
void TraceOutput(const char* text);

// Whether texts handed to TraceOutput go anywhere (read once per process).
bool TraceEnabled();

}  // namespace brisca
