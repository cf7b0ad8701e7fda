// URB submission and the class requests, against the simulated USB bus.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "port_fixture.h"
#include "support/sim_test.h"
#include "usbsim/bus.h"
#include "usbsim/cdc_modem.h"

namespace {

using port_test::TestPort;

// Each test hands its body to WithModem, which builds bus, modem and port for that one call, so
// faults, recorded URBs and line state start fresh every time. Port and modem are passed by
// reference and must not be kept after the body returns.
class Urbs : public SimTest {
 protected:
  // Runs `body` with a configured port on a scripted modem of `layout`.
  void WithModem(const char* layout,
                 const std::function<void(TestPort&, usbsim::UsbDevice*, usbsim::ScriptedModem&)>& body) {
    Run([&] {
      usbsim::BusOptions options;
      // With instant set, a request without a fault takes no simulated time. The tests that
      // compare Now() before and after a call rely on this.
      options.instant = true;
      // Plug and play is left out: the PDO is started by hand below and the port is created
      // directly on it.
      options.report_to_pnp = false;
      usbsim::Bus bus(options);
      usbsim::ModemOptions modemOptions;
      modemOptions.layout = usbsim::FindModemLayout(layout);
      auto modem = std::make_shared<usbsim::ScriptedModem>(modemOptions);
      usbsim::UsbDevice* device = bus.Plug(modem);
      ASSERT_EQ(usbsim::StartPdo(device), STATUS_SUCCESS);
      TestPort t = port_test::CreateTestPort(device->pdo());
      ASSERT_EQ(ConfigureUsbDevice(t.device), STATUS_SUCCESS);
      // A failed ASSERT in the body returns from the body's lambda only, so the teardown below
      // still runs. A failed ASSERT above leaves this lambda and skips the body.
      body(t, device, *modem);
      // Requests still on their way get time to finish while the port and the bus both exist; only
      // then is the port destroyed.
      port_test::LetTheBusSettle();
      port_test::DestroyTestPort(t);
    });
  }

  // A configuration-descriptor request of the caller's, from pool.
  static PURB DescriptorUrb(PUCHAR buffer, ULONG length) {
    auto urb = static_cast<PURB>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST), POOL_TAG));
    // The build macro sets only the fields it has values for. Zeroing first gives the rest, the
    // URB's status among them, a known start.
    std::memset(urb, 0, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST));
    UsbBuildGetDescriptorRequest(urb, sizeof(_URB_CONTROL_DESCRIPTOR_REQUEST),
                                 USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, buffer, nullptr, length,
                                 nullptr);
    // The caller owns the URB and frees it with ExFreePool after the submission has returned.
    return urb;
  }
};

TEST_F(Urbs, SynchronousSubmissionReturnsTheFinalStatus) {
  WithModem("acm", [&](TestPort& t, usbsim::UsbDevice* device, usbsim::ScriptedModem&) {
    UCHAR buffer[9] = {};
    PURB urb = DescriptorUrb(buffer, sizeof(buffer));
    int64_t before = world().Now();
    EXPECT_EQ(SubmitUrb(t.port, urb), STATUS_SUCCESS);  // completed before IoCallDriver returned
    EXPECT_EQ(world().Now(), before);
    // Byte 1 of a configuration descriptor is its type. The buffer began as zeros, so the value
    // must have come from the device.
    EXPECT_EQ(buffer[1], USB_CONFIGURATION_DESCRIPTOR_TYPE);
    ExFreePool(urb);

    // A stalled request: the IRP's status comes back, the URB stays ours.
    device->AddFault({usbsim::Fault::Target::Descriptor, usbsim::Fault::Action::Stall, 0, 0,
                      USB_CONFIGURATION_DESCRIPTOR_TYPE});
    urb = DescriptorUrb(buffer, sizeof(buffer));
    EXPECT_FALSE(NT_SUCCESS(SubmitUrb(t.port, urb)));
    // The status is read from the URB after the call, which works only because a submission at
    // passive level does not free it.
    EXPECT_EQ(URB_STATUS(urb), USBD_STATUS_STALL_PID);
    ExFreePool(urb);
  });
}

