// The bulk receive loop of an open port: the size of each transfer from
// the room left in the receive ring, zero-length and failed transfers, the
// restart after an abort, and the pause under the RTS receive hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "open_port_fixture.h"
#include "port_fixture.h"
#include "sim/faults.h"

namespace {

using namespace open_port_test;

class Receive : public OpenPortTest {
 protected:
  static int64_t Now() { return sim::World::Current()->Now(); }

  static std::vector<usbsim::UrbRecord> BulkInSince(StartedPort& p, int64_t since) {
    std::vector<usbsim::UrbRecord> out;
    for (const auto& r : TransfersOn(p.usb, usbsim::kBulkInEndpoint))
      if (r.submitted >= since) out.push_back(r);
    return out;
  }

  static void FillReceiveRing(StartedPort& p, ULONG count) {
    std::vector<UCHAR> bytes(count, 0x55);
    KIRQL irql = AcquirePortLock(p.port);
    ASSERT_EQ(ByteRingPut(p.port, &p.uart()->rxRing, bytes.data(), count), count);
    ReleasePortLock(p.port, irql);
  }

  static void PipeFault(StartedPort& p, usbsim::Fault::Action action,
                        USBD_STATUS status = USBD_STATUS_REQUEST_FAILED) {
    usbsim::Fault f;
    f.target = usbsim::Fault::Target::Pipe;
    f.action = action;
    f.endpoint = usbsim::kBulkInEndpoint;
    f.status = status;
    f.shots = 1;
    p.usb->AddFault(f);
  }

  // What the receive path does when the read buffer reaches its threshold
  // under RTS flow control.
  static void HoldReceptionByRts(StartedPort& p) {
    WriteModemControl(p.port, UCHAR(p.uart()->modemControl & ~MCR_RTS));
    SetHoldReasons(&p.port->rxHoldReasons, RX_HOLD_RTS);
  }
};

struct ChunkCase {
  ULONG room;       // bytes free in the receive ring when the loop starts
  uint32_t asked;   // length of the first bulk IN transfer; 0: none at all
};

// Each transfer asks for whole packets of the pipe (64 bytes at full speed,
// 512 at high speed): a request shorter than a packet the device sends
// would end in an overrun.
TEST_F(Receive, TransferLengthFollowsTheRoomLeftInTheRing) {
  const ChunkCase fullSpeed[] = {
      {100, 64},     // rounded down to a multiple of 64
      {63, 0},       // no room: the loop pauses without a transfer
      {4096, 4096},
      {4097, 4096},  // never more than the staging buffer
      {RX_RING_SIZE, 4096},
  };
  const ChunkCase highSpeed[] = {
      {1000, 512},  // not 960
      {511, 0},
      {4097, 4096},
  };
  for (usbsim::Speed speed : {usbsim::Speed::Full, usbsim::Speed::High}) {
    bool high = speed == usbsim::Speed::High;
    SCOPED_TRACE(high ? "high speed" : "full speed");
    std::vector<ChunkCase> cases = high ? std::vector<ChunkCase>(std::begin(highSpeed), std::end(highSpeed))
                                        : std::vector<ChunkCase>(std::begin(fullSpeed), std::end(fullSpeed));
    ResetWorld();
    WithStartedPort(Modem<usbsim::ScriptedModem>("acm", speed), [&](StartedPort& p) {
    for (const ChunkCase& c : cases) {
      SCOPED_TRACE(c.room);
      std::unique_ptr<sim::app::File> file;
      int64_t opened = Now();
      ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
      // The loop starts 100 ms after open; fill the ring before that.
      FillReceiveRing(p, RX_RING_SIZE - c.room);
      SleepMs(150);
      std::vector<usbsim::UrbRecord> in = BulkInSince(p, opened);
      if (c.asked == 0) {
        EXPECT_TRUE(in.empty());
        EXPECT_EQ(p.uart()->rxStalled, 1);
        EXPECT_EQ(p.uart()->rxActive, 0);
      } else {
        ASSERT_EQ(in.size(), 1u);
        EXPECT_EQ(in[0].asked, c.asked);
        EXPECT_EQ(p.uart()->rxActive, 1);
      }
      file->Close();
      EXPECT_EQ(p.RxQueued(), 0u);
    }
    });
  }
}

TEST_F(Receive, ZeroLengthCompletionRaisesDataAvailableAndTheLoopGoesOn) {
  WithStartedPort(Modem<usbsim::ScriptedModem>(), [&](StartedPort& p) {
    PipeFault(p, usbsim::Fault::Action::Fail, USBD_STATUS_SUCCESS);  // done, 0 bytes
    std::unique_ptr<sim::app::File> file;
    int64_t opened = Now();
    ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
    SleepMs(150);
    std::vector<usbsim::UrbRecord> in = BulkInSince(p, opened);
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0].moved, 0u);
    EXPECT_EQ(in[0].usbd_status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(in[1].completed, -1);  // the next one waits for data
    // The service routine found the ring empty and cleared data ready.
    EXPECT_EQ(p.uart()->lineStatus & LSR_DATA_READY, 0);
    EXPECT_EQ(p.uart()->rxActive, 1);
    file->Close();
  });
}

