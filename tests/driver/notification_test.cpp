// The status notification loop: the SERIAL_STATE bit mapping and change
// bits on a started device, notifications that are not whole, and the end
// of the loop when its transfer is cancelled or the device is gone.
#include <gtest/gtest.h>

#include <cstring>

#include "device_start_fixture.h"
#include "port_fixture.h"
#include "usb/notification.h"
#include "usb/usb_io.h"

namespace {

using namespace start_test;

class Notification : public DeviceStartTest {
 protected:
  // Sends one notification from the modem and waits until the loop has
  // taken it.
  static void Notify(Device& d, uint16_t state) {
    d.modem->PushSerialState(state);
    SleepMs(1);
  }

  // The causes raised since the last call, consumed (the port is closed,
  // so nothing else takes them).
  static UCHAR TakeCauses(Device& d) {
    UCHAR causes = d.uart()->pendingInterrupts;
    d.uart()->pendingInterrupts = 0;
    return causes;
  }

  static size_t OutstandingNotifyTransfers(Device& d) {
    size_t n = 0;
    for (const usbsim::UrbRecord& r : d.usb->urbs())
      if (r.endpoint == usbsim::kNotifyEndpoint && r.completed < 0) n++;
    return n;
  }
};

TEST_F(Notification, StateBitmapsBecomeModemAndLineStatus) {
  struct Step {
    uint16_t state;
    UCHAR modemStatus;  // the CTS pair stays 0: the port is closed
    UCHAR lineStatus;
    UCHAR causes;
  };
  const Step steps[] = {
      // DCD and DSR come on: both lines and their change bits.
      {0x0003, 0xAA, 0x60, PENDING_MODEM_STATUS},
      // The same again: the change bits go, which is itself a change.
      {0x0003, 0xA0, 0x60, PENDING_MODEM_STATUS},
      // Overrun while both lines stay on: a line-status change only.
      {0x0043, 0xA0, 0x62, PENDING_LINE_STATUS},
      // The bitmap is the whole state: overrun alone drops DCD and DSR.
      {0x0040, 0x0A, 0x62, PENDING_MODEM_STATUS},
      // Everything off: the overrun bit clears (another line-status change)
      // and the change bits go.
      {0x0000, 0x00, 0x60, PENDING_MODEM_STATUS | PENDING_LINE_STATUS},
      // Ring on and off: RI-changed on both edges.
      {0x0008, 0x44, 0x60, PENDING_MODEM_STATUS},
      {0x0000, 0x04, 0x60, PENDING_MODEM_STATUS},
      // Break, framing and parity.
      {0x0034, 0x00, 0x7C, PENDING_MODEM_STATUS | PENDING_LINE_STATUS},
  };
  WithMachine([&](Machine& m) {
    Device& d = m.Add(Modem());
    ASSERT_EQ(d.firstStart, STATUS_SUCCESS);
    ASSERT_EQ(d.uart()->notifyActive, 1);
    TakeCauses(d);
    for (const Step& s : steps) {
      SCOPED_TRACE(testing::Message() << "state 0x" << std::hex << s.state);
      KeClearEvent(&d.uart()->uartInterruptEvent);
      Notify(d, s.state);
      EXPECT_EQ(d.uart()->modemStatus, s.modemStatus);
      EXPECT_EQ(d.uart()->lineStatus, s.lineStatus);
      EXPECT_EQ(TakeCauses(d), s.causes);
      EXPECT_EQ(KeReadStateEvent(&d.uart()->uartInterruptEvent), 1);
    }
    EXPECT_EQ(d.uart()->notifyActive, 1);
    EXPECT_EQ(OutstandingNotifyTransfers(d), 1u);
  });
}

// The bits that others own survive a notification: the CTS pair (the
// transmit ring), data ready and the transmitter bits (the receive side).
TEST_F(Notification, OnlyTheNotifiedBitsChange) {
  struct Case {
    UCHAR oldModem;
    uint16_t state;
    UCHAR newModem;
  };
  for (const Case& c : {Case{0x11, 0x0001, 0x99}, Case{0xFF, 0x0000, 0x1F}, Case{0xF1, 0x00C9, 0xD3},
                        Case{0x10, 0xFF00, 0x10}}) {
    EXPECT_EQ(ModemStatusAfterSerialState(c.oldModem, c.state), c.newModem)
        << std::hex << int(c.oldModem) << " " << c.state;
  }
  EXPECT_EQ(LineStatusAfterSerialState(0x61, 0x0040), 0x63);
  EXPECT_EQ(LineStatusAfterSerialState(0x7F, 0x0000), 0x61);
  EXPECT_EQ(LineStatusAfterSerialState(0x60, 0xFF80), 0x60);  // bits 7 and up mean nothing
}

// A transfer that did not bring a whole SERIAL_STATE is not read: neither the
// stale bitmap of the previous notification nor bytes that never arrived.
TEST_F(Notification, ShortNotificationsAreIgnoredAndTheLoopGoesOn) {
  WithMachine([&](Machine& m) {
    Device& d = m.Add(Modem());
    ASSERT_EQ(d.firstStart, STATUS_SUCCESS);
    Notify(d, 0x0003);
    ASSERT_EQ(d.uart()->modemStatus, 0xAA);
    TakeCauses(d);

    for (size_t length : {size_t(0), size_t(8), size_t(9)}) {
      SCOPED_TRACE(length);
      d.modem->mutable_options().notification_length = length;
      Notify(d, 0x0040);
      EXPECT_EQ(d.uart()->modemStatus, 0xAA);
      EXPECT_EQ(d.uart()->lineStatus, 0x60);
      EXPECT_EQ(TakeCauses(d), 0);
      EXPECT_EQ(d.uart()->notifyActive, 1);
    }

    d.modem->mutable_options().notification_length = 10;
    Notify(d, 0x0040);
    EXPECT_EQ(d.uart()->lineStatus, 0x62);
    EXPECT_EQ(TakeCauses(d), PENDING_MODEM_STATUS | PENDING_LINE_STATUS);
  });
}

// The loop ends for good, gives back its count and clears notifyActive.
TEST_F(Notification, CancelledOrDeviceGoneEndsTheLoop) {
  for (bool unplug : {false, true}) {
    SCOPED_TRACE(unplug ? "device gone" : "pipe aborted");
    ResetWorld();
    WithMachine([&](Machine& m) {
      Device& d = m.Add(Modem());
      ASSERT_EQ(d.firstStart, STATUS_SUCCESS);
      ASSERT_EQ(d.port->outstandingRequests, 2);  // the base count and the loop's
      ASSERT_EQ(OutstandingNotifyTransfers(d), 1u);

      auto ended = [&] {
        EXPECT_EQ(d.uart()->notifyActive, 0);
        EXPECT_EQ(d.port->outstandingRequests, 1);
        EXPECT_EQ(OutstandingNotifyTransfers(d), 0u);
      };
      if (unplug) {
        // Seen before the manager acts on the unplug; then it removes the
        // device, whose loop has nothing left to abort.
        WhileManagerWaits([&] {
          m.bus->Unplug(d.usb);
          SleepMs(1);
          ended();
        });
        Machine::Follow(d);
        EXPECT_EQ(d.device, nullptr);
      } else {
        AbortPipe(d.port, &d.uart()->notifyPipe);
        ended();
        // Nothing is listening any more.
        size_t transfers = d.usb->urbs().size();
        Notify(d, 0x0003);
        EXPECT_EQ(d.uart()->modemStatus & MSR_DCD, 0);
        EXPECT_EQ(d.usb->urbs().size(), transfers);
      }
    });
  }
}

// The loop can be started again after it ended, directly (as a new start
// does) or by the work item of a return to full power, and then holds
// exactly one count again.
TEST_F(Notification, ARestartedLoopRunsAgain) {
  for (bool workItem : {false, true}) {
    SCOPED_TRACE(workItem ? "power-up work item" : "started directly");
    ResetWorld();
    WithMachine([&](Machine& m) {
      Device& d = m.Add(Modem());
      ASSERT_EQ(d.firstStart, STATUS_SUCCESS);
      AbortPipe(d.port, &d.uart()->notifyPipe);
      ASSERT_EQ(d.uart()->notifyActive, 0);

      if (workItem) {
        auto* restart = static_cast<UsbRestartContext*>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(UsbRestartContext), POOL_TAG));
        ASSERT_NE(restart, nullptr);
        restart->workItem = IoAllocateWorkItem(d.device);
        restart->deviceObject = d.device;
        restart->port = d.port;
        restart->resumed = 1;
        // It carries the count of the D0 request that queues it.
        InterlockedIncrement(&d.port->outstandingRequests);
        IoQueueWorkItem(restart->workItem, RestartUsbIoWorkItem, DelayedWorkQueue, restart);
        SleepMs(1);
      } else {
        EXPECT_EQ(StartNotificationPipe(d.port), STATUS_PENDING);
      }
      EXPECT_EQ(d.uart()->notifyActive, 1);
      EXPECT_EQ(d.port->outstandingRequests, 2);
      EXPECT_EQ(OutstandingNotifyTransfers(d), 1u);
      Notify(d, 0x0001);
      EXPECT_EQ(d.uart()->modemStatus, 0x88);
    });
  }
}

