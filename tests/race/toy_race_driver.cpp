// Compiled like the driver in the race build (instrumented), so that every
// access here is one the detector sees.
#include "race/toy_race_driver.h"

// Sets up everything except dpc, which ToyWriteThenQueueDpc initialises itself before each
// queueing.
VOID ToyInitialize(ToyShared* t) {
  t->value = 0;
  t->ready = 0;
  t->seen = 0;
  KeInitializeSpinLock(&t->lock);
  // A notification event stays signalled, so one ToyWriteThenSignal lets every later
  // ToyWaitThenRead through; an auto-resetting event would release one wait only.
  KeInitializeEvent(&t->valueSet, NotificationEvent, FALSE);
}

VOID ToyWritePlain(ToyShared* t, LONG v) { t->value = v; }
LONG ToyReadPlain(ToyShared* t) { return t->value; }
LONG ToyReadBenign(ToyShared* t) { return DRIVER_BENIGN_RACE(t->value); }

VOID ToyWriteLocked(ToyShared* t, LONG v) {
  KIRQL irql;
  KeAcquireSpinLock(&t->lock, &irql);
  t->value = v;
  KeReleaseSpinLock(&t->lock, irql);
}

LONG ToyReadLocked(ToyShared* t) {
  KIRQL irql;
  KeAcquireSpinLock(&t->lock, &irql);
  LONG v = t->value;
  KeReleaseSpinLock(&t->lock, irql);
  return v;
}

VOID ToyWriteThenSignal(ToyShared* t, LONG v) {
  t->value = v;
  KeSetEvent(&t->valueSet, IO_NO_INCREMENT, FALSE);
}

LONG ToyWaitThenRead(ToyShared* t) {
  KeWaitForSingleObject(&t->valueSet, Executive, KernelMode, FALSE, NULL);
  return t->value;
}

VOID ToyWriteThenPublish(ToyShared* t, LONG v) {
  t->value = v;
  InterlockedExchange(&t->ready, 1);
}

BOOLEAN ToyReadIfPublished(ToyShared* t, LONG* v) {
  // Exchanging 0 for 0 never changes ready, so this is an interlocked read of the flag. While it
  // is 0, the function returns without touching value or *v.
  if (InterlockedCompareExchange(&t->ready, 0, 0) == 0) {
    return FALSE;
  }
  *v = t->value;
  return TRUE;
}

static VOID ToyDpc(PKDPC dpc, PVOID context, PVOID a1, PVOID a2) {
  UNREFERENCED_PARAMETER(dpc);
  UNREFERENCED_PARAMETER(a1);
  UNREFERENCED_PARAMETER(a2);
  ToyShared* t = (ToyShared*)context;
  t->seen = t->value;
}

VOID ToyWriteThenQueueDpc(ToyShared* t, LONG v) {
  KeInitializeDpc(&t->dpc, ToyDpc, t);
  // The write must precede the insertion, which is what orders it before ToyDpc's read: with v =
  // 7, the DPC copies 7 into seen.
  t->value = v;
  KeInsertQueueDpc(&t->dpc, NULL, NULL);
}

ToyRecord* ToyNewRecord(PDRIVER_OBJECT driver, LONG references) {
  PDEVICE_OBJECT device = NULL;
  // The record is the device extension, so it lives exactly as long as the device and needs no
  // free of its own.
  if (!NT_SUCCESS(IoCreateDevice(driver, sizeof(ToyRecord), NULL, FILE_DEVICE_UNKNOWN, 0, FALSE,
                                 &device))) {
    return NULL;
  }
  ToyRecord* r = (ToyRecord*)device->DeviceExtension;
  r->device = device;
  r->references = references;
  KeInitializeEvent(&r->lastGone, SynchronizationEvent, FALSE);
  return r;
}

VOID ToyDropDecrementThenSignal(ToyRecord* r) {
  // From 3 references the decrements return 2, 1 and 0, so one caller alone sets the event.
  if (InterlockedDecrement(&r->references) == 0) {
    KeSetEvent(&r->lastGone, IO_NO_INCREMENT, FALSE);
  }
}

VOID ToyDeleteWhenUnreferenced(ToyRecord* r) {
  // The count decides, not the event: if it is already 0 the wait is skipped, and after a wake-up
  // it is read again.
  while (InterlockedCompareExchange(&r->references, 0, 0) != 0) {
    KeWaitForSingleObject(&r->lastGone, Executive, KernelMode, FALSE, NULL);
  }
  IoDeleteDevice(r->device);
}

VOID ToyDropAndFreeLast(ToyRecord* r) {
  // Copied while the caller's reference still holds the record; after the decrement another holder
  // may delete it, and r->device with it.
  PDEVICE_OBJECT device = r->device;
  if (InterlockedDecrement(&r->references) == 0) {
    IoDeleteDevice(device);
  }
}

PDEVICE_OBJECT ToyNewNamedDevice(PDRIVER_OBJECT driver, PCWSTR name) {
  UNICODE_STRING deviceName;
  RtlInitUnicodeString(&deviceName, name);
  PDEVICE_OBJECT device = NULL;
  if (!NT_SUCCESS(IoCreateDevice(driver, sizeof(ToyRecord), &deviceName, FILE_DEVICE_UNKNOWN, 0,
                                 FALSE, &device))) {
    return NULL;
  }
  ToyRecord* r = (ToyRecord*)device->DeviceExtension;
  r->device = device;
  r->references = 0;
  KeInitializeEvent(&r->lastGone, NotificationEvent, FALSE);
  driver->MajorFunction[IRP_MJ_CREATE] = ToyCreateFailsThenTouches;
  // The I/O manager refuses opens while this flag is set, and clears it itself only for devices
  // created in DriverEntry.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return device;
}

NTSTATUS ToyCreateFailsThenTouches(PDEVICE_OBJECT device, PIRP irp) {
  ToyRecord* r = (ToyRecord*)device->DeviceExtension;
  // The status goes in before completion, since the IRP no longer belongs to the routine
  // afterwards; the return below therefore repeats the constant.
  irp->IoStatus.Status = STATUS_DELETE_PENDING;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  KeSetEvent(&r->lastGone, IO_NO_INCREMENT, FALSE);
  r->references = r->references + 1;
  return STATUS_DELETE_PENDING;
}

VOID ToyDeleteOnceCreateRefused(PDEVICE_OBJECT device) {
  ToyRecord* r = (ToyRecord*)device->DeviceExtension;
  KeWaitForSingleObject(&r->lastGone, Executive, KernelMode, FALSE, NULL);
  IoDeleteDevice(device);
}