// A stall halts the pipe and ends the loop; the next open clears the halt
// (host side and device) before its loop starts, and data flows again.
TEST_F(Receive, StallEndsTheLoopUntilTheNextOpen) {
  auto modem = Modem<usbsim::ScriptedModem>();
  WithStartedPort(modem, [&](StartedPort& p) {
    PipeFault(p, usbsim::Fault::Action::Stall);
    std::unique_ptr<sim::app::File> file;
    int64_t opened = Now();
    ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
    SleepMs(150);
    modem->Push("held");
    SleepMs(100);
    std::vector<usbsim::UrbRecord> in = BulkInSince(p, opened);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].usbd_status, USBD_STATUS_STALL_PID);
    EXPECT_EQ(p.uart()->rxActive, 0);
    EXPECT_EQ(p.uart()->rxIrpPending, 0);
    EXPECT_EQ(p.RxQueued(), 0u);
    file->Close();

    int64_t reopened = Now();
    ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
    SleepMs(150);
    EXPECT_EQ(UrbsOfFunction(p.usb, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL).size(), 1u);
    in = BulkInSince(p, reopened);
    ASSERT_FALSE(in.empty());
    EXPECT_EQ(in[0].usbd_status, USBD_STATUS_SUCCESS) << "the halted pipe was not reset";
    EXPECT_EQ(p.port->readBufferCount, 4u);
    EXPECT_EQ(p.uart()->rxActive, 1);
    file->Close();
  });
}

// The loop pauses when a completion leaves less than a packet of room in
// the ring, and the service routine drains the ring at once: however the
// two interleave, the loop runs again and later data arrives.
TEST_F(Receive, PauseForRingRoomRacingTheDrainRestartsTheLoop) {
  usbsim::BusOptions instant;  // the whole push arrives in one transfer
  instant.instant = true;
  ForEachSeed(200, [&] {
    auto modem = Modem<usbsim::ScriptedModem>();
    InStartedPort(modem, [&](StartedPort& p) {
      std::unique_ptr<sim::app::File> file;
      ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
      SleepMs(150);
      ASSERT_EQ(p.uart()->rxActive, 1);  // a 4096-byte transfer is out
      // Bytes that the service routine has not been told of yet leave room
      // for exactly that transfer, which the modem then fills.
      FillReceiveRing(p, RX_RING_SIZE - RX_CHUNK_MAX);
      modem->Push(std::string(RX_CHUNK_MAX, 'x'));
      SleepMs(20);
      modem->Push("after");
      SleepMs(20);
      EXPECT_EQ(p.port->readBufferCount, RX_RING_SIZE + 5) << "the loop stayed paused";
      EXPECT_EQ(p.uart()->rxStalled, 0);
      file->Close();
    }, instant);
  });
}

