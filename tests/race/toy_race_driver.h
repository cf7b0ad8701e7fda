// Toy driver routines for the race detector's tests, compiled with the
// driver's instrumentation (toy_race_driver.cpp): the same handover of a
// value from one thread to another, racy and properly synchronised.
#pragma once

#include "driver/platform.h"

struct ToyShared {
  LONG value;          // the data handed over
  LONG ready;          // interlocked: the value is there
  KSPIN_LOCK lock;
  KEVENT valueSet;     // notification: the value is there
  KDPC dpc;
  LONG seen;           // what the DPC read
};

struct ToyRecord {     // a device extension, deleted once no reference is left
  PDEVICE_OBJECT device;
  LONG references;     // interlocked
  KEVENT lastGone;     // synchronization: references fell to 0
};

VOID ToyInitialize(ToyShared* t);

// Plain accesses: nothing orders them.
VOID ToyWritePlain(ToyShared* t, LONG v);
LONG ToyReadPlain(ToyShared* t);
LONG ToyReadBenign(ToyShared* t);  // the same read, annotated as intended

// Under the spin lock.
VOID ToyWriteLocked(ToyShared* t, LONG v);
LONG ToyReadLocked(ToyShared* t);

// The value, then the event; the reader waits first.
VOID ToyWriteThenSignal(ToyShared* t, LONG v);
LONG ToyWaitThenRead(ToyShared* t);

// The value, then an interlocked flag; the reader tests the flag first.
VOID ToyWriteThenPublish(ToyShared* t, LONG v);
BOOLEAN ToyReadIfPublished(ToyShared* t, LONG* v);

// The value, then a DPC that reads it.
VOID ToyWriteThenQueueDpc(ToyShared* t, LONG v);

// Dropping a reference: the decrement, then the event (the last
// reference's holder touches the record after the count let it go), or
// the event while the record is still held.
ToyRecord* ToyNewRecord(PDRIVER_OBJECT driver, LONG references);
VOID ToyDropDecrementThenSignal(ToyRecord* r);
VOID ToyDeleteWhenUnreferenced(ToyRecord* r);

// The sound form: whoever drops the last reference deletes the record, and
// nobody touches it after their own decrement.
VOID ToyDropAndFreeLast(ToyRecord* r);

// A create refused by a dispatch routine that goes on using its device
// after completing the request and signalling lastGone, as a routine may:
// the I/O manager holds the device until the routine has returned.
// ToyDeleteOnceCreateRefused deletes the device as soon as lastGone is set.
PDEVICE_OBJECT ToyNewNamedDevice(PDRIVER_OBJECT driver, PCWSTR name);
NTSTATUS ToyCreateFailsThenTouches(PDEVICE_OBJECT device, PIRP irp);
VOID ToyDeleteOnceCreateRefused(PDEVICE_OBJECT device);