TEST_F(Urbs, RequestNeverCompletedIsCancelledAfterOneSecond) {
  WithModem("acm", [&](TestPort& t, usbsim::UsbDevice* device, usbsim::ScriptedModem&) {
    device->AddFault({usbsim::Fault::Target::Descriptor, usbsim::Fault::Action::NeverComplete, 0,
                      0, USB_CONFIGURATION_DESCRIPTOR_TYPE});
    UCHAR buffer[9] = {};
    PURB urb = DescriptorUrb(buffer, sizeof(buffer));
    int64_t before = world().Now();
    EXPECT_EQ(SubmitUrb(t.port, urb), STATUS_IO_TIMEOUT);
    int64_t waited = world().Now() - before;
    // Times are in units of 100 ns, so 10'000'000 is one second. The upper bound allows two clock
    // ticks more, as a timed wait ends on a tick.
    EXPECT_GE(waited, 10'000'000);
    EXPECT_LT(waited, 10'000'000 + 2 * options().tick_100ns);
    // The request came back before SubmitUrb returned: nothing is left with the bus.
    EXPECT_EQ(device->outstanding_transfers(), 0u);
    // The bus saw the cancellation itself. This matters because the buffer is on this stack and
    // must not be written once the body has gone on.
    EXPECT_EQ(device->urbs().back().usbd_status, USBD_STATUS_CANCELED);
    ExFreePool(urb);

    // SubmitUrbAndWait has no time-out: a delayed answer is waited for.
    device->ClearFaults();
    // 30'000'000 units are three seconds, well past the one second after which SubmitUrb gives up,
    // so success here shows that no such limit applies.
    device->AddFault({usbsim::Fault::Target::Descriptor, usbsim::Fault::Action::Delay, 0, 0,
                      USB_CONFIGURATION_DESCRIPTOR_TYPE, 30'000'000});
    urb = DescriptorUrb(buffer, sizeof(buffer));
    EXPECT_EQ(SubmitUrbAndWait(t.port, urb), STATUS_SUCCESS);
    ExFreePool(urb);
  });
}