// A notification that arrives as a stop or a removal aborts the pipe: the
// bus completes it on its DPC, and the completion may send the loop's next
// transfer after the abort found the pipe empty. The drain that follows must
// not then wait for a modem that has nothing more to say.
TEST_F(Notification, AStopOrRemovalRacingANotificationEndsTheLoop) {
  struct Case {
    const char* what;
    UCHAR query, act;
  };
  for (const Case& c : {Case{"stop", IRP_MN_QUERY_STOP_DEVICE, IRP_MN_STOP_DEVICE},
                        Case{"removal", IRP_MN_QUERY_REMOVE_DEVICE, IRP_MN_REMOVE_DEVICE}}) {
    SCOPED_TRACE(c.what);
    ForEachSeed(50, [&] {
      InMachine([&](Machine& m) {
        Device& d = m.Add(Modem());
        ASSERT_EQ(d.firstStart, STATUS_SUCCESS);
        PDEVICE_OBJECT pdo = d.usb->pdo();
        ASSERT_EQ(sim::PnpSendRequest(pdo, c.query).StatusOf(c.query), STATUS_SUCCESS);
        d.modem->PushSerialState(0x0003);
        ASSERT_EQ(sim::PnpSendRequest(pdo, c.act).StatusOf(c.act), STATUS_SUCCESS);
        if (c.act == IRP_MN_STOP_DEVICE) {
          EXPECT_EQ(d.uart()->notifyActive, 0);
          EXPECT_EQ(d.port->outstandingRequests, 1);
          EXPECT_EQ(Machine::Start(d), STATUS_SUCCESS);
        } else {
          EXPECT_EQ(pdo->AttachedDevice, nullptr);
          // The manager's own removal of the node finds only the bus's device.
          EXPECT_EQ(sim::PnpRemove(pdo).status, STATUS_SUCCESS);
          d.device = nullptr;
          d.port = nullptr;
        }
      });
    });
    if (HasFailure()) break;
  }
}

