// The engine's process-wide objects, built in load order and torn down in the
// reverse order:
//   1. the monitor instance table (session engine)
//   2. the timer service, stopped, with no slot table
//   3. the socket library clean-up registration (socket process)
//   4. the network settings
//   5. the engine log: closed, mask 0xFFFF, name "mv", no outputs
//   6. the sandbox with an empty root
// The module that carries the engine holds one CMVGlobals while it is loaded.
#pragma once

void mvGlobalsBuild();
void mvGlobalsTeardown();

class CMVGlobals {
 public:
  CMVGlobals() { mvGlobalsBuild(); }
  ~CMVGlobals() { mvGlobalsTeardown(); }
  CMVGlobals(const CMVGlobals&) = delete;
  CMVGlobals& operator=(const CMVGlobals&) = delete;
};