TEST_F(Urbs, DispatchLevelSubmissionIsFireAndForget) {
  WithModem("acm", [&](TestPort& t, usbsim::UsbDevice* device, usbsim::ScriptedModem& modem) {
    // A lower driver that fails at once still gives STATUS_PENDING; the
    // completion has run (and freed the URB) by the time the call returns.
    device->AddFault({usbsim::Fault::Target::ControlRequest, usbsim::Fault::Action::Fail, 0,
                      usbsim::kSetControlLineState});
    t.uart()->controlLineState = 3;
    KIRQL irql;
    // Code at DISPATCH_LEVEL must not block, so the request cannot be waited for and its result
    // cannot be returned to the caller.
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    EXPECT_EQ(SendControlLineState(t.port), STATUS_PENDING);
    KeLowerIrql(irql);
    // The count is back at zero although the request failed: the completion takes its URB off the
    // count on failure too.
    EXPECT_EQ(t.port->asyncUrbCount, 0);

    // A late completion: counted until it has run.
    device->ClearFaults();
    // The answer is held for 50'000 units, 5 ms. The 10 ms sleep below outlasts it, so the count
    // is seen first at 1 and then at 0.
    device->AddFault({usbsim::Fault::Target::ControlRequest, usbsim::Fault::Action::Delay, 0,
                      usbsim::kSetControlLineState, 0, 50'000});
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    EXPECT_EQ(SendControlLineState(t.port), STATUS_PENDING);
    KeLowerIrql(irql);
    EXPECT_EQ(t.port->asyncUrbCount, 1);
    // A negative interval is relative: 10 times 10'000 units is 10 ms from now.
    port_test::DelayFor(-10 * 10'000);
    EXPECT_EQ(t.port->asyncUrbCount, 0);
    EXPECT_EQ(modem.control_line_states().back(), 3);

    // SubmitUrbAndWait refuses at DISPATCH_LEVEL and sends nothing.
    size_t seen = device->urbs().size();
    UCHAR buffer[9] = {};
    PURB urb = DescriptorUrb(buffer, sizeof(buffer));
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    EXPECT_EQ(SubmitUrbAndWait(t.port, urb), STATUS_UNSUCCESSFUL);
    KeLowerIrql(irql);
    // The bus has recorded no new URB, so the refusal came before anything was sent. The URB is
    // still the caller's to free.
    EXPECT_EQ(device->urbs().size(), seen);
    ExFreePool(urb);
  });
}

TEST_F(Urbs, ClassRequestsReachTheDeviceAsCdcRequests) {
  WithModem("acm", [&](TestPort& t, usbsim::UsbDevice*, usbsim::ScriptedModem& modem) {
    VirtualUart* uart = t.uart();
    // Without a notification pipe the class requests succeed and send nothing, and the checks
    // below would then look at requests that do not exist.
    ASSERT_NE(uart->notifyPipe.PipeHandle, nullptr);
    uart->lineCoding = {9600, 0, 0, 8};
    ASSERT_EQ(SendLineCoding(t.port), STATUS_SUCCESS);
    // The rate goes out with its low byte first: 9600 is 0x2580, hence 80 25 00 00. Stop bits,
    // parity and data bits follow with one byte each, 7 bytes in all.
    EXPECT_EQ(modem.line_codings().back(), (usbsim::Bytes{0x80, 0x25, 0, 0, 0, 0, 8}));
    const auto& set = modem.class_requests().back().setup;
    EXPECT_EQ(set.bmRequestType, 0x21);
    EXPECT_EQ(set.bRequest, usbsim::kSetLineCoding);
    EXPECT_EQ(set.wValue, 0);
    EXPECT_EQ(set.wIndex, uart->controlInterfaceNumber);
    EXPECT_EQ(set.wLength, 7);

    uart->controlLineState = CONTROL_LINE_DTR | CONTROL_LINE_RTS;
    ASSERT_EQ(SendControlLineState(t.port), STATUS_SUCCESS);
    const auto& lines = modem.class_requests().back().setup;
    EXPECT_EQ(lines.bmRequestType, 0x21);
    EXPECT_EQ(lines.bRequest, usbsim::kSetControlLineState);
    // DTR is bit 0 and RTS bit 1, so both together give 3. The state travels in wValue, so there
    // is no data stage and wLength is 0.
    EXPECT_EQ(lines.wValue, 3);
    EXPECT_EQ(lines.wLength, 0);
    EXPECT_EQ(modem.control_lines(), 3);

    // GET_LINE_CODING: mark parity, 7 data bits, 1 stop bit; the break and
    // top bits of lineControl survive the rebuild.
    uart->lineCoding = {57600, 0, 3, 7};
    ASSERT_EQ(SendLineCoding(t.port), STATUS_SUCCESS);
    // The local copy is wiped after the modem has been told, so the values checked below can only
    // have come back from the modem.
    uart->lineCoding = {};
    // 0xC3 sets the two top bits, which must stay, and the two word length bits, which the query
    // must replace: 7 data bits are coded as 2, not 3.
    uart->lineControl = 0xC3;
    ASSERT_EQ(QueryLineCoding(t.port), STATUS_SUCCESS);
    const auto& get = modem.class_requests().back().setup;
    EXPECT_EQ(get.bmRequestType, 0xA1);
    EXPECT_EQ(get.bRequest, usbsim::kGetLineCoding);
    EXPECT_EQ(get.wLength, 7);
    ULONG rate = uart->lineCoding.dteRate;  // a copy: the field is packed
    EXPECT_EQ(rate, 57600u);
    EXPECT_EQ(uart->lineCoding.parityType, 3);
    EXPECT_EQ(uart->lineCoding.dataBits, 7);
    // Mark parity gives 0x28 and 7 data bits give 0x02, together 0x2A; one stop bit adds nothing.
    // With the kept 0xC0 the register reads 0xEA.
    EXPECT_EQ(uart->lineControl, 0xC0 | 0x2A);
  });
}

TEST_F(Urbs, QueryLineCodingRebuildsLineControl) {
  struct Case {
    UCHAR charFormat, parity, dataBits;
    UCHAR lcr;
  };
  // The register value is the sum of its parts. For {2, 2, 8}: 8 data bits 0x03, two stop bits
  // 0x04, even parity 0x18, together 0x1F. For {1, 1, 5}: 5 data bits 0, one and a half stop bits
  // 0x04, odd parity 0x08, together 0x0C.
  const Case cases[] = {
      {0, 0, 8, 0x03}, {2, 2, 8, 0x1F}, {1, 1, 5, 0x0C}, {0, 4, 6, 0x39},
      {0, 9, 9, 0x00},  // unknown parity and word length contribute nothing
  };
  WithModem("acm", [&](TestPort& t, usbsim::UsbDevice*, usbsim::ScriptedModem&) {
    VirtualUart* uart = t.uart();
    for (const Case& c : cases) {
      uart->lineCoding = {19200, c.charFormat, c.parity, c.dataBits};
      ASSERT_EQ(SendLineCoding(t.port), STATUS_SUCCESS);
      // Only the break bit is set beforehand, so every lower bit found afterwards was put there by
      // the query. The second case ends at 0x40 | 0x1F, which is 0x5F.
      uart->lineControl = 0x40;
      ASSERT_EQ(QueryLineCoding(t.port), STATUS_SUCCESS);
      EXPECT_EQ(uart->lineControl, 0x40 | c.lcr) << int(c.charFormat) << "/" << int(c.parity) << "/"
                                                  << int(c.dataBits);
    }
  });
}

TEST_F(Urbs, DeviceWithoutNotificationPipeGetsNoClassRequests) {
  WithModem("data-only", [&](TestPort& t, usbsim::UsbDevice*, usbsim::ScriptedModem& modem) {
    VirtualUart* uart = t.uart();
    ASSERT_EQ(uart->notifyPipe.PipeHandle, nullptr);
    // 0x1B is a value a rebuild from an empty line coding would not give, so finding it unchanged
    // below shows that the query left the register alone.
    uart->lineControl = 0x1B;
    uart->controlLineState = 3;
    EXPECT_EQ(SendLineCoding(t.port), STATUS_SUCCESS);
    EXPECT_EQ(SendControlLineState(t.port), STATUS_SUCCESS);
    EXPECT_EQ(QueryLineCoding(t.port), STATUS_SUCCESS);
    // The modem is new in this test, so an empty list also covers the configuration of the port,
    // not just the three calls above.
    EXPECT_TRUE(modem.class_requests().empty());
    EXPECT_EQ(uart->lineControl, 0x1B);
  });
}

TEST_F(Urbs, TransferUrbsUseTheirKindsPipe) {
  WithModem("acm", [&](TestPort& t, usbsim::UsbDevice*, usbsim::ScriptedModem& modem) {
    VirtualUart* uart = t.uart();
    UCHAR data[] = {'h', 'e', 'l', 'l', 'o'};
    struct Case {
      ULONG kind;
      USBD_PIPE_HANDLE handle;
      // Bit 0 marks a transfer towards the host and bit 1 accepts a short one: 3 for both IN
      // kinds, 2 for bulk OUT.
      ULONG flags;
    };
    const Case cases[] = {
        {TRANSFER_NOTIFY, uart->notifyPipe.PipeHandle, 3},
        {TRANSFER_BULK_IN, uart->bulkInPipe.PipeHandle, 3},
        {TRANSFER_BULK_OUT, uart->bulkOutPipe.PipeHandle, 2},
    };
    for (const Case& c : cases) {
      PURB urb = BuildTransferUrb(uart, data, c.kind, sizeof(data));
      ASSERT_NE(urb, nullptr);
      // 128 is the size of the bulk or interrupt URB with 64-bit pointers; a 32-bit build would
      // give another number.
      EXPECT_EQ(urb->UrbHeader.Length, 128);
      EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
      EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.PipeHandle, c.handle);
      EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.TransferFlags, c.flags);
      EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.TransferBufferLength, sizeof(data));
      EXPECT_EQ(urb->UrbBulkOrInterruptTransfer.TransferBuffer, data);
      // Only the OUT transfer is submitted. SubmitUrbAndWait has no time-out, so an IN transfer
      // that the modem left unanswered would hold the test for good.
      if (c.kind == TRANSFER_BULK_OUT) {
        EXPECT_EQ(SubmitUrbAndWait(t.port, urb), STATUS_SUCCESS);
        EXPECT_EQ(modem.received_text(), "hello");
      }
      ExFreePool(urb);
    }
    // Two ways to get no URB: a kind that is none of the three above, and a known kind whose pipe
    // is not open.
    EXPECT_EQ(BuildTransferUrb(uart, data, 3, sizeof(data)), nullptr);
    uart->bulkInPipe.PipeHandle = nullptr;
    EXPECT_EQ(BuildTransferUrb(uart, data, TRANSFER_BULK_IN, sizeof(data)), nullptr);
  });
}

