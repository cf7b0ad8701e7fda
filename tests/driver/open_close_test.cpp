// Port open and close through the application API: exclusivity, the read
// buffer and its fallback, the refusals, the start of the receive loop, the
// grace delay and the control lines at close, the data interface's
// alternate setting, and every allocation of open failing in turn.
#include <gtest/gtest.h>

#include <vector>

#if defined(COMSIM_ASAN)
#include <sanitizer/asan_interface.h>
#endif

#include "open_port_fixture.h"
#include "sim/faults.h"
#include "sim/pool.h"
#include "usb/notification.h"

namespace {

using namespace open_port_test;

class OpenClose : public OpenPortTest {
 protected:
  static int64_t Now() { return sim::World::Current()->Now(); }

  // The port as a failed open or a close must leave it.
  static void ExpectClosed(StartedPort& p) {
    EXPECT_EQ(p.port->openCount, 0);
    EXPECT_EQ(p.port->portOpen, 0);
    EXPECT_EQ(p.port->readBufferSize, 0u);
    EXPECT_EQ(p.port->readBufferBase, nullptr);
    EXPECT_EQ(p.uart()->ioStopped, 1);
  }

  // Opens, checks that the port works, closes.
  static void ExpectOpensAgain(StartedPort& p) {
    std::unique_ptr<sim::app::File> file;
    ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
    EXPECT_EQ(p.port->portOpen, 1);
    file->Close();
    ExpectClosed(p);
  }
};

TEST_F(OpenClose, PortIsExclusive) {
  WithStartedPort(Modem<usbsim::LoopbackModem>(), [&](StartedPort& p) {
    std::unique_ptr<sim::app::File> first, second;
    ASSERT_EQ(p.Open(&first), STATUS_SUCCESS);
    EXPECT_EQ(p.Open(&second), STATUS_ACCESS_DENIED);
    EXPECT_EQ(p.port->openCount, 1);
    EXPECT_EQ(p.port->portOpen, 1);
    first->Close();
    ExpectClosed(p);
    // A close without a matching open is refused and changes nothing.
    EXPECT_EQ(p.SendBareClose(), STATUS_INVALID_DEVICE_REQUEST);
    ExpectOpensAgain(p);
  });
}

struct BufferCase {
  bool fail64k;
  ULONG size, xonLimit, xoffLimit, highMark;
};

TEST_F(OpenClose, ReadBufferOf64KiBOrTheFallbackOf4KiB) {
  const BufferCase cases[] = {
      {false, 65536, 32768, 8192, 53248},
      {true, 4096, 2048, 512, 3328},
  };
  for (const BufferCase& c : cases) {
    SCOPED_TRACE(c.size);
    WithStartedPort(Modem<usbsim::LoopbackModem>(), [&](StartedPort& p) {
      sim::FaultOptions faults;
      if (c.fail64k) faults.fail_allocation_sizes_bytes = {65536};
      sim::CurrentFaults().Configure(faults);
      std::unique_ptr<sim::app::File> file;
      ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
      EXPECT_EQ(p.port->readBufferSize, c.size);
      EXPECT_EQ(p.port->handflow.XonLimit, LONG(c.xonLimit));
      EXPECT_EQ(p.port->handflow.XoffLimit, LONG(c.xoffLimit));
      EXPECT_EQ(p.port->readBufferHighMark, c.highMark);
      EXPECT_EQ(p.port->readLastSlot, p.port->readBufferBase + c.size - 1);
      EXPECT_EQ(sim::CurrentPool().StatsForTag(POOL_TAG).failures, c.fail64k ? 1u : 0u);
      file->Close();
      ExpectClosed(p);
    });
    ResetWorld();
  }
}

// A notification loop that the driver stopped itself (as a power-down or a
// stop does) is down until whoever stopped it starts it again: an open in
// between is refused as disconnected before anything changes. One that
// ended by itself, on a transfer the modem failed, is started again by the
// next open (a halted pipe reset first), so that one bad transfer does not
// leave a started port refusing every open.
TEST_F(OpenClose, AnOpenRestartsANotificationLoopThatEndedByItself) {
  struct Case {
    const char* what;
    bool stall;    // a transfer stalls (halting the pipe) rather than fails
    bool stopped;  // the driver stopped the loop itself
  };
  for (const Case& c : {Case{"stopped by the driver", false, true},
                        Case{"a transfer stalled", true, false},
                        Case{"a transfer failed", false, false}}) {
    SCOPED_TRACE(c.what);
    ResetWorld();
    WithStartedPort(Modem<usbsim::ScriptedModem>("acm"), [&](StartedPort& p) {
      ASSERT_EQ(p.uart()->notifyActive, 1);
      if (c.stopped) {
        StopNotificationLoop(p.port);
      } else {
        // The loop's next transfer, sent once this notification arrives,
        // is the one that fails.
        usbsim::Fault fault;
        fault.target = usbsim::Fault::Target::Pipe;
        fault.endpoint = usbsim::kNotifyEndpoint;
        fault.action = c.stall ? usbsim::Fault::Action::Stall : usbsim::Fault::Action::Fail;
        fault.shots = 1;
        p.usb->AddFault(fault);
        p.modem->SetSerialState(0x0002);
        SleepMs(5);
      }
      ASSERT_EQ(p.uart()->notifyActive, 0);
      EXPECT_EQ(p.uart()->notifyPipeHalted, c.stall ? 1 : 0);
      EXPECT_EQ(p.port->outstandingRequests, 1);  // the loop gave its count back

      std::unique_ptr<sim::app::File> file;
      if (c.stopped) {
        EXPECT_EQ(p.Open(&file), STATUS_PORT_DISCONNECTED);
        ExpectClosed(p);
        EXPECT_EQ(p.uart()->notifyActive, 0);
        // Started again, as a return to full power does.
        EXPECT_EQ(StartNotificationPipe(p.port), STATUS_PENDING);
        ExpectOpensAgain(p);
        return;
      }
      ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
      EXPECT_EQ(p.uart()->notifyActive, 1);
      EXPECT_EQ(p.uart()->notifyRestartOwed, 0);
      EXPECT_EQ(p.uart()->notifyPipeHalted, 0);
      // The lines are followed again.
      p.modem->SetSerialState(0x0001);
      SleepMs(50);
      EXPECT_EQ(p.uart()->modemStatus & MSR_DCD, MSR_DCD);
      file->Close();
    });
  }
  ResetWorld();
  // A device without a notification pipe is never refused for this, even
  // with the flag down.
  WithStartedPort(Modem<usbsim::ScriptedModem>("data-only"), [&](StartedPort& p) {
    p.uart()->notifyActive = 0;
    ExpectOpensAgain(p);
  });
}

// While the device is being removed an open is refused by admission, before
// it reads anything of the emulated UART: once the removal's drain is done
// the UART is freed, and an open that had not been admitted yet would read
// freed memory. Under the address sanitizer the UART is made unreadable
// during the open.
TEST_F(OpenClose, AnOpenDuringRemovalIsRefusedBeforeItReadsTheUart) {
  WithStartedPort(Modem<usbsim::ScriptedModem>(), [&](StartedPort& p) {
    std::unique_ptr<sim::app::File> holder, late;
    ASSERT_EQ(p.Open(&holder), STATUS_SUCCESS);
    p.bus->Unplug(p.usb);  // the holder keeps the removal back
    sim::PnpFlush();
    ASSERT_NE(p.port->pnpFlags & PNP_SURPRISE_REMOVED, 0u);

#if defined(COMSIM_ASAN)
    VirtualUart* uart = p.uart();
    ASAN_POISON_MEMORY_REGION(uart, sizeof(VirtualUart));
#endif
    NTSTATUS status = p.Open(&late);
#if defined(COMSIM_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(uart, sizeof(VirtualUart));
#endif
    EXPECT_EQ(status, STATUS_DELETE_PENDING);

    holder->Close();
    sim::PnpFlush();
    EXPECT_EQ(p.usb->pdo(), nullptr) << "the removal did not come";
    p.device = nullptr;
    p.port = nullptr;
  });
}

// A close that admission refuses (here a removal that has begun and is then
// taken back) still closes the port, since the handle is gone whatever the
// status says: the port is not left marked open for query-stop and
// query-remove, its read buffer is freed, and it opens again. A close
// without a matching open, refused the same way, changes nothing.
TEST_F(OpenClose, ARefusedCloseStillClosesThePort) {
  WithStartedPort(Modem<usbsim::LoopbackModem>(), [&](StartedPort& p) {
    size_t baseline = sim::CurrentPool().StatsForTag(POOL_TAG).live_blocks;
    std::unique_ptr<sim::app::File> file;
    ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
    p.port->pnpFlags = PNP_REMOVING;
    file->Close();
    p.port->pnpFlags = 0;
    ExpectClosed(p);
    EXPECT_EQ(sim::CurrentPool().StatsForTag(POOL_TAG).live_blocks, baseline);
    ExpectOpensAgain(p);

    p.port->pnpFlags = PNP_REMOVING;
    EXPECT_EQ(p.SendBareClose(), STATUS_SUCCESS);
    p.port->pnpFlags = 0;
    EXPECT_EQ(p.port->openCount, 0);
    ExpectOpensAgain(p);
  });
}

TEST_F(OpenClose, DirectoryOpenIsRefusedAndLeavesThePortClosed) {
  WithStartedPort(Modem<usbsim::ScriptedModem>(), [&](StartedPort& p) {
    sim::app::OpenOptions directory;
    directory.create_options = FILE_DIRECTORY_FILE;
    std::unique_ptr<sim::app::File> file;
    EXPECT_EQ(p.Open(&file, directory), STATUS_NOT_A_DIRECTORY);
    ExpectClosed(p);
    ExpectOpensAgain(p);
  });
}

TEST_F(OpenClose, FirstBulkInTransferAboutOneHundredMillisecondsAfterOpen) {
  WithStartedPort(Modem<usbsim::ScriptedModem>(), [&](StartedPort& p) {
    std::unique_ptr<sim::app::File> file;
    ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
    int64_t opened = Now();
    SleepMs(99);
    EXPECT_TRUE(TransfersOn(p.usb, usbsim::kBulkInEndpoint).empty());
    SleepMs(10);
    std::vector<usbsim::UrbRecord> in = TransfersOn(p.usb, usbsim::kBulkInEndpoint);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_GE(in[0].submitted, opened + 100 * kMs);
    EXPECT_LE(in[0].submitted, opened + 101 * kMs);
    file->Close();
  });
}

TEST_F(OpenClose, CloseLetsQueuedBytesLeaveAndDropsDtrThenRts) {
  auto modem = Modem<usbsim::ScriptedModem>();
  WithStartedPort(modem, [&](StartedPort& p) {
    std::unique_ptr<sim::app::File> file;
    ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
    SleepMs(10);
    ASSERT_EQ(modem->control_lines(), usbsim::kDtr | usbsim::kRts);
    size_t linesBefore = modem->control_line_states().size();

    // Too few bytes to wake the transmit thread: only its next tick sends
    // them, and the close waits for that long.
    const UCHAR bytes[] = "ATZ\r";
    ASSERT_EQ(WriteTransmitRegister(p.port, bytes, 4), 4u);
    file->Close();
    EXPECT_EQ(modem->received_text(), "ATZ\r");

    std::vector<uint16_t> lines = modem->control_line_states();
    ASSERT_EQ(lines.size(), linesBefore + 2);
    EXPECT_EQ(lines[linesBefore], usbsim::kRts);  // DTR off first
    EXPECT_EQ(lines[linesBefore + 1], 0);         // then RTS
    EXPECT_FALSE(p.Cts());
    EXPECT_EQ(p.TxQueued(), 0u);
    ExpectClosed(p);
  });
}

TEST_F(OpenClose, SwitchedDataInterfaceSelectsItsAlternateSettingAtOpenAndClose) {
  auto modem = Modem<usbsim::ScriptedModem>("subclass-0b");
  WithStartedPort(modem, [&](StartedPort& p) {
    ASSERT_EQ(p.uart()->switchDataAltSetting, 1);
    ASSERT_EQ(p.uart()->bulkOutPipe.PipeHandle, nullptr);

    std::unique_ptr<sim::app::File> file;
    ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
    EXPECT_EQ(UrbsOfFunction(p.usb, URB_FUNCTION_SELECT_INTERFACE).size(), 1u);
    EXPECT_NE(p.uart()->bulkInPipe.PipeHandle, nullptr);
    EXPECT_NE(p.uart()->bulkOutPipe.PipeHandle, nullptr);
    const UCHAR bytes[] = "AT\r";
    ASSERT_EQ(WriteTransmitRegister(p.port, bytes, 3), 3u);
    SleepMs(10);
    EXPECT_EQ(modem->received_text(), "AT\r");
    file->Close();
    EXPECT_EQ(UrbsOfFunction(p.usb, URB_FUNCTION_SELECT_INTERFACE).size(), 2u);
    ExpectClosed(p);

    // A selection that fails fails the open with the port left closed:
    // portOpen too, so that stop and removal do not take it for open.
    usbsim::Fault refuse;
    refuse.target = usbsim::Fault::Target::SelectInterface;
    refuse.action = usbsim::Fault::Action::Fail;
    refuse.shots = 1;
    p.usb->AddFault(refuse);
    EXPECT_FALSE(NT_SUCCESS(p.Open(&file)));
    ExpectClosed(p);
    ExpectOpensAgain(p);
  });
}

TEST_F(OpenClose, TransmitThreadWithoutItsBufferFailsTheOpen) {
  WithStartedPort(Modem<usbsim::ScriptedModem>(), [&](StartedPort& p) {
    sim::FaultOptions faults;
    faults.fail_allocation_sizes_bytes = {TX_CHUNK_SIZE};
    sim::CurrentFaults().Configure(faults);
    std::unique_ptr<sim::app::File> file;
    EXPECT_EQ(p.Open(&file), STATUS_INSUFFICIENT_RESOURCES);
    ExpectClosed(p);
    // Both threads have ended: a later stop finds nothing to wait for.
    SleepMs(5);
    for (const std::string& fiber : sim::World::Current()->LiveFibers())
      EXPECT_EQ(fiber.find("system"), std::string::npos) << fiber;
    sim::CurrentFaults().Configure({});
    ExpectOpensAgain(p);
  });
}

struct InTurnCase {
  const char* what;
  sim::FaultOptions (*fail)(uint64_t k);  // fail the k-th such allocation
  uint64_t (*count)();                    // allocations made since Configure
};

TEST_F(OpenClose, EveryAllocationOfOpenFailingInTurnLeavesNoLeak) {
  const InTurnCase cases[] = {
      {"pool",
       [](uint64_t k) {
         sim::FaultOptions f;
         f.allocation_count_tag = POOL_TAG;
         f.fail_allocation_number = k;
         return f;
       },
       [] { return sim::CurrentFaults().allocation_count(); }},
      {"irp",
       [](uint64_t k) {
         sim::FaultOptions f;
         f.rules.push_back({"io.IoAllocateIrp", "", k});
         return f;
       },
       [] { return sim::CurrentFaults().Hits("io.IoAllocateIrp"); }},
  };
  for (const InTurnCase& c : cases) {
    SCOPED_TRACE(c.what);
    WithStartedPort(Modem<usbsim::LoopbackModem>(), [&](StartedPort& p) {
      size_t baseline = sim::CurrentPool().StatsForTag(POOL_TAG).live_blocks;
      sim::CurrentFaults().Configure(c.fail(0));
      std::unique_ptr<sim::app::File> file;
      ASSERT_EQ(p.Open(&file), STATUS_SUCCESS);
      uint64_t made = c.count();
      file->Close();
      ASSERT_GT(made, 0u);

      for (uint64_t k = 1; k <= made; ++k) {
        SCOPED_TRACE(k);
        sim::CurrentFaults().Configure(c.fail(k));
        NTSTATUS status = p.Open(&file);
        sim::CurrentFaults().set_enabled(false);
        if (NT_SUCCESS(status)) {
          SleepMs(150);  // let the receive loop start, then close
          file->Close();
        } else {
          EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
        }
        ExpectClosed(p);
        SleepMs(5);
        EXPECT_EQ(sim::CurrentPool().StatsForTag(POOL_TAG).live_blocks, baseline);
      }
      sim::CurrentFaults().Configure({});
      ExpectOpensAgain(p);
    });
    ResetWorld();
  }
}

}  // namespace