// No memory for a receive transfer: the loop tries again after its pause
// instead of leaving the port deaf until it is reopened, whether the first
// transfer of an open or the next one of a running loop could not be had.
TEST_F(Receive, AllocationFailureIsRetriedAfterThePause) {
  struct Case {
    const char* name;
    bool atStart;  // the first transfer after open, else a running loop's next
  };
  for (const Case& c : {Case{"first transfer", true}, Case{"next transfer", false}}) {
    SCOPED_TRACE(c.name);
    ResetWorld();
    auto modem = Modem<usbsim::ScriptedModem>();
    WithStartedPort(modem, [&](StartedPort& p) {
      std::unique_ptr<sim::app::File> file;
      ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
      if (!c.atStart) {
        SleepMs(150);
        ASSERT_EQ(p.uart()->rxActive, 1);
      }
      sim::FaultOptions faults;
      faults.fail_allocation_sizes_bytes = {sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)};
      sim::CurrentFaults().Configure(faults);
      if (!c.atStart) modem->Push("abc");
      SleepMs(c.atStart ? 150 : 20);
      sim::CurrentFaults().Configure(sim::FaultOptions{});
      SleepMs(20);
      modem->Push("def");
      SleepMs(20);
      EXPECT_EQ(p.port->readBufferCount, c.atStart ? 3u : 6u) << "the receive loop ended for good";
      EXPECT_EQ(p.uart()->rxActive, 1);
      file->Close();
    });
  }
}

TEST_F(Receive, AbortWhileOpenRestartsTheLoopThreeMillisecondsLater) {
  auto modem = Modem<usbsim::ScriptedModem>();
  WithStartedPort(modem, [&](StartedPort& p) {
    std::unique_ptr<sim::app::File> file;
    ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
    SleepMs(150);
    ASSERT_EQ(p.uart()->rxActive, 1);

    int64_t aborted = Now();
    ASSERT_EQ(AbortPipe(p.port, &p.uart()->bulkInPipe), STATUS_SUCCESS);
    SleepMs(10);
    std::vector<usbsim::UrbRecord> in = BulkInSince(p, aborted);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_GE(in[0].submitted - aborted, 3 * kMs);
    EXPECT_LE(in[0].submitted - aborted, 4 * kMs);

    // The restarted loop carries data again.
    modem->Push("abc");
    SleepMs(20);
    EXPECT_EQ(p.port->readBufferCount, 3u);
    file->Close();
  });
}

TEST_F(Receive, RtsReceiveHoldPausesTheLoopUntilReleased) {
  auto modem = Modem<usbsim::ScriptedModem>();
  WithStartedPort(modem, [&](StartedPort& p) {
    std::unique_ptr<sim::app::File> file;
    ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
    SleepMs(150);
    HoldReceptionByRts(p);

    int64_t pushed = Now();
    modem->Push("hello");
    SleepMs(30);
    // The completion kept its bytes in the ring and did not send the IRP
    // down again; the service routine left them there.
    std::vector<usbsim::UrbRecord> in = BulkInSince(p, pushed);
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(p.uart()->rxStalled, 1);
    EXPECT_EQ(p.uart()->rxActive, 0);
    EXPECT_GE(p.RxQueued(), 1u);
    EXPECT_EQ(p.port->readBufferCount, 0u);

    // Releasing the hold raises RTS, which raises data available for the
    // waiting bytes, and restarts the loop for the rest.
    KIRQL irql = AcquirePortLock(p.port);
    ResumeReceiveFlow(p.port);
    ReleasePortLock(p.port, irql);
    SleepMs(30);
    EXPECT_EQ(p.port->readBufferCount, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p.port->readNextChar), 5), "hello");
    EXPECT_EQ(p.uart()->rxActive, 1);
    EXPECT_EQ(p.uart()->rxStalled, 0);
    file->Close();
  });
}

// ---------------------------------------------------------------------------
// The loop against a lower driver of the test's own, which holds every bulk
// transfer until the test completes it with the status and length it
// chooses: what a lower driver reports is not trusted.