TEST_F(Urbs, AbortPipeResetsThePipeOnlyOnVersion51) {
  struct Case {
    LONG osVersion;
    bool nullHandle;
    NTSTATUS result;
    std::vector<USHORT> functions;  // what reached the bus
  };
  // 60 and 50 lie on either side of 51, so the reset is tied to that one version and not to a
  // range. With a null handle the abort still reaches the bus, but no reset follows and the call
  // reports the failure.
  const Case cases[] = {
      {60, false, STATUS_SUCCESS, {URB_FUNCTION_ABORT_PIPE}},
      {50, false, STATUS_SUCCESS, {URB_FUNCTION_ABORT_PIPE}},
      {51, false, STATUS_SUCCESS, {URB_FUNCTION_ABORT_PIPE, URB_FUNCTION_SYNC_RESET_PIPE}},
      {51, true, STATUS_INSUFFICIENT_RESOURCES, {URB_FUNCTION_ABORT_PIPE}},
  };
  for (const Case& c : cases) {
    WithModem("acm", [&](TestPort& t, usbsim::UsbDevice* device, usbsim::ScriptedModem&) {
      // The version is a global of the driver that outlives this port. It is set only after
      // WithModem has configured the device, so it affects the abort alone.
      driverGlobals.osVersion = c.osVersion;
      if (c.nullHandle) t.uart()->bulkInPipe.PipeHandle = nullptr;
      // The configuration has already sent URBs; counting them here keeps them out of the
      // comparison below.
      size_t seen = device->urbs().size();
      EXPECT_EQ(AbortPipe(t.port, &t.uart()->bulkInPipe), c.result) << c.osVersion;
      std::vector<USHORT> functions;
      auto urbs = device->urbs();
      for (size_t i = seen; i < urbs.size(); i++) functions.push_back(urbs[i].function);
      EXPECT_EQ(functions, c.functions) << c.osVersion << (c.nullHandle ? " null handle" : "");
      // Put back for the next case and the next test. The checks above are EXPECTs, so a failing
      // one does not skip this line.
      driverGlobals.osVersion = 0;
    });
  }
}

