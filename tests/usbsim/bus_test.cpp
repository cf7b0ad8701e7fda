// The bus seen from a function driver: IRPs with URBs sent to the PDO.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sim/faults.h"
#include "sim/pnp.h"
#include "support/scratch_dir.h"
#include "usb_fixture.h"
#include "usbsim/checkers.h"

using namespace usbsim;

namespace {

constexpr int64_t kMs = 10000;

class BusTest : public UsbBusTest {
 protected:
  template <typename Model>
  using DeviceBody = std::function<void(UsbDevice*, Model&, std::vector<USBD_PIPE_INFORMATION>&)>;

  // Inside a run: plugs `model` into a bus of `options`, starts it, selects
  // the configuration, runs `body`, unplugs.
  template <typename Model>
  void OnDevice(std::shared_ptr<Model> model, BusOptions bus_options, const DeviceBody<Model>& body,
                Speed speed = Speed::Full) {
    bus_options.report_to_pnp = false;
    Bus bus(bus_options);
    UsbDevice* dev = PlugStarted(bus, model, speed);
    std::vector<USBD_PIPE_INFORMATION> pipes;
    ASSERT_EQ(Configure(dev, &pipes), STATUS_SUCCESS);
    body(dev, *model, pipes);
    bus.Unplug(dev);
  }
  // The same in a run of its own.
  template <typename Model>
  void WithDevice(std::shared_ptr<Model> model, BusOptions bus_options,
                  const DeviceBody<Model>& body, Speed speed = Speed::Full) {
    Run([&] { OnDevice<Model>(model, bus_options, body, speed); });
  }
  static BusOptions Instant() {
    BusOptions o;
    o.instant = true;
    return o;
  }
  // A wait-wake for S3 with a stack location of the sender's own, for a
  // completion routine to be set.
  static PIRP WaitWakeIrp(UsbDevice* dev) {
    PIRP irp = IoAllocateIrp(CCHAR(dev->pdo()->StackSize + 1), FALSE);
    IoSetNextIrpStackLocation(irp);
    PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = IRP_MJ_POWER;
    s->MinorFunction = IRP_MN_WAIT_WAKE;
    s->Parameters.WaitWake.PowerState = PowerSystemSleeping3;
    return irp;
  }
};

TEST_F(BusTest, DescriptorReadHonoursTheRequestedLength) {
  Run([&] {
    BusOptions o = Instant();
    o.report_to_pnp = false;
    Bus bus(o);
    ModemOptions mo;
    mo.layout = FindModemLayout("long-config");
    UsbDevice* dev = PlugStarted(bus, std::make_shared<LoopbackModem>(mo));
    struct Case {
      UCHAR type;
      ULONG asked;
      ULONG moved;
    } cases[] = {{USB_DEVICE_DESCRIPTOR_TYPE, 64, 18}, {USB_CONFIGURATION_DESCRIPTOR_TYPE, 9, 9},
                 {USB_CONFIGURATION_DESCRIPTOR_TYPE, 521, 521}, {USB_CONFIGURATION_DESCRIPTOR_TYPE, 4096, 0}};
    Bytes config = dev->model().ConfigurationDescriptor(0);
    cases[3].moved = ULONG(config.size());
    for (const Case& c : cases) {
      std::vector<uint8_t> buffer(c.asked);
      URB urb{};
      UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), c.type, 0, 0,
                                   buffer.data(), nullptr, c.asked, nullptr);
      EXPECT_EQ(SubmitAndWait(dev->pdo(), &urb), STATUS_SUCCESS);
      EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_SUCCESS);
      EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, c.moved);
      EXPECT_EQ(buffer[1], c.type);
    }
    EXPECT_GT(config.size(), 521u);
    // An unknown function.
    URB urb{};
    urb.UrbHeader.Length = sizeof(struct _URB_HEADER);
    urb.UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
    EXPECT_EQ(SubmitAndWait(dev->pdo(), &urb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_INVALID_URB_FUNCTION);
  });
}

