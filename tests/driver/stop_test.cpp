// Stopping the port's USB I/O and releasing its emulated UART: nothing of
// the driver may still run once the stop has returned or the record is
// freed, whoever stops the port and however the stops interleave.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pnp_fixture.h"
#include "port_fixture.h"
#include "sim/faults.h"
#include "usb/usb_io.h"

namespace {

class Stop : public SimTest {
 protected:
  void SetUp() override { options().tick_100ns = 10'000; }  // 1 ms

  static std::vector<std::string> SystemThreads() {
    std::vector<std::string> out;
    for (const std::string& name : sim::World::Current()->LiveFibers())
      if (name.rfind("system", 0) == 0) out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
  }

  // The names in `after` that are not in `before`.
  static std::vector<std::string> Added(const std::vector<std::string>& before,
                                        const std::vector<std::string>& after) {
    std::vector<std::string> out;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(out));
    return out;
  }

  static bool AnyAlive(const std::vector<std::string>& threads) {
    std::vector<std::string> live = SystemThreads();
    for (const std::string& t : threads)
      if (std::find(live.begin(), live.end(), t) != live.end()) return true;
    return false;
  }
};

// When the port's USB I/O has stopped, both threads of the port have ended,
// not only said they would: the removal that follows may unload the
// driver's image. A close may meet a surprise removal that stops the port
// at the same time; whichever stop comes second waits for the first, and
// the close resets the rings and frees the read buffer only once no thread
// is left to use them.
TEST_F(Stop, NoThreadOfThePortRunsOnceTheStopReturns) {
  enum class Way { Stop, Close, CloseRacingSurpriseRemoval };
  struct Case {
    const char* name;
    Way way;
  };
  const Case cases[] = {
      {"StopUsbIo", Way::Stop},
      {"close", Way::Close},
      {"close racing a surprise removal", Way::CloseRacingSurpriseRemoval},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForEachSeed(200, [&] {
      auto m = pnp_test::PlugScriptedModem();
      std::vector<std::string> idle = SystemThreads();
      std::unique_ptr<sim::app::File> file;
      ASSERT_EQ(sim::app::File::Open(m->ComPath(), &file), STATUS_SUCCESS);
      std::vector<std::string> portThreads = Added(idle, SystemThreads());
      ASSERT_EQ(portThreads.size(), 2u);

      if (c.way == Way::Stop) {
        StopUsbIo(m->port());
        EXPECT_FALSE(AnyAlive(portThreads)) << "a thread of the port still ran after the stop";
        file->Close();
        EXPECT_EQ(sim::PnpRemove(m->pdo).StatusOf(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
      } else if (c.way == Way::Close) {
        file->Close();
        EXPECT_FALSE(AnyAlive(portThreads)) << "a thread of the port still ran after the close";
        EXPECT_EQ(sim::PnpRemove(m->pdo).StatusOf(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
      } else {
        // The receive loop runs: the removal's stop aborts its transfer
        // and waits a frame for that. The surprise removal goes first; the
        // close comes while it stops the port (and is refused admission).
        port_test::DelayFor(-150 * 10'000);
        ASSERT_EQ(m->port()->virtualUart->rxActive, 1);
        HANDLE remover = StartSystemThread([&] {
          sim::PnpOutcome gone = sim::PnpSurpriseRemove(m->pdo);
          EXPECT_EQ(gone.StatusOf(IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS) << gone.Describe();
        });
        while (!m->port()->virtualUart->ioStopped) KeStallExecutionProcessor(1);
        file->Close();
        EXPECT_FALSE(AnyAlive(portThreads)) << "a thread of the port still ran after the close";
        JoinSystemThread(remover);
        sim::PnpFlush();  // the removal after the last close
        EXPECT_EQ(m->device(), nullptr);
      }
      m.reset();
      EXPECT_TRUE(sim::CurrentPool().ExpectNoBlocksWithTag(POOL_TAG));
    });
  }
}

// A stop that comes as the transmit thread begins a chunk, for a modem that
// takes nothing: the thread has tested ioStopped before the stop set it
// (it is held up at portLock, where it takes the chunk, until the stop is
// under way) and hands its transfer down after the stop looked for one to
// abort. That transfer stays with the modem for good, and so would the
// stop: it aborts again until the thread has ended.
TEST_F(Stop, EndsATransferTheTransmitThreadStartsAsItStops) {
  ForEachSeed(300, [&] {
    auto m = pnp_test::PlugScriptedModem();
    std::unique_ptr<sim::app::File> file;
    ASSERT_EQ(sim::app::File::Open(m->ComPath(), &file), STATUS_SUCCESS);
    auto* modem = static_cast<usbsim::ScriptedModem*>(m->model.get());
    modem->SetAcceptingOut(false);
    PortExtension* port = m->port();
    VirtualUart* uart = port->virtualUart;

    static volatile bool holding;
    holding = false;
    HANDLE holder = StartSystemThread([port, uart] {
      KIRQL held = AcquirePortLock(port);
      const UCHAR byte = 'x';
      (void)ByteRingPut(port, &uart->txRing, &byte, 1);
      KeSetEvent(&uart->txKickEvent, 0, FALSE);
      holding = true;
      // Bounded: see HoldReceiveStartAtPortLock. Held on a while after the
      // stop began, so that it has looked for a transfer by then.
      for (int i = 0; !uart->ioStopped && i < 100'000; ++i) KeStallExecutionProcessor(1);
      for (int i = 0; i < 1000; ++i) KeStallExecutionProcessor(1);
      ReleasePortLock(port, held);
    });
    // Not a sleep: the clock stands still while the holder spins, so a
    // sleeping caller would wake only after the hold.
    while (!holding) KeStallExecutionProcessor(1);
    for (int i = 0; i < 100; ++i) KeStallExecutionProcessor(1);  // the thread runs up to portLock
    static volatile bool stopped;
    stopped = false;
    HANDLE stopper = StartSystemThread([port] {
      StopUsbIo(port);
      stopped = true;
    });
    JoinSystemThread(holder);
    for (int i = 0; i < 1000 && !stopped; ++i) port_test::DelayFor(-10'000);
    EXPECT_TRUE(stopped) << "the stop still waits for a bulk OUT transfer after a second";
    if (!stopped) modem->SetAcceptingOut(true);  // lets the stop end
    JoinSystemThread(stopper);
    EXPECT_FALSE(uart->txBusy) << "a bulk OUT transfer outlived the stop";
    file->Close();
    EXPECT_EQ(sim::PnpRemove(m->pdo).StatusOf(IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
  });
}

// Stands in for a bus that is never reached: every start below fails for
// lack of memory before it sends anything.
NTSTATUS NothingSent(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_UNSUCCESSFUL;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_UNSUCCESSFUL;
}

// The emulated UART holds the receive and transmit timers with their DPCs.
// Its release waits for a DPC of the record that is still running on
// another processor (here: the receive timer's, held up at portLock)
// before the memory goes, and for the timer that DPC sets again before it
// returns (a start short of memory tries again after the restart delay).
TEST_F(Stop, ReleaseWaitsForARunningDpcOfTheRecord) {
  struct Case {
    const char* name;
    bool setsItsTimerAgain;  // the routine's start fails for lack of memory
  };
  const Case cases[] = {
      {"the routine only runs", false},
      {"the routine sets its timer again", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForEachSeed(50, [&] {
      port_test::StandInLower lower =
          port_test::CreateStandInLower(L"\\Driver\\nothingsent", NothingSent);
      port_test::TestPort t = port_test::CreateTestPort(lower.device);
      PortExtension* port = t.port;
      VirtualUart* uart = t.uart();
      // What makes the timer's routine take portLock: a pending start of
      // the receive loop on a port that has not stopped. A full ring then
      // only pauses the loop; with room, the start needs memory.
      uart->ioStopped = 0;
      uart->rxRestartPending = 1;
      uart->bulkInPipe.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(uintptr_t{0x82});
      uart->bulkInPipe.MaximumPacketSize = 64;
      port->requestedDevicePowerState = PowerDeviceD0;
      if (!c.setsItsTimerAgain) {
        std::vector<UCHAR> full(RX_RING_SIZE, 'r');
        KIRQL irql = AcquirePortLock(port);
        ByteRingPut(port, &uart->rxRing, full.data(), RX_RING_SIZE);
        ReleasePortLock(port, irql);
      } else {
        sim::FaultOptions faults;
        faults.fail_allocation_sizes_bytes = {sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)};
        sim::CurrentFaults().Configure(faults);
      }

      // The start is let go a moment after it began: the release below is
      // under way by then.
      static volatile bool released;
      static int spins;
      released = false;
      spins = 0;
      HANDLE holder = port_test::HoldReceiveStartAtPortLock(port, [] {
        if (++spins < 200) return false;
        released = true;
        return true;
      });

      port_test::DestroyTestPort(t);  // releases the record
      EXPECT_TRUE(released) << "the record went while its DPC was running";
      sim::CurrentFaults().Configure(sim::FaultOptions{});
      JoinSystemThread(holder);
      port_test::DeleteStandInLower(lower);
    });
  }
}

}  // namespace
