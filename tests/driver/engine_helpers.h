// Helpers for the tests of the wait, purge, immediate-character and
// XOFF-counter engines on a started port (open_port_fixture.h): the
// scripted modem, bounded waits that fail a test instead of hanging it,
// and the overlapped wait of the Win32 comm layer.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "open_port_fixture.h"
#include "sim/app.h"
#include "sim/comm.h"

namespace engine_test {

using open_port_test::SleepMs;
using open_port_test::StartedPort;

// A started port on a scripted modem, opened, with the receive loop
// running: the fixture of the engine tests.
class EngineTest : public open_port_test::OpenPortTest {
 protected:
  static void InOpenPort(const std::function<void(StartedPort&, sim::app::File*)>& body) {
    InStartedPort(open_port_test::Modem(), [&](StartedPort& p) {
      std::unique_ptr<sim::app::File> file;
      ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
      SleepMs(100);  // the receive loop starts 100 ms after the open
      body(p, file.get());
      if (file->is_open()) file->Close();
    });
  }
  void WithOpenPort(const std::function<void(StartedPort&, sim::app::File*)>& body) {
    Run([&] { InOpenPort(body); });
  }
};

inline usbsim::ScriptedModem& Scripted(StartedPort& p) {
  return *static_cast<usbsim::ScriptedModem*>(p.modem);
}

// Whether `r` completes within `ms` milliseconds of virtual time.
inline bool EndsWithin(const sim::app::RequestPtr& r, int ms) {
  for (int i = 0; i < ms && !r->done(); ++i) SleepMs(1);
  return r->done();
}

// `r` must complete within `ms`; if it does not, it is cancelled (so that
// the test fails instead of hanging) and the result says so.
inline bool MustEnd(const sim::app::RequestPtr& r, int ms, const char* what) {
  if (EndsWithin(r, ms)) return true;
  ADD_FAILURE() << what << ": still pending after " << ms << " ms";
  r->Cancel();
  EndsWithin(r, 100);
  EXPECT_TRUE(r->done()) << what << ": not even its cancel completed it";
  return false;
}

// `r` must be completed and its dispatch routine returned within `ms`,
// what a synchronous call waits for. One that is not is left as it is, so
// that whatever lets it go later can still end the test.
inline bool MustReturn(const sim::app::RequestPtr& r, int ms, const char* what) {
  for (int i = 0; i < ms && !(r->done() && r->dispatched()); ++i) SleepMs(1);
  if (r->done() && r->dispatched()) return true;
  ADD_FAILURE() << what << ": has not returned after " << ms << " ms";
  return false;
}

// The overlapped call of `ov` must complete within `ms` (it may have
// completed inside the call already); if it does not, it is cancelled and
// the result says so. Its status and Information are then in ov->Internal
// and ov->InternalHigh, its output in the caller's variable.
inline bool OverlappedMustEnd(sim::app::File* file, sim::win32::OVERLAPPED* ov, int ms,
                              const char* what) {
  for (int i = 0; i < ms && !sim::win32::HasOverlappedIoCompleted(ov); ++i) SleepMs(1);
  if (sim::win32::HasOverlappedIoCompleted(ov)) return true;
  ADD_FAILURE() << what << ": still pending after " << ms << " ms";
  sim::win32::CancelIoEx(file, ov);
  for (int i = 0; i < 100 && !sim::win32::HasOverlappedIoCompleted(ov); ++i) SleepMs(1);
  EXPECT_TRUE(sim::win32::HasOverlappedIoCompleted(ov)) << what << ": not even its cancel completed it";
  return false;
}

inline NTSTATUS StatusOf(const sim::win32::OVERLAPPED& ov) {
  return static_cast<NTSTATUS>(static_cast<ULONG>(ov.Internal));
}

// OverlappedMustEnd, then whether the call succeeded (GetOverlappedResult;
// GetLastError() tells why not).
inline bool OverlappedEnds(sim::app::File* file, sim::win32::OVERLAPPED* ov, int ms,
                           const char* what) {
  if (!OverlappedMustEnd(file, ov, ms, what)) return false;
  DWORD bytes = 0;
  return sim::win32::GetOverlappedResult(file, ov, &bytes, TRUE) != 0;
}

// Waits (overlapped) for an event of the current mask; the call must be
// left pending by the driver. Returns whether it was.
inline bool ArmWait(sim::app::File* file, DWORD* events, sim::win32::OVERLAPPED* ov) {
  *events = 0xDEADBEEF;
  sim::win32::SetLastError(0);
  bool pending = !sim::win32::WaitCommEvent(file, events, ov) &&
                 sim::win32::GetLastError() == sim::win32::ERROR_IO_PENDING;
  EXPECT_TRUE(pending) << "the wait did not wait: error " << sim::win32::GetLastError() << " events " << *events;
  return pending;
}

}  // namespace engine_test
