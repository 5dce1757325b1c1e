// The module object: its lock count and the control's class factory.
#pragma once
#include "platform/com/classfactory.h"

namespace brisca {

// Every live control and every LockServer(TRUE) holds one lock.
void ModuleLock();
void ModuleUnlock();
long ModuleLockCount();

// The class factory of the control (a process-wide object).
IClassFactory* BriscaClassFactory();

}  // namespace brisca