TEST_F(BusTest, SelectConfigurationFillsPipesAndSelectInterfaceSwitchesThem) {
  ModemOptions mo;
  mo.layout = FindModemLayout("subclass-0b");
  WithDevice<LoopbackModem>(std::make_shared<LoopbackModem>(mo), Instant(),
                            [&](UsbDevice* dev, LoopbackModem&, std::vector<USBD_PIPE_INFORMATION>& pipes) {
    ASSERT_EQ(pipes.size(), 1u);  // the data interface has no endpoints at setting 0
    EXPECT_EQ(pipes[0].EndpointAddress, kNotifyEndpoint);
    EXPECT_EQ(pipes[0].PipeType, UsbdPipeTypeInterrupt);
    EXPECT_EQ(pipes[0].MaximumPacketSize, 16);
    EXPECT_EQ(pipes[0].Interval, 16);
    EXPECT_NE(pipes[0].PipeHandle, nullptr);
    // Select setting 1 of interface 1 as the driver does: 80 + 24 x (n - 1) bytes.
    size_t size = GET_SELECT_INTERFACE_REQUEST_SIZE(2);
    // The URB's length is `size`; the storage is at least a whole URB so the
    // compiler sees every member access inside it.
    std::vector<uint8_t> storage(std::max(size, sizeof(URB)));
    auto urb = reinterpret_cast<PURB>(storage.data());
    std::vector<USBD_PIPE_INFORMATION> unused;
    USBD_CONFIGURATION_HANDLE handle = nullptr;
    // A fresh select-configuration gives the handle.
    ASSERT_EQ(Configure(dev, &unused, &handle), STATUS_SUCCESS);
    UsbBuildSelectInterfaceRequest(urb, size, handle, 1, 1);
    urb->UrbSelectInterface.Interface.Length = USHORT(GET_USBD_INTERFACE_SIZE(2));
    urb->UrbSelectInterface.Interface.NumberOfPipes = 2;
    EXPECT_EQ(SubmitAndWait(dev->pdo(), urb), STATUS_SUCCESS);
    auto& info = urb->UrbSelectInterface.Interface;
    EXPECT_EQ(info.NumberOfPipes, 2u);
    EXPECT_EQ(info.Class, 0x0A);
    EXPECT_EQ((&info.Pipes[0])[0].EndpointAddress, kBulkInEndpoint);
    EXPECT_EQ((&info.Pipes[0])[1].EndpointAddress, kBulkOutEndpoint);
    EXPECT_EQ((&info.Pipes[0])[1].PipeType, UsbdPipeTypeBulk);
    EXPECT_EQ((&info.Pipes[0])[1].MaximumPacketSize, 64);
    // A setting that does not exist.
    UsbBuildSelectInterfaceRequest(urb, size, handle, 1, 5);
    EXPECT_EQ(SubmitAndWait(dev->pdo(), urb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_INTERFACE_NOT_FOUND);
  });
}

TEST_F(BusTest, BulkLoopbackWithShortAndZeroLengthTransfers) {
  WithDevice<LoopbackModem>(std::make_shared<LoopbackModem>(), Instant(),
                            [&](UsbDevice* dev, LoopbackModem& modem, std::vector<USBD_PIPE_INFORMATION>& pipes) {
    USBD_PIPE_HANDLE in = PipeFor(pipes, kBulkInEndpoint), out = PipeFor(pipes, kBulkOutEndpoint);
    char text[] = "ping";
    URB w = TransferUrb(out, text, 4, USBD_SHORT_TRANSFER_OK);
    EXPECT_EQ(SubmitAndWait(dev->pdo(), &w), STATUS_SUCCESS);
    EXPECT_EQ(w.UrbBulkOrInterruptTransfer.TransferBufferLength, 4u);
    char buffer[4096] = {};
    URB r = TransferUrb(in, buffer, sizeof buffer, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    EXPECT_EQ(SubmitAndWait(dev->pdo(), &r), STATUS_SUCCESS);
    EXPECT_EQ(r.UrbBulkOrInterruptTransfer.TransferBufferLength, 4u);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    // Zero-length OUT still completes.
    URB z = TransferUrb(out, nullptr, 0, 0);
    EXPECT_EQ(SubmitAndWait(dev->pdo(), &z), STATUS_SUCCESS);
    // A short packet without USBD_SHORT_TRANSFER_OK is an error.
    modem.SendToHost(Bytes{1, 2});
    URB strict = TransferUrb(in, buffer, 64, USBD_TRANSFER_DIRECTION_IN);
    EXPECT_EQ(SubmitAndWait(dev->pdo(), &strict), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(strict.UrbHeader.Status, USBD_STATUS_ERROR_SHORT_TRANSFER);
    // A pipe handle the bus never gave out.
    URB bogus = TransferUrb(reinterpret_cast<USBD_PIPE_HANDLE>(0x1234), buffer, 4, 0);
    EXPECT_EQ(SubmitAndWait(dev->pdo(), &bogus), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bogus.UrbHeader.Status, USBD_STATUS_INVALID_PIPE_HANDLE);
    // The trace of URBs.
    auto urbs = dev->urbs();
    ASSERT_FALSE(urbs.empty());
    EXPECT_EQ(urbs.back().usbd_status, USBD_STATUS_INVALID_PIPE_HANDLE);
  });
}

TEST_F(BusTest, ClassRequestsReachTheModel) {
  WithDevice<LoopbackModem>(std::make_shared<LoopbackModem>(), Instant(),
                            [&](UsbDevice* dev, LoopbackModem& modem, std::vector<USBD_PIPE_INFORMATION>& pipes) {
    UCHAR coding[7] = {0x00, 0x96, 0x00, 0x00, 0, 0, 8};  // 38400 8N1
    URB set = ClassUrb(kSetLineCoding, 0, 0, coding, 7, false);
    EXPECT_EQ(SubmitAndWait(dev->pdo(), &set), STATUS_SUCCESS);
    UCHAR back[7] = {};
    URB get = ClassUrb(kGetLineCoding, 0, 0, back, 7, true);
    EXPECT_EQ(SubmitAndWait(dev->pdo(), &get), STATUS_SUCCESS);
    EXPECT_EQ(get.UrbControlVendorClassRequest.TransferBufferLength, 7u);
    EXPECT_EQ(std::memcmp(back, coding, 7), 0);
    URB lines = ClassUrb(kSetControlLineState, kDtr | kRts, 0, nullptr, 0, false);
    EXPECT_EQ(SubmitAndWait(dev->pdo(), &lines), STATUS_SUCCESS);
    EXPECT_EQ(modem.control_lines(), kDtr | kRts);
    ASSERT_EQ(modem.class_requests().size(), 3u);
    EXPECT_EQ(modem.class_requests()[1].setup.bmRequestType, 0xA1);
    // DTR raised DSR and DCD: the interrupt pipe carries SERIAL_STATE.
    UCHAR note[10] = {};
    URB n = TransferUrb(PipeFor(pipes, kNotifyEndpoint), note, 10, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    EXPECT_EQ(SubmitAndWait(dev->pdo(), &n), STATUS_SUCCESS);
    EXPECT_EQ(note[1], kSerialStateNotification);
    EXPECT_EQ(note[8], kRxCarrier | kTxCarrier);
    // An unknown request stalls.
    URB bad = ClassUrb(0x7E, 0, 0, nullptr, 0, false);
    EXPECT_EQ(SubmitAndWait(dev->pdo(), &bad), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(bad.UrbHeader.Status, USBD_STATUS_STALL_PID);
  });
}

// A transfer submitted while the bus's DPC runs a service pass is still
// served, however the two interleave: raising DTR makes a notification due,
// and the interrupt IN transfer that fetches it races that pass.
TEST_F(BusTest, TransferSubmittedDuringAServicePassIsServed) {
  ForEachSeed(300, [&] {
    BusOptions options = Instant();
    options.report_to_pnp = false;
    Bus bus(options);
    UsbDevice* dev = PlugStarted(bus, std::make_shared<LoopbackModem>());
    std::vector<USBD_PIPE_INFORMATION> pipes;
    ASSERT_EQ(Configure(dev, &pipes), STATUS_SUCCESS);
    URB lines = ClassUrb(kSetControlLineState, kDtr | kRts, 0, nullptr, 0, false);
    EXPECT_EQ(SubmitAndWait(dev->pdo(), &lines), STATUS_SUCCESS);
    UCHAR note[10] = {};
    URB n = TransferUrb(PipeFor(pipes, kNotifyEndpoint), note, 10,
                        USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    EXPECT_EQ(SubmitAndWait(dev->pdo(), &n), STATUS_SUCCESS);
    EXPECT_EQ(note[8], kRxCarrier | kTxCarrier);
    bus.Unplug(dev);
  });
}

// A pipe abort or a cancel racing the completion of a transfer: the
// completion runs on the bus's DPC, the racer on a thread of its own, and
// (with the abort) the IRP is freed the moment it comes back. However they
// interleave, the transfer ends exactly once, with its data or cancelled;
// an abort returns only once the bus has ended the transfer it found; and
// nothing of the transfer is touched afterwards.
TEST_F(BusTest, AbortOrCancelRacingACompletionEndsTheTransferOnce) {
  enum Racer { kAbort, kCancel };
  for (Racer racer : {kAbort, kCancel}) {
    SCOPED_TRACE(racer == kAbort ? "abort" : "cancel");
    ForEachSeed(400, [&] {
      OnDevice<ScriptedModem>(
          std::make_shared<ScriptedModem>(), Instant(),
          [&](UsbDevice* dev, ScriptedModem& modem, std::vector<USBD_PIPE_INFORMATION>& pipes) {
            USBD_PIPE_HANDLE in = PipeFor(pipes, kBulkInEndpoint);
            int delivered = 0, cancelled = 0;
            size_t bytes = 0;  // delivered; a cancelled transfer's data stays with the device
            for (int round = 0; round < 4; ++round) {
              modem.Push("data");
              char buffer[64] = {};
              URB r = TransferUrb(in, buffer, sizeof buffer,
                                  USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
              auto p = Submit(dev->pdo(), &r);
              PIRP irp = p->irp;
              bool racer_done = false;
              HANDLE thread = StartSystemThread([&] {
                if (racer == kCancel) {
                  IoCancelIrp(irp);
                } else {
                  URB abort = PipeUrb(URB_FUNCTION_ABORT_PIPE, in);
                  EXPECT_EQ(SubmitAndWait(dev->pdo(), &abort), STATUS_SUCCESS);
                  // The abort came back: the bus has ended the transfer before it.
                  for (const UrbRecord& u : dev->urbs()) {
                    if (u.function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
                      EXPECT_GE(u.completed, 0);
                    }
                  }
                }
                racer_done = true;
              });
              ASSERT_TRUE(Wait(*p));
              if (p->status() == STATUS_SUCCESS) {
                ++delivered;
                ULONG n = r.UrbBulkOrInterruptTransfer.TransferBufferLength;
                EXPECT_EQ(n % 4, 0u);
                for (ULONG at = 0; at + 4 <= n; at += 4) {
                  EXPECT_EQ(std::string(buffer + at, 4), "data");
                }
                bytes += n;
              } else {
                ++cancelled;
                EXPECT_EQ(p->status(), STATUS_CANCELLED);
                EXPECT_EQ(r.UrbHeader.Status, USBD_STATUS_CANCELED);
              }
              // A cancel names the IRP: it may be freed only once the racer is done.
              if (racer == kAbort) Free(p);
              JoinSystemThread(thread);
              if (racer == kCancel) Free(p);
              EXPECT_TRUE(racer_done);
              EXPECT_EQ(dev->outstanding_transfers(), 0u);
            }
            EXPECT_EQ(delivered + cancelled, 4);
            // Every byte pushed came exactly once or waits at the device.
            EXPECT_EQ(bytes + modem.pending_to_host(), 16u);
          });
    });
  }
}

// An unplug racing the submission of a transfer: the unplug may find it
// before the submission has made it cancellable, and may end it while the
// submission is still setting the cancel routine, whose sender may free the
// request at once (as a driver's completion routine does). However they
// interleave, the transfer ends, once, as gone; none stays pending for
// ever, and the bus does not touch a request after it has ended.
struct RacedSubmission {
  KEVENT done;
  bool free_at_completion;
  NTSTATUS status = STATUS_PENDING;
  int completions = 0;
  PIRP irp = nullptr;
};

NTSTATUS RacedSubmissionDone(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* s = static_cast<RacedSubmission*>(context);
  s->status = irp->IoStatus.Status;
  ++s->completions;
  if (s->free_at_completion) IoFreeIrp(irp);
  KeSetEvent(&s->done, IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(BusTest, UnplugRacingASubmissionEndsTheTransfer) {
  for (bool free_at_completion : {false, true}) {
    SCOPED_TRACE(free_at_completion ? "freed by its completion routine" : "kept by its sender");
    ForEachSeed(300, [&] {
      BusOptions options = Instant();
      options.report_to_pnp = false;
      Bus bus(options);
      UsbDevice* dev = PlugStarted(bus, std::make_shared<ScriptedModem>());
      std::vector<USBD_PIPE_INFORMATION> pipes;
      ASSERT_EQ(Configure(dev, &pipes), STATUS_SUCCESS);
      char buffer[64];
      URB r = TransferUrb(PipeFor(pipes, kBulkInEndpoint), buffer, sizeof buffer,
                          USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
      RacedSubmission sent;
      sent.free_at_completion = free_at_completion;
      KeInitializeEvent(&sent.done, NotificationEvent, FALSE);
      PDEVICE_OBJECT pdo = dev->pdo();
      HANDLE submitter = StartSystemThread([&] {
        PIRP irp = IoAllocateIrp(CCHAR(pdo->StackSize + 1), FALSE);
        sent.irp = irp;
        IoSetNextIrpStackLocation(irp);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = &r;
        IoSetCompletionRoutine(irp, RacedSubmissionDone, &sent, TRUE, TRUE, TRUE);
        IoCallDriver(pdo, irp);
      });
      bus.Unplug(dev);
      LARGE_INTEGER second;
      second.QuadPart = -10000000;
      ASSERT_EQ(KeWaitForSingleObject(&sent.done, Executive, KernelMode, FALSE, &second),
                STATUS_SUCCESS)
          << "the transfer never ended";
      JoinSystemThread(submitter);
      EXPECT_EQ(sent.completions, 1);
      EXPECT_EQ(sent.status, STATUS_DEVICE_NOT_CONNECTED);
      EXPECT_EQ(r.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
      EXPECT_EQ(dev->outstanding_transfers(), 0u);
      if (!free_at_completion) IoFreeIrp(sent.irp);
    });
  }
}

TEST_F(BusTest, AbortCancelAndUnplugEndPendingTransfers) {
  Run([&] {
    BusOptions o = Instant();
    o.report_to_pnp = false;
    Bus bus(o);
    auto modem = std::make_shared<ScriptedModem>();
    UsbDevice* dev = PlugStarted(bus, modem);
    std::vector<USBD_PIPE_INFORMATION> pipes;
    ASSERT_EQ(Configure(dev, &pipes), STATUS_SUCCESS);
    USBD_PIPE_HANDLE in = PipeFor(pipes, kBulkInEndpoint), notify = PipeFor(pipes, kNotifyEndpoint);
    char b1[64], b2[64], b3[10];
    URB r1 = TransferUrb(in, b1, 64, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    URB r2 = TransferUrb(in, b2, 64, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    auto p1 = Submit(dev->pdo(), &r1);
    auto p2 = Submit(dev->pdo(), &r2);
    EXPECT_EQ(p1->call_status, STATUS_PENDING);
    EXPECT_FALSE(Wait(*p1, 50));  // nothing to read: NAKed
    URB abort = PipeUrb(URB_FUNCTION_ABORT_PIPE, in);
    EXPECT_EQ(SubmitAndWait(dev->pdo(), &abort), STATUS_SUCCESS);
    ASSERT_TRUE(Wait(*p1) && Wait(*p2));
    EXPECT_EQ(p1->status(), STATUS_CANCELLED);
    EXPECT_EQ(r1.UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(r2.UrbHeader.Status, USBD_STATUS_CANCELED);
    Free(p1);
    Free(p2);

    auto p3 = Submit(dev->pdo(), &r1);
    EXPECT_FALSE(Wait(*p3, 10));
    IoCancelIrp(p3->irp);
    ASSERT_TRUE(Wait(*p3));
    EXPECT_EQ(p3->status(), STATUS_CANCELLED);
    Free(p3);

    URB n = TransferUrb(notify, b3, 10, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    auto p4 = Submit(dev->pdo(), &n);
    EXPECT_EQ(dev->outstanding_transfers(), 1u);
    bus.Unplug(dev);
    ASSERT_TRUE(Wait(*p4));
    EXPECT_EQ(p4->status(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(n.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
    Free(p4);
    EXPECT_EQ(SubmitAndWait(dev->pdo(), &r2), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(r2.UrbHeader.Status, USBD_STATUS_DEVICE_GONE);
  });
}

// A long run keeps the latest records only, so that they do not grow with
// it: an interrupt IN that stays pending meanwhile is kept (and gone once it
// completed out of the window), and the tally still counts every URB.
TEST_F(BusTest, UrbRecordsKeepTheLatestAndCountEvery) {
  Run([&] {
    BusOptions o = Instant();
    o.report_to_pnp = false;
    o.urb_history = 64;
    Bus bus(o);
    auto modem = std::make_shared<ScriptedModem>();
    UsbDevice* dev = PlugStarted(bus, modem);
    std::vector<USBD_PIPE_INFORMATION> pipes;
    ASSERT_EQ(Configure(dev, &pipes), STATUS_SUCCESS);
    const size_t before = dev->urbs().size();
    ASSERT_LT(before, o.urb_history);
    UCHAR note[10] = {};
    URB n = TransferUrb(PipeFor(pipes, kNotifyEndpoint), note, 10,
                        USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    auto waiting = Submit(dev->pdo(), &n);
    const size_t kOut = o.urb_history + 100;
    UCHAR byte = 0x41;
    for (size_t i = 0; i < kOut; ++i) {
      URB out = TransferUrb(PipeFor(pipes, kBulkOutEndpoint), &byte, 1, USBD_TRANSFER_DIRECTION_OUT);
      ASSERT_EQ(SubmitAndWait(dev->pdo(), &out), STATUS_SUCCESS);
    }
    std::vector<UrbRecord> urbs = dev->urbs();
    ASSERT_EQ(urbs.size(), o.urb_history + 1);
    EXPECT_EQ(urbs.front().endpoint, kNotifyEndpoint);
    EXPECT_EQ(urbs.front().completed, -1);
    EXPECT_EQ(urbs.back().endpoint, kBulkOutEndpoint);
    EXPECT_EQ(modem->received().size(), kOut);

    modem->PushSerialState(kRxCarrier);
    ASSERT_TRUE(Wait(*waiting));
    Free(waiting);
    urbs = dev->urbs();
    EXPECT_EQ(urbs.size(), o.urb_history);
    for (const UrbRecord& r : urbs) EXPECT_EQ(r.endpoint, kBulkOutEndpoint);

    std::map<UrbKind, UrbTally> tally = dev->urb_tally();
    UrbKind bulk{URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, kBulkOutEndpoint, 0};
    UrbKind notify{URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, kNotifyEndpoint, 0};
    EXPECT_EQ(tally[bulk].count, kOut);
    EXPECT_EQ(tally[bulk].moved, kOut);
    EXPECT_EQ(tally[notify].count, 1u);
    EXPECT_EQ(tally[notify].moved, 10u);
    uint64_t all = 0;
    for (const auto& [kind, t] : tally) all += t.count;
    EXPECT_EQ(all, before + 1 + kOut);
    bus.Unplug(dev);
  });
}

TEST_F(BusTest, FaultInjection) {
  Run([&] {
    BusOptions o = Instant();
    o.report_to_pnp = false;
    Bus bus(o);
    auto modem = std::make_shared<ScriptedModem>();
    UsbDevice* dev = PlugStarted(bus, modem);

    // A descriptor read that fails once, then a select-configuration that fails once.
    Fault f;
    f.target = Fault::Target::Descriptor;
    f.descriptor_type = USB_CONFIGURATION_DESCRIPTOR_TYPE;
    f.action = Fault::Action::Stall;
    f.shots = 1;
    dev->AddFault(f);
    std::vector<USBD_PIPE_INFORMATION> pipes;
    EXPECT_EQ(Configure(dev, &pipes), STATUS_UNSUCCESSFUL);
    f.target = Fault::Target::SelectConfiguration;
    f.action = Fault::Action::Fail;
    f.status = USBD_STATUS_SET_CONFIG_FAILED;
    dev->AddFault(f);
    EXPECT_EQ(Configure(dev, &pipes), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(Configure(dev, &pipes), STATUS_SUCCESS);
    USBD_PIPE_HANDLE in = PipeFor(pipes, kBulkInEndpoint), out = PipeFor(pipes, kBulkOutEndpoint);

    // A stalled pipe stays halted until reset (see PipeResets).
    f = Fault{};
    f.target = Fault::Target::Pipe;
    f.endpoint = kBulkOutEndpoint;
    f.action = Fault::Action::Stall;
    f.shots = 1;
    dev->AddFault(f);
    char data[8] = "abc";
    URB w = TransferUrb(out, data, 3, 0);
    EXPECT_EQ(SubmitAndWait(dev->pdo(), &w), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(w.UrbHeader.Status, USBD_STATUS_STALL_PID);
    w = TransferUrb(out, data, 3, 0);
    SubmitAndWait(dev->pdo(), &w);
    EXPECT_EQ(w.UrbHeader.Status, USBD_STATUS_ENDPOINT_HALTED);
    URB reset = PipeUrb(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, out);
    EXPECT_EQ(SubmitAndWait(dev->pdo(), &reset), STATUS_SUCCESS);
    w = TransferUrb(out, data, 3, 0);
    EXPECT_EQ(SubmitAndWait(dev->pdo(), &w), STATUS_SUCCESS);
    EXPECT_EQ(modem->received_text(), "abc");

    // A class request that never completes meets the caller's one-second time-out.
    f = Fault{};
    f.target = Fault::Target::ControlRequest;
    f.request = kSetControlLineState;
    f.action = Fault::Action::NeverComplete;
    f.shots = 1;
    dev->AddFault(f);
    URB lines = ClassUrb(kSetControlLineState, kDtr, 0, nullptr, 0, false);
    auto p = Submit(dev->pdo(), &lines);
    EXPECT_EQ(p->call_status, STATUS_PENDING);
    EXPECT_FALSE(Wait(*p, 1000));
    IoCancelIrp(p->irp);
    ASSERT_TRUE(Wait(*p));
    EXPECT_EQ(p->status(), STATUS_CANCELLED);
    Free(p);

    // A delayed transfer completes after the delay.
    f = Fault{};
    f.target = Fault::Target::Pipe;
    f.endpoint = kBulkInEndpoint;
    f.action = Fault::Action::Delay;
    f.delay_100ns = 250 * kMs;
    f.shots = 1;
    dev->AddFault(f);
    modem->Push("late");
    char buffer[64];
    URB r = TransferUrb(in, buffer, 64, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    int64_t start = sim::World::Current()->Now();
    EXPECT_EQ(SubmitAndWait(dev->pdo(), &r), STATUS_SUCCESS);
    EXPECT_EQ(sim::World::Current()->Now() - start, 250 * kMs);
    bus.Unplug(dev);
  });
}

// A stall halts both sides of a pipe; each reset clears the side Windows
// says it clears, and only both together let the next transfer through.
TEST_F(BusTest, PipeResetsClearTheHostSideTheDeviceSideOrBoth) {
  struct Case {
    USHORT reset;
    USBD_STATUS next;  // the transfer after the reset
  } cases[] = {
      {URB_FUNCTION_SYNC_RESET_PIPE, USBD_STATUS_STALL_PID},         // the device still halts it
      {URB_FUNCTION_SYNC_CLEAR_STALL, USBD_STATUS_ENDPOINT_HALTED},  // the host still does
      {URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, USBD_STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reset);
    ResetWorld();
    auto modem = std::make_shared<ScriptedModem>();
    WithDevice<ScriptedModem>(
        modem, Instant(),
        [&](UsbDevice* dev, ScriptedModem& m, std::vector<USBD_PIPE_INFORMATION>& pipes) {
          USBD_PIPE_HANDLE out = PipeFor(pipes, kBulkOutEndpoint);
          Fault f;
          f.endpoint = kBulkOutEndpoint;
          f.action = Fault::Action::Stall;
          f.shots = 1;
          dev->AddFault(f);
          char data[4] = "abc";
          URB w = TransferUrb(out, data, 3, 0);
          SubmitAndWait(dev->pdo(), &w);
          ASSERT_EQ(w.UrbHeader.Status, USBD_STATUS_STALL_PID);
          URB reset = PipeUrb(c.reset, out);
          EXPECT_EQ(SubmitAndWait(dev->pdo(), &reset), STATUS_SUCCESS);
          w = TransferUrb(out, data, 3, 0);
          SubmitAndWait(dev->pdo(), &w);
          EXPECT_EQ(w.UrbHeader.Status, c.next);
          // Resetting both sides always recovers.
          reset = PipeUrb(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, out);
          EXPECT_EQ(SubmitAndWait(dev->pdo(), &reset), STATUS_SUCCESS);
          w = TransferUrb(out, data, 3, 0);
          EXPECT_EQ(SubmitAndWait(dev->pdo(), &w), STATUS_SUCCESS);
          EXPECT_EQ(m.received_text(), c.next == USBD_STATUS_SUCCESS ? "abcabc" : "abc");
        });
  }
}

// The device sends whole packets; an IN request with less room than the
// packet that comes ends in babble, not in a silent truncation. The packets
// that fitted arrive, and the host halts the pipe until a host-side reset.
TEST_F(BusTest, InRequestShorterThanThePacketOverruns) {
  struct Case {
    Speed speed;
    ULONG asked;
    size_t sent;
    USBD_STATUS status;
    ULONG moved;
  } cases[] = {
      {Speed::Full, 100, 128, USBD_STATUS_DATA_OVERRUN,
       64},                                             // the second packet has 36 bytes of room
      {Speed::Full, 100, 90, USBD_STATUS_SUCCESS, 90},  // a short packet that fits
      {Speed::Full, 64, 200, USBD_STATUS_SUCCESS, 64},  // a full packet, the rest waits
      {Speed::High, 448, 512, USBD_STATUS_DATA_OVERRUN, 0},  // 64-byte rounding at high speed
      {Speed::High, 512, 600, USBD_STATUS_SUCCESS, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.asked << " asked, " << c.sent << " sent");
    ResetWorld();
    ModemOptions mo;
    mo.speed = c.speed;
    auto modem = std::make_shared<ScriptedModem>(mo);
    WithDevice<ScriptedModem>(
        modem, Instant(),
        [&](UsbDevice* dev, ScriptedModem& m, std::vector<USBD_PIPE_INFORMATION>& pipes) {
          USBD_PIPE_HANDLE in = PipeFor(pipes, kBulkInEndpoint);
          PatternSource source(1);
          m.Push(source.Next(c.sent));
          std::vector<uint8_t> buffer(c.asked);
          URB r = TransferUrb(in, buffer.data(), c.asked,
                              USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
          SubmitAndWait(dev->pdo(), &r);
          EXPECT_EQ(r.UrbHeader.Status, c.status);
          EXPECT_EQ(r.UrbBulkOrInterruptTransfer.TransferBufferLength, c.moved);
          StreamVerifier verify(1);
          EXPECT_TRUE(
              verify.Feed(buffer.data(), r.UrbBulkOrInterruptTransfer.TransferBufferLength));
          if (c.status == USBD_STATUS_SUCCESS) return;
          URB again = TransferUrb(in, buffer.data(), c.asked,
                                  USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
          SubmitAndWait(dev->pdo(), &again);
          EXPECT_EQ(again.UrbHeader.Status, USBD_STATUS_ENDPOINT_HALTED);
          // The device never halted the endpoint: the host side alone is reset.
          URB reset = PipeUrb(URB_FUNCTION_SYNC_RESET_PIPE, in);
          EXPECT_EQ(SubmitAndWait(dev->pdo(), &reset), STATUS_SUCCESS);
          m.Push(Bytes{1});
          again = TransferUrb(in, buffer.data(), c.asked,
                              USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
          EXPECT_EQ(SubmitAndWait(dev->pdo(), &again), STATUS_SUCCESS);
        },
        c.speed);
  }
}

// The URB failure sites of a campaign: a rule on one of them fails the URB
// it picks with that failure, and every transfer-bearing URB hits each site.
TEST_F(BusTest, UrbFailureSitesFailTheChosenUrb) {
  Run([&] {
    BusOptions o = Instant();
    o.report_to_pnp = false;
    Bus bus(o);
    auto modem = std::make_shared<ScriptedModem>();
    UsbDevice* dev = PlugStarted(bus, modem);
    std::vector<USBD_PIPE_INFORMATION> pipes;
    ASSERT_EQ(Configure(dev, &pipes), STATUS_SUCCESS);
    USBD_PIPE_HANDLE in = PipeFor(pipes, kBulkInEndpoint), out = PipeFor(pipes, kBulkOutEndpoint);
    char data[8] = "abc";
    for (const UrbFailure& failure : UrbFailures()) {
      SCOPED_TRACE(failure.site);
      sim::FaultOptions faults;
      faults.rules = {{failure.site, "BULK_OR_INTERRUPT_TRANSFER ep 02", 2}};
      sim::CurrentFaults().Configure(faults);
      URB w = TransferUrb(out, data, 3, 0);
      EXPECT_EQ(SubmitAndWait(dev->pdo(), &w), STATUS_SUCCESS);
      w = TransferUrb(out, data, 3, 0);
      EXPECT_NE(SubmitAndWait(dev->pdo(), &w), STATUS_SUCCESS);
      EXPECT_EQ(w.UrbHeader.Status, failure.status);
      if (failure.action == Fault::Action::Stall) {
        URB reset = PipeUrb(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, out);
        EXPECT_EQ(SubmitAndWait(dev->pdo(), &reset), STATUS_SUCCESS);
      }
      // The IN pipe's transfers have keys of their own.
      modem->Push("x");
      char buffer[64];
      URB r = TransferUrb(in, buffer, 64, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
      EXPECT_EQ(SubmitAndWait(dev->pdo(), &r), STATUS_SUCCESS);
      EXPECT_EQ(sim::CurrentFaults().RuleMatches(0), 2u);
      for (const UrbFailure& other : UrbFailures())
        EXPECT_EQ(sim::CurrentFaults().Hits(other.site), 3u) << other.site;
    }
    // Only the writes that were not failed reached the device.
    EXPECT_EQ(modem->received_text(), "abcabcabcabcabc");
    bus.Unplug(dev);
  });
}

TEST_F(BusTest, MalformedConfigurationIsRefused) {
  struct Case {
    Malformation damage;
  } cases[] = {{{Malformation::kNumInterfaces, 3}}, {{Malformation::kTruncateEndpoint, 0}}};
  for (const Case& c : cases) {
    ResetWorld();
    Run([&] {
      BusOptions o = Instant();
      o.report_to_pnp = false;
      Bus bus(o);
      ModemOptions mo;
      mo.malformations = {c.damage};
      UsbDevice* dev = PlugStarted(bus, std::make_shared<LoopbackModem>(mo));
      std::vector<USBD_PIPE_INFORMATION> pipes;
      EXPECT_NE(Configure(dev, &pipes), STATUS_SUCCESS);
      EXPECT_FALSE(dev->configured());
    });
  }
}

// Timing tests run at the default clock tick: the bus keeps exact time, so
// the stream's rate does not depend on it.
TEST_F(BusTest, FullSpeedBulkStreamApproachesFrameLimit) {
  auto modem = std::make_shared<ScriptedModem>();
  ModemOptions mo;
  mo.line_rate = 100'000'000;  // the line is never the bottleneck
  modem->mutable_options() = mo;
  WithDevice<ScriptedModem>(modem, BusOptions{}, [&](UsbDevice* dev, ScriptedModem& m, std::vector<USBD_PIPE_INFORMATION>& pipes) {
    USBD_PIPE_HANDLE in = PipeFor(pipes, kBulkInEndpoint);
    const int kTransfers = 256;
    PatternSource source(3);
    m.Push(source.Next(4096 * kTransfers));
    Sleep(1000 * kMs);  // let the line fill the device's buffer
    std::vector<std::vector<uint8_t>> buffers(kTransfers, std::vector<uint8_t>(4096));
    std::vector<URB> urbs(kTransfers);
    std::vector<std::unique_ptr<PendingUrb>> pending;
    int64_t start = sim::World::Current()->Now();
    for (int i = 0; i < kTransfers; ++i) {
      urbs[i] = TransferUrb(in, buffers[i].data(), 4096, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
      pending.push_back(Submit(dev->pdo(), &urbs[i]));
    }
    StreamVerifier verify(3);
    for (int i = 0; i < kTransfers; ++i) {
      ASSERT_TRUE(Wait(*pending[i], 5000));
      EXPECT_EQ(pending[i]->status(), STATUS_SUCCESS);
      verify.Feed(buffers[i].data(), urbs[i].UrbBulkOrInterruptTransfer.TransferBufferLength);
      Free(pending[i]);
    }
    double seconds = (sim::World::Current()->Now() - start) / 1e7;
    double rate = verify.verified() / seconds;
    EXPECT_TRUE(verify.ok()) << verify.Describe();
    EXPECT_EQ(verify.verified(), 4096u * kTransfers);
    EXPECT_GT(rate, 1'216'000 * 0.98);
    EXPECT_LE(rate, 1'216'000 * 1.001);
  });
}

// One bus has one frame budget for bulk traffic: streams on several pipes,
// of one device or of several, share it instead of each getting the full
// rate.
TEST_F(BusTest, BulkStreamsShareTheBusFrameBudget) {
  struct Case {
    const char* what;
    int devices;
    bool both_directions;  // an OUT stream beside each IN stream
  } cases[] = {{"one device, IN and OUT at once", 1, true}, {"three devices, IN each", 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetWorld();
    Run([&] {
      BusOptions o;
      o.report_to_pnp = false;
      Bus bus(o);
      ModemOptions mo;
      mo.line_rate = 100'000'000;  // the line is never the bottleneck
      const int kTransfers = 32;
      const ULONG kLength = 4096;
      struct Stream {
        std::vector<std::vector<uint8_t>> buffers;
        std::vector<URB> urbs;
        std::vector<std::unique_ptr<PendingUrb>> pending;
        int64_t done = 0;
      };
      std::vector<std::shared_ptr<ScriptedModem>> modems;
      std::vector<UsbDevice*> devices;
      std::vector<Stream> streams;
      std::vector<std::pair<UsbDevice*, std::pair<USBD_PIPE_HANDLE, bool>>> pipes_used;
      for (int i = 0; i < c.devices; ++i) {
        auto modem = std::make_shared<ScriptedModem>(mo);
        UsbDevice* dev = PlugStarted(bus, modem);
        modem->Push(Bytes(kLength * kTransfers, 'x'));
        std::vector<USBD_PIPE_INFORMATION> pipes;
        ASSERT_EQ(Configure(dev, &pipes), STATUS_SUCCESS);
        pipes_used.push_back({dev, {PipeFor(pipes, kBulkInEndpoint), true}});
        if (c.both_directions)
          pipes_used.push_back({dev, {PipeFor(pipes, kBulkOutEndpoint), false}});
        modems.push_back(modem);
        devices.push_back(dev);
      }
      Sleep(1000 * kMs);  // let the lines fill the devices' buffers
      int64_t start = sim::World::Current()->Now();
      streams.resize(pipes_used.size());
      for (size_t k = 0; k < pipes_used.size(); ++k) {
        Stream& st = streams[k];
        auto [dev, pipe] = pipes_used[k];
        ULONG flags = pipe.second ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0;
        st.buffers.assign(kTransfers, std::vector<uint8_t>(kLength, 'y'));
        st.urbs.resize(kTransfers);
        for (int i = 0; i < kTransfers; ++i) {
          st.urbs[i] = TransferUrb(pipe.first, st.buffers[i].data(), kLength, flags);
          st.pending.push_back(Submit(dev->pdo(), &st.urbs[i]));
        }
      }
      uint64_t bytes = 0;
      for (Stream& st : streams) {
        for (int i = 0; i < kTransfers; ++i) {
          ASSERT_TRUE(Wait(*st.pending[i], 5000));
          EXPECT_EQ(st.pending[i]->status(), STATUS_SUCCESS);
          bytes += st.urbs[i].UrbBulkOrInterruptTransfer.TransferBufferLength;
          Free(st.pending[i]);
        }
      }
      EXPECT_EQ(bytes, uint64_t(kLength) * kTransfers * streams.size());
      double seconds = (sim::World::Current()->Now() - start) / 1e7;
      double rate = bytes / seconds;
      EXPECT_GT(rate, 1'216'000 * 0.97);
      EXPECT_LE(rate, 1'216'000 * 1.001);
      for (UsbDevice* dev : devices) bus.Unplug(dev);
    });
  }
}

TEST_F(BusTest, LineRatePacesReceivedData) {

  WithDevice<ScriptedModem>(std::make_shared<ScriptedModem>(), BusOptions{},
                            [&](UsbDevice* dev, ScriptedModem& m, std::vector<USBD_PIPE_INFORMATION>& pipes) {
    // 115200 bit/s 8N1 carries 11520 bytes a second.
    m.Push(Bytes(11520, 'x'));
    int64_t start = sim::World::Current()->Now();
    size_t got = 0;
    std::vector<uint8_t> buffer(4096);
    while (got < 11520) {
      URB r = TransferUrb(PipeFor(pipes, kBulkInEndpoint), buffer.data(), 4096,
                          USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
      ASSERT_EQ(SubmitAndWait(dev->pdo(), &r), STATUS_SUCCESS);
      got += r.UrbBulkOrInterruptTransfer.TransferBufferLength;
      Sleep(10 * kMs);
    }
    double seconds = (sim::World::Current()->Now() - start) / 1e7;
    EXPECT_NEAR(seconds, 1.0, 0.06);  // plus the 10 ms between reads
  });
}

TEST_F(BusTest, PdoIdsCapabilitiesAndWaitWake) {
  Run([&] {
    BusOptions o = Instant();
    o.report_to_pnp = false;
    Bus bus(o);
    ModemOptions mo;
    mo.layout = FindModemLayout("remote-wake");
    auto modem = std::make_shared<HayesModem>(mo);
    UsbDevice* dev = PlugStarted(bus, modem);
    EXPECT_EQ(dev->hardware_ids(), (std::vector<std::string>{"USB\\VID_1209&PID_7A01&REV_0100", "USB\\VID_1209&PID_7A01"}));
    EXPECT_EQ(dev->capabilities().DeviceWake, PowerDeviceD2);
    EXPECT_EQ(dev->capabilities().SystemWake, PowerSystemSleeping3);
    EXPECT_EQ(dev->capabilities().DeviceState[PowerSystemHibernate], PowerDeviceD3);

    // A wait-wake stays pending until the modem rings while suspended.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    PIRP irp = WaitWakeIrp(dev);
    IoSetCompletionRoutine(irp, [](PDEVICE_OBJECT, PIRP, PVOID e) -> NTSTATUS {
      KeSetEvent(static_cast<PKEVENT>(e), 0, FALSE);
      return STATUS_MORE_PROCESSING_REQUIRED;
    }, &done, TRUE, TRUE, TRUE);
    EXPECT_EQ(PoCallDriver(dev->pdo(), irp), STATUS_PENDING);
    EXPECT_TRUE(dev->wait_wake_pending());
    modem->SetSuspended(true);
    modem->IncomingCall();
    LARGE_INTEGER t;
    t.QuadPart = -10 * kMs;
    ASSERT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &t), STATUS_SUCCESS);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_SUCCESS);
    EXPECT_FALSE(dev->wait_wake_pending());
    IoFreeIrp(irp);
    modem->RemoteHangUp();
  });
}

// A cancel racing the end of a wait-wake: an unplug while it is parked, or
// its own way into the bus. The request ends exactly once and may be freed
// as soon as it has come back and the cancel has returned (as the power
// manager frees it), so neither IoCancelIrp nor the bus may touch it after.
TEST_F(BusTest, ACancelRacingAWaitWakeEndsItOnce) {
  struct Case {
    const char* name;
    bool parked;  // the request waits at the bus before the cancel starts
  } cases[] = {
      {"racing an unplug", true},
      {"racing its arrival at the bus", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForEachSeed(300, [&] {
      BusOptions o = Instant();
      o.report_to_pnp = false;
      Bus bus(o);
      ModemOptions mo;
      mo.layout = FindModemLayout("remote-wake");
      UsbDevice* dev = PlugStarted(bus, std::make_shared<HayesModem>(mo));
      // Freed by whichever of the completion and the canceller comes last.
      struct Ended {
        int count = 0;
        NTSTATUS status = STATUS_PENDING;
        bool cancel_returned = false;
      } ended;
      PIRP irp = WaitWakeIrp(dev);
      IoSetCompletionRoutine(irp, [](PDEVICE_OBJECT, PIRP done, PVOID context) -> NTSTATUS {
        auto* e = static_cast<Ended*>(context);
        ++e->count;
        e->status = done->IoStatus.Status;
        if (e->cancel_returned) IoFreeIrp(done);
        return STATUS_MORE_PROCESSING_REQUIRED;
      }, &ended, TRUE, TRUE, TRUE);
      if (c.parked) ASSERT_EQ(PoCallDriver(dev->pdo(), irp), STATUS_PENDING);
      HANDLE canceller = StartSystemThread([&] {
        IoCancelIrp(irp);
        ended.cancel_returned = true;
        if (ended.count) IoFreeIrp(irp);
      });
      if (c.parked) {
        bus.Unplug(dev);
      } else {
        (void)PoCallDriver(dev->pdo(), irp);
      }
      JoinSystemThread(canceller);
      EXPECT_EQ(ended.count, 1);
      EXPECT_TRUE(ended.status == STATUS_CANCELLED ||
                  (c.parked && ended.status == STATUS_NO_SUCH_DEVICE))
          << std::hex << ended.status;
      EXPECT_FALSE(dev->wait_wake_pending());
    });
  }
}

// Compatible IDs as the hub reports them: the device descriptor's class
// unless it is 0 (class per interface) or 0xEF (a composite), else
// interface 0's.
TEST_F(BusTest, CompatibleIdsComeFromTheDeviceClassOrInterfaceZero) {
  struct Case {
    const char* layout;
    uint8_t cls, subclass, protocol;  // of the device descriptor
    const char* first_id;
  } cases[] = {
      {"acm", 0x02, 0x00, 0x00, "USB\\Class_02&SubClass_00&Prot_00"},
      {"acm", 0x00, 0x00, 0x00, "USB\\Class_02&SubClass_02&Prot_01"},
      {"acm", 0xEF, 0x02, 0x01, "USB\\Class_02&SubClass_02&Prot_01"},
      {"subclass-0b", 0x00, 0x00, 0x00, "USB\\Class_02&SubClass_0B&Prot_01"},
      {"data-only", 0x00, 0x00, 0x00, "USB\\Class_0A&SubClass_00&Prot_00"},
      {"data-only", 0xFF, 0x12, 0x34, "USB\\Class_FF&SubClass_12&Prot_34"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_id);
    ResetWorld();
    Run([&] {
      BusOptions o = Instant();
      o.report_to_pnp = false;
      Bus bus(o);
      ModemOptions mo;
      mo.layout = FindModemLayout(c.layout);
      mo.layout.device_class = c.cls;
      mo.layout.device_subclass = c.subclass;
      mo.layout.device_protocol = c.protocol;
      UsbDevice* dev = bus.Plug(std::make_shared<LoopbackModem>(mo));
      std::string first = c.first_id;
      std::string two = first.substr(0, first.find("&Prot_"));
      std::string one = first.substr(0, first.find("&SubClass_"));
      EXPECT_EQ(dev->compatible_ids(), (std::vector<std::string>{first, two, one}));
      // The same list answers IRP_MN_QUERY_ID.
      ULONG_PTR information = 0;
      auto compatible = [](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = BusQueryCompatibleIDs; };
      ASSERT_EQ(SendToPdo(dev, IRP_MJ_PNP, IRP_MN_QUERY_ID, compatible, &information), STATUS_SUCCESS);
      auto text = reinterpret_cast<PWSTR>(information);
      std::vector<std::string> answered;
      for (PWSTR at = text; *at; at += answered.back().size() + 1) {
        answered.emplace_back();
        for (PWSTR c = at; *c; ++c) answered.back().push_back(char(*c));
      }
      EXPECT_EQ(answered, dev->compatible_ids());
      ExFreePool(text);
    });
  }
}

// The hub's PDO serves URBs only while the device is started: before the
// start request reached it, and after a stop, they are refused without
// reaching the device. Port status is answered all along.
TEST_F(BusTest, UrbsBeforeStartAndAfterStopAreRefused) {
  Run([&] {
    BusOptions o = Instant();
    o.report_to_pnp = false;
    Bus bus(o);
    UsbDevice* dev = bus.Plug(std::make_shared<LoopbackModem>());
    auto port_status = [&] {
      ULONG status = 0;
      EXPECT_EQ(SendToPdo(dev, IRP_MJ_INTERNAL_DEVICE_CONTROL, 0,
                          [&](PIO_STACK_LOCATION s) {
                            s->Parameters.DeviceIoControl.IoControlCode =
                                IOCTL_INTERNAL_USB_GET_PORT_STATUS;
                            s->Parameters.Others.Argument1 = &status;
                          }),
                STATUS_SUCCESS);
      return status;
    };
    auto descriptor_read = [&](NTSTATUS expected) {
      USB_DEVICE_DESCRIPTOR d{};
      URB urb{};
      UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                   USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &d, nullptr, sizeof d,
                                   nullptr);
      EXPECT_EQ(SubmitAndWait(dev->pdo(), &urb), expected);
      EXPECT_EQ(d.bLength, NT_SUCCESS(expected) ? sizeof d : 0u);
      if (!NT_SUCCESS(expected)) {
        EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_SUCCESS);  // untouched
      }
    };
    EXPECT_EQ(port_status(), ULONG(USBD_PORT_ENABLED | USBD_PORT_CONNECTED));
    descriptor_read(STATUS_DEVICE_NOT_READY);
    std::vector<USBD_PIPE_INFORMATION> pipes;
    EXPECT_EQ(Configure(dev, &pipes), STATUS_DEVICE_NOT_READY);
    EXPECT_FALSE(dev->configured());
    ASSERT_FALSE(dev->urbs().empty());
    EXPECT_EQ(dev->urbs().back().status, STATUS_DEVICE_NOT_READY);

    ASSERT_EQ(StartPdo(dev), STATUS_SUCCESS);
    descriptor_read(STATUS_SUCCESS);
    ASSERT_EQ(Configure(dev, &pipes), STATUS_SUCCESS);

    // A stop: the configuration stays, the pipes refuse transfers until
    // the next start.
    EXPECT_EQ(SendToPdo(dev, IRP_MJ_PNP, IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    char byte = 'x';
    URB w = TransferUrb(PipeFor(pipes, kBulkOutEndpoint), &byte, 1, 0);
    EXPECT_EQ(SubmitAndWait(dev->pdo(), &w), STATUS_DEVICE_NOT_READY);
    EXPECT_TRUE(static_cast<LoopbackModem&>(dev->model()).received().empty());
    ASSERT_EQ(StartPdo(dev), STATUS_SUCCESS);
    w = TransferUrb(PipeFor(pipes, kBulkOutEndpoint), &byte, 1, 0);
    EXPECT_EQ(SubmitAndWait(dev->pdo(), &w), STATUS_SUCCESS);
    bus.Unplug(dev);
  });
}

// A power request for the PDO alone, as the driver above passes one down.
struct PowerIrp {
  KEVENT done;
  PIRP irp = nullptr;
  int64_t completed_at = -1;
};

NTSTATUS NotePowerDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  auto* p = static_cast<PowerIrp*>(context);
  p->completed_at = sim::World::Current()->Now();
  KeSetEvent(&p->done, 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS SendPower(UsbDevice* dev, PowerIrp& p, UCHAR minor,
                   const std::function<void(PIO_STACK_LOCATION)>& fill) {
  KeInitializeEvent(&p.done, NotificationEvent, FALSE);
  p.irp = IoAllocateIrp(CCHAR(dev->pdo()->StackSize + 1), FALSE);
  IoSetNextIrpStackLocation(p.irp);
  PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(p.irp);
  s->MajorFunction = IRP_MJ_POWER;
  s->MinorFunction = minor;
  fill(s);
  IoSetCompletionRoutine(p.irp, NotePowerDone, &p, TRUE, TRUE, TRUE);
  return PoCallDriver(dev->pdo(), p.irp);
}

NTSTATUS SetDevicePower(UsbDevice* dev, PowerIrp& p, DEVICE_POWER_STATE state) {
  return SendPower(dev, p, IRP_MN_SET_POWER, [state](PIO_STACK_LOCATION s) {
    s->Parameters.Power.Type = DevicePowerState;
    s->Parameters.Power.State.DeviceState = state;
  });
}

// Suspending a port is at once; resuming it takes the resume signalling.
// The device cannot wake the system from a state deeper than its
// SystemWake: such a wait-wake is refused.
TEST_F(BusTest, ResumeTakesItsTimeAndWakeHasItsDepth) {
  Run([&] {
    BusOptions o;
    o.report_to_pnp = false;
    Bus bus(o);
    ModemOptions mo;
    mo.layout = FindModemLayout("remote-wake");
    auto modem = std::make_shared<HayesModem>(mo);
    UsbDevice* dev = bus.Plug(modem);

    PowerIrp d2;
    EXPECT_EQ(SetDevicePower(dev, d2, PowerDeviceD2), STATUS_SUCCESS);
    EXPECT_EQ(dev->power_state(), PowerDeviceD2);
    EXPECT_TRUE(modem->suspended());
    IoFreeIrp(d2.irp);

    PowerIrp d0;
    const int64_t sent = sim::World::Current()->Now();
    EXPECT_EQ(SetDevicePower(dev, d0, PowerDeviceD0), STATUS_PENDING);
    EXPECT_EQ(dev->power_state(), PowerDeviceD2);
    KeWaitForSingleObject(&d0.done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(d0.irp->IoStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(d0.completed_at - sent, kResumeTime_100ns);
    EXPECT_EQ(dev->power_state(), PowerDeviceD0);
    EXPECT_FALSE(modem->suspended());
    IoFreeIrp(d0.irp);

    for (SYSTEM_POWER_STATE from : {PowerSystemHibernate, PowerSystemSleeping3}) {
      PowerIrp ww;
      NTSTATUS sent_status = SendPower(dev, ww, IRP_MN_WAIT_WAKE, [from](PIO_STACK_LOCATION s) {
        s->Parameters.WaitWake.PowerState = from;
      });
      if (from == PowerSystemHibernate) {
        EXPECT_EQ(sent_status, STATUS_INVALID_DEVICE_STATE);
        EXPECT_FALSE(dev->wait_wake_pending());
      } else {
        EXPECT_EQ(sent_status, STATUS_PENDING);
        EXPECT_TRUE(dev->wait_wake_pending());
        IoCancelIrp(ww.irp);
      }
      KeWaitForSingleObject(&ww.done, Executive, KernelMode, FALSE, nullptr);
      IoFreeIrp(ww.irp);
    }
    bus.Unplug(dev);
  });
}

// An IN transfer the host aborts before its packets were due leaves their
// data with the device, which sends it with the next transfer: nothing the
// device gave is lost, nothing comes twice.
TEST_F(BusTest, AnAbortedInTransferLeavesItsDataWithTheDevice) {
  ModemOptions mo;
  mo.line_rate = 10'000'000;
  WithDevice<ScriptedModem>(
      std::make_shared<ScriptedModem>(mo), BusOptions{},
      [&](UsbDevice* dev, ScriptedModem& modem, std::vector<USBD_PIPE_INFORMATION>& pipes) {
        USBD_PIPE_HANDLE in = PipeFor(pipes, kBulkInEndpoint);
        PatternSource source(5);
        modem.Push(source.Next(2048));  // 32 packets: two frames
        LARGE_INTEGER t;
        t.QuadPart = -1 * kMs;
        KeDelayExecutionThread(KernelMode, FALSE, &t);
        std::vector<uint8_t> first(4096), second(4096);
        URB r1 = TransferUrb(in, first.data(), 4096, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
        auto p1 = Submit(dev->pdo(), &r1);
        URB abort = PipeUrb(URB_FUNCTION_ABORT_PIPE, in);
        EXPECT_EQ(SubmitAndWait(dev->pdo(), &abort), STATUS_SUCCESS);
        ASSERT_TRUE(Wait(*p1));
        EXPECT_EQ(r1.UrbHeader.Status, USBD_STATUS_CANCELED);
        EXPECT_EQ(r1.UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);
        Free(p1);
        EXPECT_EQ(modem.pending_to_host(), 2048u);

        URB r2 = TransferUrb(in, second.data(), 4096, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
        EXPECT_EQ(SubmitAndWait(dev->pdo(), &r2), STATUS_SUCCESS);
        ASSERT_EQ(r2.UrbBulkOrInterruptTransfer.TransferBufferLength, 2048u);
        StreamVerifier check(5);
        EXPECT_TRUE(check.Feed(second.data(), 2048)) << check.Describe();
      });
}

TEST_F(BusTest, UnplugReportsSurpriseRemoval) {
  Run([&] {
    Bus bus(Instant());
    UsbDevice* dev = bus.Plug(std::make_shared<LoopbackModem>());
    sim::PnpFlush();
    PDEVICE_OBJECT pdo = dev->pdo();
    EXPECT_EQ(sim::PnpQueryDevice(pdo).instance_path, dev->instance_path());
    bus.Unplug(dev);
    sim::PnpFlush();
    EXPECT_TRUE(dev->gone());
    EXPECT_EQ(dev->pdo(), nullptr);  // the manager's removal deleted it
  });
}

// tshark decodes the CDC traffic of a capture.
TEST_F(BusTest, CaptureDecodesWithTshark) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  ScratchDir dir;
  std::string path = dir.File("capture.pcap");
  BusOptions o = Instant();
  o.pcap_path = path;
  WithDevice<LoopbackModem>(std::make_shared<LoopbackModem>(), o,
                            [&](UsbDevice* dev, LoopbackModem&, std::vector<USBD_PIPE_INFORMATION>& pipes) {
    UCHAR coding[7] = {0x00, 0xE1, 0x00, 0x00, 0, 0, 8};  // 57600
    URB set = ClassUrb(kSetLineCoding, 0, 0, coding, 7, false);
    SubmitAndWait(dev->pdo(), &set);
    UCHAR back[7];
    URB get = ClassUrb(kGetLineCoding, 0, 0, back, 7, true);
    SubmitAndWait(dev->pdo(), &get);
    URB lines = ClassUrb(kSetControlLineState, kDtr | kRts, 0, nullptr, 0, false);
    SubmitAndWait(dev->pdo(), &lines);
    UCHAR note[10];
    URB n = TransferUrb(PipeFor(pipes, kNotifyEndpoint), note, 10, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK);
    SubmitAndWait(dev->pdo(), &n);
  });
  std::string out = path + ".txt";
  std::string cmd = "tshark -r '" + path + "' -V > '" + out + "' 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(out);
  std::stringstream text;
  text << f.rdbuf();
  std::string s = text.str();
  // Field names as tshark prints them; newer versions also decode the line
  // coding record, older ones show its bytes.
  EXPECT_NE(s.find("Request Code: SET LINE CODING (0x20)"), std::string::npos);
  EXPECT_NE(s.find("Request Code: GET LINE CODING (0x21)"), std::string::npos);
  EXPECT_NE(s.find("Request Code: SET CONTROL LINE STATE (0x22)"), std::string::npos);
  EXPECT_NE(s.find("Notification Code: SERIAL STATE (0x20)"), std::string::npos);
  EXPECT_TRUE(s.find("57600") != std::string::npos || s.find("00e10000000008") != std::string::npos);
  // DTR raised DSR and DCD: the state bitmap 0x0003.
  EXPECT_TRUE(s.find("0000000002000300") != std::string::npos || s.find("bRxCarrier") != std::string::npos);
}

}  // namespace