struct HeldTransfers {
  std::vector<PIRP> irps;
};
HeldTransfers* g_held = nullptr;

NTSTATUS HoldBulkTransfers(PDEVICE_OBJECT, PIRP irp) {
  PURB urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
  if (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
    IoMarkIrpPending(irp);
    g_held->irps.push_back(irp);
    return STATUS_PENDING;
  }
  urb->UrbHeader.Status = USBD_STATUS_SUCCESS;  // aborts and resets: nothing to do
  irp->IoStatus.Status = STATUS_SUCCESS;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

class ReceiveLoop : public SimTest {
 protected:
  void SetUp() override { options().tick_100ns = 10'000; }  // 1 ms, as on the started port

  // Runs `body` with a port whose bulk IN pipe leads to HoldBulkTransfers;
  // the loop is not started.
  void WithHeldTransfers(const std::function<void(port_test::TestPort&)>& body) {
    Run([&] { InHeldTransfers(body); });
  }

  // The same inside a run that the caller drives (ForEachSeed).
  void InHeldTransfers(const std::function<void(port_test::TestPort&)>& body) {
    held_ = HeldTransfers{};
    g_held = &held_;
    {
      port_test::StandInLower lower =
          port_test::CreateStandInLower(L"\\Driver\\holdbulk", HoldBulkTransfers);
      port_test::TestPort t = port_test::CreateTestPort(lower.device);
      t.port->requestedDevicePowerState = PowerDeviceD0;
      t.uart()->bulkInPipe.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(uintptr_t{0x82});
      t.uart()->bulkInPipe.MaximumPacketSize = 64;
      t.uart()->ioStopped = 0;
      body(t);
      // Stop the loop: what is still held comes back cancelled.
      t.uart()->ioStopped = 1;
      KeCancelTimer(&t.uart()->rxTimer);
      while (!held_.irps.empty()) Complete(STATUS_CANCELLED, USBD_STATUS_CANCELED, 0);
      KeFlushQueuedDpcs();
      EXPECT_EQ(t.uart()->rxIrpPending, 0);
      port_test::DestroyTestPort(t);
      port_test::DeleteStandInLower(lower);
    }
    g_held = nullptr;
  }

  // Completes the oldest held transfer at DISPATCH_LEVEL, as a bus would:
  // the data it asked for, `claimed` as the length moved.
  void Complete(NTSTATUS status, USBD_STATUS usbdStatus, ULONG claimed) {
    ASSERT_FALSE(held_.irps.empty());
    PIRP irp = held_.irps.front();
    held_.irps.erase(held_.irps.begin());
    PURB urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    auto& t = urb->UrbBulkOrInterruptTransfer;
    std::memset(t.TransferBuffer, 'd', t.TransferBufferLength);
    t.TransferBufferLength = claimed;
    urb->UrbHeader.Status = usbdStatus;
    irp->IoStatus.Status = status;
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    KeLowerIrql(irql);
  }

  HeldTransfers held_;
};

// A completion that claims more than its transfer asked for is cut to what
// was asked; a request the lower driver failed ends the loop even when its
// URB says success.
TEST_F(ReceiveLoop, CompletionIsCheckedAgainstItsTransfer) {
  struct Case {
    const char* name;
    ULONG ringBefore;   // bytes in rxRing when the loop starts
    NTSTATUS status;    // the request's final status
    USBD_STATUS usbd;   // the URB's status
    ULONG claimed;      // TransferBufferLength reported
    ULONG ringAfter;
    bool goesOn;        // the next transfer was sent down
  };
  const Case cases[] = {
      {"more than the whole staging buffer", 0, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 5000, 4096,
       true},
      {"more than the one packet asked", RX_RING_SIZE - 100, STATUS_SUCCESS, USBD_STATUS_SUCCESS,
       100, RX_RING_SIZE - 36, false},
      {"request failed, URB says success", 0, STATUS_UNSUCCESSFUL, USBD_STATUS_SUCCESS, 10, 0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetWorld();
    WithHeldTransfers([&](port_test::TestPort& t) {
      std::vector<UCHAR> fill(c.ringBefore, 'f');
      KIRQL irql = AcquirePortLock(t.port);
      ByteRingPut(t.port, &t.uart()->rxRing, fill.data(), c.ringBefore);
      ReleasePortLock(t.port, irql);
      ASSERT_EQ(StartBulkReceive(t.port), STATUS_PENDING);
      ASSERT_EQ(held_.irps.size(), 1u);
      Complete(c.status, c.usbd, c.claimed);
      EXPECT_EQ(t.uart()->rxRing.count, c.ringAfter);
      EXPECT_EQ(held_.irps.size(), c.goesOn ? 1u : 0u);
      EXPECT_EQ(t.uart()->rxActive, c.goesOn ? 1 : 0);
      EXPECT_EQ(t.uart()->rxIrpPending, c.goesOn ? 1 : 0);
    });
  }
}

// A cancelled transfer restarts the loop through rxTimer. A DPC of that
// timer taken from the queue at an earlier expiry may run just as the
// completion arms it again: however the two interleave, exactly one
// transfer is outstanding afterwards, and the loop's flags say so.
TEST_F(ReceiveLoop, RestartRacingAnEarlierTimerDpcKeepsTheNewTransfersFlags) {
  ForEachSeed(300, [&] {
    InHeldTransfers([&](port_test::TestPort& t) {
      ASSERT_EQ(StartBulkReceive(t.port), STATUS_PENDING);
      KIRQL irql;
      KeRaiseIrql(DISPATCH_LEVEL, &irql);
      KeInsertQueueDpc(&t.uart()->rxTimerDpc, nullptr, nullptr);
      Complete(STATUS_CANCELLED, USBD_STATUS_CANCELED, 0);
      KeLowerIrql(irql);
      port_test::DelayFor(-10 * 10'000);  // the restart delay has passed
      EXPECT_EQ(held_.irps.size(), 1u);
      EXPECT_EQ(t.uart()->rxActive, 1);
      EXPECT_EQ(t.uart()->rxIrpPending, 1) << "the new transfer's flags were wiped";
    });
  });
}

// A start of the loop already past its check of ioStopped (the timer's DPC
// on another processor, held up here at portLock) when StopUsbIo comes:
// the stop waits for that start, and whatever it handed down is ended
// before the stop returns. Otherwise the transfer stays out after the
// stop, and the record it lands in may be freed under it.
TEST_F(ReceiveLoop, StopWaitsForAStartUnderWay) {
  ForEachSeed(200, [&] {
    InHeldTransfers([&](port_test::TestPort& t) {
      PortExtension* port = t.port;
      VirtualUart* uart = t.uart();
      // No threads of the port run here: their stops are acknowledged.
      KeSetEvent(&uart->txStoppedEvent, 0, FALSE);
      KeSetEvent(&uart->serviceStoppedEvent, 0, FALSE);
      uart->rxRestartPending = 1;

      HANDLE holder =
          port_test::HoldReceiveStartAtPortLock(port, [uart] { return uart->ioStopped != 0; });

      static volatile bool stopped;
      stopped = false;
      HANDLE stopper = StartSystemThread([port] {
        StopUsbIo(port);
        stopped = true;
      });
      // The bus: an abort ends what is held.
      while (!stopped) {
        if (!held_.irps.empty() && uart->ioStopped) Complete(STATUS_CANCELLED, USBD_STATUS_CANCELED, 0);
        port_test::DelayFor(-1'000);  // lets virtual time pass for the stop's polls
      }
      EXPECT_TRUE(held_.irps.empty()) << "a bulk IN transfer went down after the stop";
      EXPECT_EQ(uart->rxIrpPending, 0);
      JoinSystemThread(stopper);
      JoinSystemThread(holder);
    });
  });
}

}  // namespace