// A lower driver that answers the loop's first transfer as a case says and
// keeps every later one until the pipe is aborted: for answers a real bus
// never gives (a length the buffer cannot have held, a failed request whose
// URB still reads success).
struct ScriptedAnswer {
  ULONG reportedLength;
  NTSTATUS irpStatus;
  USBD_STATUS urbStatus;
  uint16_t state;
};

struct FakeUsb {
  ScriptedAnswer answer;
  bool answered = false;
  PIRP parked = nullptr;
};

NTSTATUS FakeUsbDispatch(PDEVICE_OBJECT device, PIRP irp) {
  auto* fake = *static_cast<FakeUsb**>(device->DeviceExtension);
  auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
  if (urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE) {
    if (PIRP parked = fake->parked) {
      fake->parked = nullptr;
      auto* parkedUrb =
          static_cast<PURB>(IoGetCurrentIrpStackLocation(parked)->Parameters.Others.Argument1);
      parkedUrb->UrbHeader.Status = USBD_STATUS_CANCELED;
      parked->IoStatus.Status = STATUS_CANCELLED;
      IoCompleteRequest(parked, IO_NO_INCREMENT);
    }
    urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  }
  if (fake->answered) {
    fake->parked = irp;
    IoMarkIrpPending(irp);
    return STATUS_PENDING;
  }
  fake->answered = true;
  auto& transfer = urb->UrbBulkOrInterruptTransfer;
  auto* bytes = static_cast<UCHAR*>(transfer.TransferBuffer);
  std::memset(bytes, 0, transfer.TransferBufferLength);  // header: not looked at
  bytes[8] = UCHAR(fake->answer.state);
  bytes[9] = UCHAR(fake->answer.state >> 8);
  transfer.TransferBufferLength = fake->answer.reportedLength;
  urb->UrbHeader.Status = fake->answer.urbStatus;
  NTSTATUS status = fake->answer.irpStatus;
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

TEST_F(Notification, AnswersNoBusShouldGiveAreNotTrusted) {
  struct Case {
    const char* what;
    ScriptedAnswer answer;
    UCHAR modemStatus;  // after the answer
    bool loopGoesOn;
  };
  const Case cases[] = {
      {"whole notification", {10, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 0x0003}, 0xAA, true},
      {"longer than the buffer", {64, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 0x0003}, 0x00, true},
      {"request failed, URB success", {10, STATUS_UNSUCCESSFUL, USBD_STATUS_SUCCESS, 0x0003}, 0x00, false},
      {"URB stalled", {10, STATUS_SUCCESS, USBD_STATUS_STALL_PID, 0x0003}, 0x00, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetWorld();
    Run([&] {
      PDRIVER_OBJECT fakeDriver = nullptr;
      ASSERT_EQ(sim::IoCreateDriverObject(L"\\Driver\\fakeusb", &fakeDriver), STATUS_SUCCESS);
      fakeDriver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = FakeUsbDispatch;
      PDEVICE_OBJECT lower = nullptr;
      ASSERT_EQ(IoCreateDevice(fakeDriver, sizeof(FakeUsb*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE,
                               &lower),
                STATUS_SUCCESS);
      lower->Flags &= ~DO_DEVICE_INITIALIZING;
      FakeUsb fake;
      fake.answer = c.answer;
      *static_cast<FakeUsb**>(lower->DeviceExtension) = &fake;

      port_test::TestPort t = port_test::CreateTestPort(lower);
      t.port->outstandingRequests = 1;
      KeInitializeEvent(&t.port->requestsDrained, SynchronizationEvent, FALSE);
      t.uart()->notifyPipe.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(0x1);

      (void)StartNotificationPipe(t.port);
      EXPECT_EQ(t.uart()->modemStatus, c.modemStatus);
      EXPECT_EQ(t.uart()->notifyActive, c.loopGoesOn ? 1 : 0);
      EXPECT_EQ(t.port->outstandingRequests, c.loopGoesOn ? 2 : 1);
      EXPECT_EQ(fake.parked != nullptr, c.loopGoesOn);

      AbortPipe(t.port, &t.uart()->notifyPipe);
      EXPECT_EQ(t.uart()->notifyActive, 0);
      EXPECT_EQ(t.port->outstandingRequests, 1);

      port_test::DestroyTestPort(t);
      IoDeleteDevice(lower);
      sim::IoDeleteDriverObject(fakeDriver);
    });
  }
}

}  // namespace