// A lower driver that holds every class request until the test completes
// it from a thread of its own.
std::vector<PIRP>* g_heldRequests = nullptr;

// A dispatch routine gets no context of the test's, so it reaches the list through the global,
// which must be set before the first request arrives.
NTSTATUS HoldClassRequests(PDEVICE_OBJECT, PIRP irp) {
  // The IRP is marked before it is put on the list, since from then on another thread may complete
  // it.
  IoMarkIrpPending(irp);
  g_heldRequests->push_back(irp);
  return STATUS_PENDING;
}

// Device deletion waits for a fire-and-forget URB whose completion runs at
// that moment on another processor: nothing of the port (the extension
// goes with the device) may be touched once deletion has gone on.
TEST_F(Urbs, DeviceDeletionOutwaitsTheLastFireAndForgetCompletion) {
  ForEachSeed(200, [&] {
    std::vector<PIRP> held;
    g_heldRequests = &held;
    port_test::StandInLower lower =
        port_test::CreateStandInLower(L"\\Driver\\holdclass", HoldClassRequests);
    TestPort t = port_test::CreateTestPort(lower.device);
    // This port was never configured and has no real pipes. Any handle that is not null will do:
    // it only lets the class request be sent.
    t.uart()->notifyPipe.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(uintptr_t{0x81});
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    EXPECT_EQ(SendControlLineState(t.port), STATUS_PENDING);
    KeLowerIrql(irql);
    ASSERT_EQ(held.size(), 1u);

    HANDLE completer = StartSystemThread([&held] {
      PIRP irp = held.front();
      // The URB is fetched and given its status before the IRP is completed, because the port's
      // completion routine frees it.
      PURB urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
      urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
      irp->IoStatus.Status = STATUS_SUCCESS;
      KIRQL level;
      // The completion runs at DISPATCH_LEVEL, as it would when called from a host controller's
      // DPC.
      KeRaiseIrql(DISPATCH_LEVEL, &level);
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      KeLowerIrql(level);
    });
    // The completer is deliberately not joined first: deletion must do the waiting by itself,
    // whether the completion has yet to start, is running or is done.
    port_test::DestroyTestPort(t);  // the record, then the device
    // The thread uses the list and the IRP, so it must have ended before the lower device is
    // deleted and the list goes out of scope.
    JoinSystemThread(completer);
    port_test::DeleteStandInLower(lower);
    g_heldRequests = nullptr;
  });
}

}  // namespace
