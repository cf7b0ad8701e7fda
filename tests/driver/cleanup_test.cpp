// Cleanup, file information and the requests passed to the bus driver,
// through the driver's own dispatch routines: the last handle's cleanup
// cancels what is pending on the port (also racing the requests' own
// completion), the information classes a port answers, WMI requests and
// power requests reaching the bus driver, also after a surprise removal.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "control_helpers.h"
#include "device_start_fixture.h"
#include "open_port_fixture.h"
#include "sim/iomgr.h"
#include "sim/power.h"

namespace {

using namespace open_port_test;
using namespace control_test;

class Cleanup : public OpenPortTest {};

// The bus driver's answer to the WMI query below (STATUS_WMI_GUID_NOT_FOUND).
constexpr NTSTATUS kWmiGuidNotFound = NTSTATUS(0xC0000295L);

// What the bus driver saw of the WMI requests that reached it.
struct SeenWmi {
  UCHAR minor;
  ULONG_PTR providerId;
  PVOID dataPath;
  ULONG bufferSize;
};
std::vector<SeenWmi> g_seenWmi;

NTSTATUS RecordWmi(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  g_seenWmi.push_back({sp->MinorFunction, sp->Parameters.WMI.ProviderId,
                       sp->Parameters.WMI.DataPath, sp->Parameters.WMI.BufferSize});
  irp->IoStatus.Status = kWmiGuidNotFound;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return kWmiGuidNotFound;
}

// Sends a WMI query to the top of `device`'s stack; the bus driver's
// system-control routine is replaced by the recorder meanwhile.
NTSTATUS SendWmi(PDEVICE_OBJECT device, PDEVICE_OBJECT pdo) {
  PDRIVER_DISPATCH& entry = pdo->DriverObject->MajorFunction[IRP_MJ_SYSTEM_CONTROL];
  PDRIVER_DISPATCH saved = entry;
  entry = RecordWmi;
  static int dataPath;
  sim::IrpRequest request;
  request.major = IRP_MJ_SYSTEM_CONTROL;
  request.minor = IRP_MN_QUERY_ALL_DATA;
  request.fill = [](PIO_STACK_LOCATION sp) {
    sp->Parameters.WMI.ProviderId = 0x1234;
    sp->Parameters.WMI.DataPath = &dataPath;
    sp->Parameters.WMI.BufferSize = 77;
  };
  NTSTATUS status = sim::SendIrpAndWait(device, request).Status;
  entry = saved;
  return status;
}

void ExpectWmiPassedOnce(size_t before) {
  ASSERT_EQ(g_seenWmi.size(), before + 1) << "the WMI request did not reach the bus driver";
  const SeenWmi& seen = g_seenWmi.back();
  EXPECT_EQ(seen.minor, IRP_MN_QUERY_ALL_DATA);
  EXPECT_EQ(seen.providerId, 0x1234u);
  EXPECT_NE(seen.dataPath, nullptr);
  EXPECT_EQ(seen.bufferSize, 77u);
}

// Whether `r` has ended, cancelling it (with a bounded wait) when it has
// not: a request left behind fails the test instead of hanging it. A
// completion that was already under way when the cleanup came (the write
// path finishing the request on the DPC fiber, say) may still be running
// when the cleanup returns: it gets the moment it needs, and `graceMs`
// more where the test's request has another holder that finishes it.
bool EndedByCleanup(const sim::app::RequestPtr& r, int graceMs = 0) {
  if (!r->done()) SleepMs(1);
  for (int i = 0; i < graceMs && !r->done(); ++i) SleepMs(1);
  EXPECT_TRUE(r->done()) << "pending after cleanup";
  if (!r->done()) {
    r->Cancel();
    SleepMs(50);
  }
  EXPECT_TRUE(r->done()) << "never completed";
  return r->done();
}

// The last handle's cleanup while every request of `pending` waits: each
// ends cancelled with Information 0 before the cleanup returns, and the
// close succeeds. FALSE when one did not end.
bool CleanupCancelsAll(sim::app::File* file, const std::vector<sim::app::RequestPtr>& pending) {
  for (size_t i = 0; i < pending.size(); ++i) EXPECT_FALSE(pending[i]->done()) << i;
  EXPECT_EQ(file->Cleanup(), STATUS_SUCCESS);
  for (const auto& r : pending) {
    if (!EndedByCleanup(r)) return false;
    EXPECT_EQ(r->result().status, STATUS_CANCELLED);
    EXPECT_EQ(r->result().information, 0u);
  }
  EXPECT_EQ(file->Close(), STATUS_SUCCESS);
  return true;
}

// Reads that wait for characters, a write held by XOFF and a flush behind
// it: cleanup cancels them all before it completes, and the port opens
// again afterwards.
TEST_F(Cleanup, LastHandleCancelsPendingReadsWritesAndFlushes) {
  ForEachSeed(100, [&] {
    InStartedPort(Modem(), [&](StartedPort& p) {
      std::unique_ptr<sim::app::File> file;
      ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
      auto read = file->ReadAsync(10);  // no time-outs: waits for all ten
      SleepMs(1);
      auto queuedRead = file->ReadAsync(5);
      ASSERT_EQ(Control(*file, IOCTL_SERIAL_SET_XOFF).status, STATUS_SUCCESS);
      const std::string data(100, 'w');
      auto write = file->WriteAsync(data.data(), ULONG(data.size()));
      SleepMs(1);
      auto flush = file->FlushAsync();
      SleepMs(1);  // requests that arrive while a flush is being queued are refused
      auto queuedWrite = file->WriteAsync(data.data(), ULONG(data.size()));
      SleepMs(1);
      if (!CleanupCancelsAll(file.get(), {read, queuedRead, write, flush, queuedWrite})) return;

      ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
      EXPECT_EQ(file->Write("again").status, STATUS_SUCCESS);
      file->Close();
    });
  });
}

// What waits on the line rather than in a queue: an armed wait, an XOFF
// counter that counts (no time-out), an immediate character held behind a
// break (no write time-outs). Cleanup cancels them all, and the port opens
// again with nothing left of them.
TEST_F(Cleanup, LastHandleCancelsTheArmedWaitTheCounterAndTheImmediateCharacter) {
  WithStartedPort(Modem(), [&](StartedPort& p) {
    std::unique_ptr<sim::app::File> file;
    ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
    const ULONG mask = SERIAL_EV_RXCHAR;
    ASSERT_EQ(Control(*file, IOCTL_SERIAL_SET_WAIT_MASK, Of(mask)).status, STATUS_SUCCESS);
    auto wait = file->DeviceControlAsync(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, 4);
    SERIAL_XOFF_COUNTER counting{0, 5, 0x13};
    auto counter = file->DeviceControlAsync(IOCTL_SERIAL_XOFF_COUNTER, &counting,
                                            sizeof counting, 0);
    for (int i = 0; i < 50 && p.port->currentXoffCounter == nullptr; ++i) SleepMs(1);
    ASSERT_NE(p.port->currentXoffCounter, nullptr);
    ASSERT_EQ(Control(*file, IOCTL_SERIAL_SET_BREAK_ON).status, STATUS_SUCCESS);
    auto immediate = file->DeviceControlAsync(IOCTL_SERIAL_IMMEDIATE_CHAR, "!", 1, 0);
    SleepMs(5);
    if (!CleanupCancelsAll(file.get(), {wait, counter, immediate})) return;
    EXPECT_EQ(p.port->charsQueuedToWrite, 0u);

    ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
    ASSERT_EQ(Control(*file, IOCTL_SERIAL_SET_WAIT_MASK, Of(mask)).status, STATUS_SUCCESS);
    wait = file->DeviceControlAsync(IOCTL_SERIAL_WAIT_ON_MASK, nullptr, 0, 4);
    SleepMs(100);  // the receive loop runs from 100 ms after the open
    static_cast<usbsim::ScriptedModem*>(p.modem)->Push("a");
    EXPECT_EQ(wait->Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(As<ULONG>(wait->result()), ULONG(SERIAL_EV_RXCHAR));
    file->Close();
  });
}

// Cleanup while XON lets the held write go: each request ends once, sent
// or cancelled, and nothing stays behind.
TEST_F(Cleanup, RacingTheRequestsOwnCompletionLeavesNothingPending) {
  ForEachSeed(200, [&] {
    InStartedPort(Modem(), [&](StartedPort& p) {
      std::unique_ptr<sim::app::File> file;
      ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
      SleepMs(100);  // the receive loop runs from 100 ms after the open
      ASSERT_EQ(Control(*file, IOCTL_SERIAL_SET_XOFF).status, STATUS_SUCCESS);
      const std::string data(600, 'x');  // several blocks of the transmit path
      auto write = file->WriteAsync(data.data(), ULONG(data.size()));
      auto second = file->WriteAsync(data.data(), ULONG(data.size()));
      auto read = file->ReadAsync(3);
      // In the driver before the cleanup: a request sent after it is the
      // next open's business, not this cleanup's.
      for (const auto& r : {write, second, read}) r->WaitDispatched();
      SleepMs(1);
      auto xon = file->DeviceControlAsync(IOCTL_SERIAL_SET_XON, nullptr, 0, 0);
      static_cast<usbsim::ScriptedModem*>(p.modem)->Push("abc");
      EXPECT_EQ(file->Cleanup(), STATUS_SUCCESS);
      for (const auto& r : {write, second, read}) {
        if (!EndedByCleanup(r, 10)) return;
        NTSTATUS status = r->result().status;
        EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_CANCELLED) << status;
      }
      EXPECT_EQ(xon->Wait().status, STATUS_SUCCESS);
      EXPECT_EQ(file->Close(), STATUS_SUCCESS);
      EXPECT_EQ(p.port->charsQueuedToWrite, 0u);
      EXPECT_EQ(p.port->currentWrite, nullptr);
      EXPECT_EQ(p.port->currentRead, nullptr);
    });
  });
}

// The last handle goes while another thread's flush is being queued (when
// admission refuses everything else): the cleanup still cancels.
TEST_F(Cleanup, FlushBeingQueuedDoesNotKeepCleanupFromCancelling) {
  ForEachSeed(200, [&] {
    InStartedPort(Modem(), [&](StartedPort& p) {
      std::unique_ptr<sim::app::File> file;
      ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
      auto read = file->ReadAsync(10);
      SleepMs(1);
      auto flush = file->FlushAsync();
      EXPECT_EQ(file->Cleanup(), STATUS_SUCCESS);
      if (!EndedByCleanup(read)) return;
      EXPECT_EQ(read->result().status, STATUS_CANCELLED);
      NTSTATUS flushed = flush->Wait().status;
      EXPECT_TRUE(flushed == STATUS_SUCCESS || flushed == STATUS_CANCELLED) << flushed;
      // The flush completes before its dispatch routine is done admitting;
      // the close is not this test's race.
      flush->WaitDispatched();
      EXPECT_EQ(file->Close(), STATUS_SUCCESS);
    });
  });
}

TEST_F(Cleanup, FileInformationOfAPort) {
  WithStartedPort(Modem(), [&](StartedPort& p) {
    std::unique_ptr<sim::app::File> file;
    ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
    sim::app::Result standard = file->QueryInformation(FileStandardInformation, 64);
    EXPECT_EQ(standard.status, STATUS_SUCCESS);
    EXPECT_EQ(standard.information, sizeof(FILE_STANDARD_INFORMATION));
    EXPECT_EQ(standard.data, Bytes(sizeof(FILE_STANDARD_INFORMATION), 0));
    sim::app::Result position = file->QueryInformation(FilePositionInformation, 8);
    EXPECT_EQ(position.status, STATUS_SUCCESS);
    EXPECT_EQ(position.information, 8u);
    EXPECT_EQ(position.data, Bytes(8, 0));
    EXPECT_EQ(file->QueryInformation(FileBasicInformation, 64).status, STATUS_INVALID_PARAMETER);

    FILE_END_OF_FILE_INFORMATION eof{};
    eof.EndOfFile.QuadPart = 12345;
    EXPECT_EQ(file->SetInformation(FileEndOfFileInformation, &eof, sizeof(eof)).status,
              STATUS_SUCCESS);
    FILE_ALLOCATION_INFORMATION allocation{};
    EXPECT_EQ(
        file->SetInformation(FileAllocationInformation, &allocation, sizeof(allocation)).status,
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(file->QueryInformation(FilePositionInformation, 8).data, Bytes(8, 0));
    file->Close();
  });
}

// A WMI request goes to the bus driver untouched, open or not.
TEST_F(Cleanup, SystemControlReachesTheBusDriver) {
  WithStartedPort(Modem(), [&](StartedPort& p) {
    size_t before = g_seenWmi.size();
    EXPECT_EQ(SendWmi(p.device, p.usb->pdo()), kWmiGuidNotFound);
    ExpectWmiPassedOnce(before);
    std::unique_ptr<sim::app::File> file;
    ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
    before = g_seenWmi.size();
    EXPECT_EQ(SendWmi(p.device, p.usb->pdo()), kWmiGuidNotFound);
    ExpectWmiPassedOnce(before);
    file->Close();
  });
}

// The machine sleeps and wakes with the port open: the bus driver answers
// every power request, none is failed, and the port still works.
TEST_F(Cleanup, PowerRequestsReachTheBusDriverAndNoneFails) {
  WithStartedPort(Modem<usbsim::LoopbackModem>(), [&](StartedPort& p) {
    std::unique_ptr<sim::app::File> file;
    ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
    sim::PowerOutcome sleep = sim::PoSetSystemPower(PowerSystemSleeping3);
    EXPECT_EQ(sleep.status, STATUS_SUCCESS);
    EXPECT_EQ(sleep.reached, PowerSystemSleeping3);
    ASSERT_FALSE(sleep.steps.empty());
    for (const sim::PowerStep& step : sleep.steps) EXPECT_EQ(step.status, STATUS_SUCCESS);
    sim::PowerOutcome wake = sim::PoSetSystemPower(PowerSystemWorking);
    EXPECT_EQ(wake.status, STATUS_SUCCESS);
    for (const sim::PowerStep& step : wake.steps) EXPECT_EQ(step.status, STATUS_SUCCESS);

    ASSERT_EQ(
        Control(*file, IOCTL_SERIAL_SET_TIMEOUTS, Of(SERIAL_TIMEOUTS{0, 0, 500, 0, 0})).status,
        STATUS_SUCCESS);
    SleepMs(100);
    EXPECT_EQ(file->Write("ping").status, STATUS_SUCCESS);
    sim::app::Result echo = file->Read(4);
    EXPECT_EQ(std::string(echo.data.begin(), echo.data.end()), "ping");
    file->Close();
  });
}

class CleanupAfterRemoval : public start_test::DeviceStartTest {};

// After a surprise removal: WMI still reaches the bus driver, the file
// requests are refused, and the last handle's cleanup succeeds.
TEST_F(CleanupAfterRemoval, SurpriseRemovedPortPassesWmiRefusesFileRequestsAndCleansUp) {
  WithMachine([&](Machine& m) {
    start_test::Device& d = m.Add(start_test::Modem());
    m.SurpriseRemove(d);
    size_t before = g_seenWmi.size();
    EXPECT_EQ(SendWmi(d.device, d.usb->pdo()), kWmiGuidNotFound);
    ExpectWmiPassedOnce(before);
    EXPECT_EQ(d.holder->QueryInformation(FileStandardInformation, 64).status,
              STATUS_DELETE_PENDING);
    FILE_END_OF_FILE_INFORMATION eof{};
    EXPECT_EQ(d.holder->SetInformation(FileEndOfFileInformation, &eof, sizeof(eof)).status,
              STATUS_DELETE_PENDING);
    EXPECT_EQ(Control(*d.holder, IOCTL_SERIAL_GET_BAUD_RATE, {}, 4).status, STATUS_DELETE_PENDING);
    EXPECT_EQ(d.holder->Cleanup(), STATUS_SUCCESS);
    m.Remove(d);
  });
}

}  // namespace
