// The one place that knows which target the driver is built for.
//
// Windows: mingw-w64's DDK headers. Host: the user-mode kernel in platform/.
// Every other driver file includes this header (usually through driver.h)
// and uses the kernel API under its Windows names only.
#pragma once

#if defined(_WIN32) || defined(__MINGW64__)

// mingw-w64's intrin.h defines InterlockedBitTestAndSet/Reset as intrinsics
// and wdm.h defines them again as inline routines; C++ rejects the second
// definition. Marking the intrinsic versions as already defined keeps wdm.h's.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset

// Order matters: ntddk.h brings the base types the USB headers assume.
#include <ntddk.h>
#include <usb.h>
// usbdlib.h declares the bus library without C linkage; usbd.lib exports
// the plain C names.
extern "C" {
#include <usbdlib.h>
}
#include <usbioctl.h>
// initguid.h right before ntddser.h so that only the serial interface GUIDs
// are defined here (as selectany data, so each translation unit may hold them).
#include <initguid.h>
#include <ntddser.h>

// mingw-w64's wdm.h lacks the type check of RtlQueryRegistryValues (in the
// kernel since Windows 8; older kernels ignore the flag). With it a direct
// query refuses a value of the wrong type instead of storing, say, a string
// descriptor into a four-byte field.
#ifndef RTL_QUERY_REGISTRY_TYPECHECK
#define RTL_QUERY_REGISTRY_TYPECHECK 0x00000100
#define RTL_QUERY_REGISTRY_TYPECHECK_SHIFT 24
#endif

// A broken contract on the real kernel stops the machine with the expression
// and the file in the bug check parameters, where a dump shows them. The
// code reads "COMX" when printed as text.
#define DRIVER_ASSERT_BUGCHECK_CODE 0x434F4D58UL
#define DRIVER_ASSERT(condition)                                              \
  ((condition) ? (void)0                                                      \
               : KeBugCheckEx(DRIVER_ASSERT_BUGCHECK_CODE, (ULONG_PTR)__LINE__, \
                              (ULONG_PTR)__FILE__, (ULONG_PTR) #condition, 0))

// An intended race is plain code on the real kernel.
#define DRIVER_BENIGN_RACE(expression) (expression)

#else

#include "km/kernel.h"
#include "km/driver_assert.h"

// On the host a broken contract is a verifier finding: the test that broke
// it fails, and the driver goes on as the kernel would have no chance to.
#define DRIVER_ASSERT(condition) \
  ((condition) ? (void)0 : DriverAssertFailed(#condition, __FILE__, __LINE__))

// DRIVER_BENIGN_RACE(expression): the value of `expression`, whose memory
// accesses race with another context on purpose (a flag read without its
// lock, where a stale value is harmless and the reason is written beside
// it). The race build's detector neither watches nor checks them; every
// other build reads it as plain code.
#if defined(__SANITIZE_THREAD__)
#include "km/driver_race.h"
#define DRIVER_BENIGN_RACE(expression) (DriverRaceIgnoreBegin(), DriverRaceIgnoreEnd(expression))
#else
#define DRIVER_BENIGN_RACE(expression) (expression)
#endif

#endif
