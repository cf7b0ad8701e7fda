// Hooks between the kernel core (scheduler, dispatcher objects, DPCs, locks)
// and the other platform services (pool, object manager, I/O manager).
// Platform code only; the driver never includes it.
#pragma once

#include <cstddef>
#include <string>

#include "km/ke.h"

struct _OBJECT_TYPE {
  const char* Name;  // matches HandleObject::TypeName() of its objects
};

namespace sim {

enum class LockKind { SpinLock, FastMutex };

// The pool calls this when a block is freed, before it is overwritten. It
// reports a finding when the range still holds a queued DPC, an armed timer,
// a dispatcher object some fiber waits on, or a lock some fiber holds, and
// then unhooks those objects so the simulator never touches the freed memory.
void CheckFreedRange(const void* begin, size_t bytes);

// Whether `object` lies in freed pool that is still quarantined, so that a
// kernel routine given it reports the use instead of touching the memory;
// `description` names the block and who freed it.
bool InFreedMemory(const void* object, std::string* description);

// Object manager reference counts on object bodies (thread objects, file
// objects, device objects). ObfReferenceObject and ObfDereferenceObject use
// these; a release of a body nobody referenced is a finding.
void ObjectAddReference(const void* body);
LONG_PTR ObjectReleaseReference(const void* body);  // count left; -1 when unknown

// Named fiber bookkeeping for reports.
const char* IrqlName(KIRQL irql);

}  // namespace sim
