// Everything the driver sees of the kernel on the host: the stand-in for the
// DDK headers. driver/platform.h includes this on the host build.
#pragma once

#include "km/ntdef.h"
#include "km/ke.h"       // IRQL, spin locks, events, waits, DPCs, timers, threads, interlocked
#include "km/ex.h"       // pool, fast mutexes
#include "km/rtl.h"      // strings, memory, lists, registry helpers
#include "km/zw.h"       // registry keys and values, handles
#include "km/io.h"       // driver and device objects, IRPs, cancellation, names, work items
#include "km/po.h"       // power
#include "km/usb.h"      // URBs, descriptors, the USB bus library
#include "km/ntddser.h"  // serial device-control codes and records
