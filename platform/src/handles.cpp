// Handles: small integers (multiples of four, as on Windows) naming kernel
// objects, handed out in a fixed order so that runs are reproducible; and the
// object manager's reference counts on object bodies.
#include <cstring>

#include "km/zw.h"
#include "sim/sched.h"

namespace sim {

// The value is taken before the counter moves on, so calls in a row give values four apart: with
// next_handle at 8 the first call returns 8 and the next 12. DropHandle gives no value back, so a
// closed handle misses in the table instead of naming a newer object.
HANDLE MakeHandle(HandleObject* object) {
  World::Impl* w = CurrentImpl();
  if (!w || !object) return nullptr;
  uintptr_t value = w->next_handle;
  w->next_handle += 4;
  w->handles.emplace(value, object);
  return reinterpret_cast<HANDLE>(value);
}

HandleObject* LookupHandle(HANDLE handle) {
  World::Impl* w = CurrentImpl();
  if (!w) return nullptr;
  auto it = w->handles.find(reinterpret_cast<uintptr_t>(handle));
  return it == w->handles.end() ? nullptr : it->second;
}

void DropHandle(HANDLE handle) {
  if (World::Impl* w = CurrentImpl()) w->handles.erase(reinterpret_cast<uintptr_t>(handle));
}

void ObjectAddReference(const void* body) {
  if (World::Impl* w = CurrentImpl()) ++w->references[body];
}

// Returns the count that is left, or -1 when the body has no entry. A count of 1 drops to 0 and
// loses its entry, so one release too many finds nothing and gets -1, which ObfDereferenceObject
// turns into a report.
LONG_PTR ObjectReleaseReference(const void* body) {
  World::Impl* w = CurrentImpl();
  if (!w) return -1;
  auto it = w->references.find(body);
  if (it == w->references.end()) return -1;
  LONG_PTR left = --it->second;
  if (left == 0) {
    w->references.erase(it);
    // The last reference to a finished thread may have kept its record.
    auto held = w->finished_but_held.find(body);
    if (held != w->finished_but_held.end()) w->Reclaim(held->second);
  }
  return left;
}

}  // namespace sim

NTSTATUS ZwClose(HANDLE Handle) {
  sim::HandleObject* object = sim::LookupHandle(Handle);
  if (!object) return STATUS_INVALID_HANDLE;
  // Drop first: Close may destroy the object.
  sim::DropHandle(Handle);
  return object->Close();
}

namespace {
_OBJECT_TYPE g_thread_type{"Thread"};
POBJECT_TYPE g_thread_type_pointer = &g_thread_type;
}  // namespace

POBJECT_TYPE* PsThreadType = &g_thread_type_pointer;

// The reference is counted only after the handle, the type and the body have all passed, so a
// caller that gets an error owes no dereference and, past the first check, finds *Object null.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
                                   POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                                   PVOID* Object, POBJECT_HANDLE_INFORMATION HandleInformation) {
  (void)AccessMode;
  if (!Object) return STATUS_INVALID_PARAMETER;
  *Object = nullptr;
  sim::HandleObject* object = sim::LookupHandle(Handle);
  if (!object) return STATUS_INVALID_HANDLE;
  // Types are compared by the text of their names, not by address. A null ObjectType, or one
  // without a name, skips the comparison.
  if (ObjectType && ObjectType->Name && std::strcmp(ObjectType->Name, object->TypeName()) != 0)
    return STATUS_OBJECT_TYPE_MISMATCH;
  void* body = object->ReferenceBody();
  if (!body) return STATUS_OBJECT_TYPE_MISMATCH;
  sim::ObjectAddReference(body);
  *Object = body;
  if (HandleInformation) {
    HandleInformation->HandleAttributes = 0;
    HandleInformation->GrantedAccess = DesiredAccess;
  }
  return STATUS_SUCCESS;
}

LONG_PTR ObfReferenceObject(PVOID Object) {
  sim::ObjectAddReference(Object);
  sim::World::Impl* w = sim::CurrentImpl();
  return w ? w->references[Object] : 1;
}

LONG_PTR ObfDereferenceObject(PVOID Object) {
  LONG_PTR left = sim::ObjectReleaseReference(Object);
  if (left < 0) {
    sim::Report("ob.dereference-unreferenced",
                "ObDereferenceObject on an object that holds no reference");
    return 0;
  }
  return left;
}
