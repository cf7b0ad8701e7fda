// The register operations of the emulated UART: interrupt-id priority,
// control lines sent only on change, line control to line coding, and the
// transmit register's CTS drop and transmit-thread kick.
//
// The port sits on a small stand-in for the USB stack that records every
// class request and completes it at once (or fails it, when told to).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "port_fixture.h"
#include "support/sim_test.h"

namespace {

struct SentRequest {
  UCHAR request;
  USHORT value;
  USHORT index;
  ULONG flags;
  std::vector<UCHAR> data;
};

std::vector<SentRequest>* g_sent = nullptr;
NTSTATUS g_failWith = STATUS_SUCCESS;

NTSTATUS RecordingUsbStack(PDEVICE_OBJECT, PIRP irp) {
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  PURB urb = static_cast<PURB>(location->Parameters.Others.Argument1);
  if (urb->UrbHeader.Function == URB_FUNCTION_CLASS_INTERFACE) {
    auto& r = urb->UrbControlVendorClassRequest;
    SentRequest sent{r.Request, r.Value, r.Index, r.TransferFlags, {}};
    if (r.TransferBuffer) {
      auto* bytes = static_cast<UCHAR*>(r.TransferBuffer);
      sent.data.assign(bytes, bytes + r.TransferBufferLength);
    }
    g_sent->push_back(sent);
  }
  NTSTATUS status = g_failWith;
  urb->UrbHeader.Status = NT_SUCCESS(status) ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID;
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

class Registers : public SimTest {
 protected:
  // Runs `body` with a port whose VirtualUart is fresh and whose device has
  // a notification pipe, so class requests go out.
  void WithPort(const std::function<void(PortExtension*, VirtualUart*)>& body) {
    Run([&] { InPort(body); });
  }

  // The same inside a run that is already going (for ForEachSeed).
  void InPort(const std::function<void(PortExtension*, VirtualUart*)>& body) {
    g_sent = &sent_;
    g_failWith = STATUS_SUCCESS;
    sent_.clear();
    {
      PDRIVER_OBJECT stack = nullptr;
      ASSERT_EQ(sim::IoCreateDriverObject(L"\\Driver\\usbstandin", &stack), STATUS_SUCCESS);
      stack->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = RecordingUsbStack;
      PDEVICE_OBJECT lower = nullptr;
      ASSERT_EQ(IoCreateDevice(stack, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &lower),
                STATUS_SUCCESS);
      port_test::TestPort t = port_test::CreateTestPort(lower);
      VirtualUart* uart = t.uart();
      uart->notifyPipe.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(0x1);
      uart->controlInterfaceNumber = 3;

      body(t.port, uart);

      port_test::DestroyTestPort(t);
      IoDeleteDevice(lower);
      sim::IoDeleteDriverObject(stack);
    }
  }

  static void PutRx(PortExtension* port, ULONG count) {
    std::vector<UCHAR> bytes(count, 0x5A);
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&port->portLock);
    ByteRingPut(port, &port->virtualUart->rxRing, bytes.data(), count);
    KeReleaseSpinLock(&port->portLock, irql);
  }

  std::vector<SentRequest> sent_;
};

TEST_F(Registers, FreshUartIsQuietAndInterruptIdFollowsPriority) {
  WithPort([&](PortExtension* port, VirtualUart* uart) {
    EXPECT_EQ(uart->lineStatus, 0x60);
    EXPECT_EQ(uart->lineControl, 0x03);
    EXPECT_EQ(ReadInterruptId(port), 0xE1);

    uart->pendingInterrupts = 0x0F;
    const UCHAR expected[] = {0xE6, 0xE4, 0xE2, 0xE0, 0xE1, 0xE1};
    for (UCHAR id : expected) EXPECT_EQ(ReadInterruptId(port), id);
    EXPECT_EQ(uart->pendingInterrupts, 0);
  });
}

TEST_F(Registers, ControlLinesAreSentOnlyWhenDtrOrRtsChange) {
  WithPort([&](PortExtension* port, VirtualUart* uart) {
    struct Step {
      UCHAR mcr;
      bool sends;
      USHORT lines;
    };
    const Step steps[] = {
        {0x01, true, 0x1},   // DTR on
        {0x0D, false, 0x1},  // only bits 2-3 change: stored, not sent
        {0x0F, true, 0x3},   // RTS on
        {0x0E, true, 0x2},   // DTR off
        {0x0E, false, 0x2},  // the same value again
        {0x00, true, 0x0},   // RTS off
    };
    for (const Step& step : steps) {
      size_t before = sent_.size();
      WriteModemControl(port, step.mcr);
      EXPECT_EQ(uart->modemControl, step.mcr);
      EXPECT_EQ(uart->controlLineState, step.lines);
      ASSERT_EQ(sent_.size(), before + (step.sends ? 1 : 0)) << "mcr " << int(step.mcr);
      if (step.sends) {
        const SentRequest& r = sent_.back();
        EXPECT_EQ(r.request, CDC_SET_CONTROL_LINE_STATE);
        EXPECT_EQ(r.value, step.lines);
        EXPECT_EQ(r.index, 3);
        EXPECT_TRUE(r.data.empty());
      }
    }
    // At DISPATCH_LEVEL the request goes out fire-and-forget.
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    WriteModemControl(port, MCR_DTR);
    KeLowerIrql(irql);
    EXPECT_EQ(sent_.back().value, 0x1);
    EXPECT_EQ(port->asyncUrbCount, 0);
  });
}

TEST_F(Registers, RaisingRtsReRaisesDataLeftInTheRing) {
  WithPort([&](PortExtension* port, VirtualUart* uart) {
    // Empty ring: only the request.
    WriteModemControl(port, MCR_RTS);
    EXPECT_EQ(sent_.size(), 1u);
    EXPECT_EQ(uart->pendingInterrupts, 0);
    EXPECT_EQ(uart->lineStatus & LSR_DATA_READY, 0);
    WriteModemControl(port, 0);

    // Ten bytes waiting while RTS was low.
    PutRx(port, 10);
    KeClearEvent(&uart->uartInterruptEvent);
    WriteModemControl(port, MCR_RTS);
    EXPECT_EQ(sent_.size(), 3u);
    EXPECT_EQ(uart->pendingInterrupts, PENDING_RX_DATA);
    EXPECT_EQ(uart->lineStatus & LSR_DATA_READY, LSR_DATA_READY);
    EXPECT_EQ(KeReadStateEvent(&uart->uartInterruptEvent), 1);

    // Changing DTR while RTS stays on raises it again too.
    uart->pendingInterrupts = 0;
    WriteModemControl(port, MCR_RTS | MCR_DTR);
    EXPECT_EQ(uart->pendingInterrupts, PENDING_RX_DATA);
  });
}

// The transmit-toggle path raises RTS from a DPC while a passive caller
// changes DTR: both changes must stay in the register, and the request the
// device saw last must carry the register's lines.
VOID RaiseRtsDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* port = static_cast<PortExtension*>(context);
  ChangeModemControl(port, MCR_RTS, 0);
}

TEST_F(Registers, DtrAndRtsChangedConcurrentlyBothReachTheDevice) {
  ForEachSeed(40, [&] {
    InPort([&](PortExtension* port, VirtualUart* uart) {
      KDPC dpc;
      KeInitializeDpc(&dpc, RaiseRtsDpc, port);
      KeInsertQueueDpc(&dpc, nullptr, nullptr);
      ChangeModemControl(port, MCR_DTR, 0);
      KeFlushQueuedDpcs();

      EXPECT_EQ(uart->modemControl, MCR_DTR | MCR_RTS);
      EXPECT_EQ(uart->controlLineState, CONTROL_LINE_DTR | CONTROL_LINE_RTS);
      ASSERT_FALSE(sent_.empty());
      EXPECT_EQ(sent_.back().request, CDC_SET_CONTROL_LINE_STATE);
      EXPECT_EQ(sent_.back().value, CONTROL_LINE_DTR | CONTROL_LINE_RTS)
          << sent_.size() << " requests";
      EXPECT_EQ(port->asyncUrbCount, 0);
    });
  });
}

TEST_F(Registers, LineControlBecomesLineCoding) {
  struct Case {
    UCHAR start;
    UCHAR value;
    bool sends;
    UCHAR parity, dataBits, charFormat;
    UCHAR finalLcr;
  };
  const Case cases[] = {
      {0x03, 0x1B, true, 2, 8, 0, 0x1B},   // even parity, 8 bits; bit 2 clear: 1 stop bit
      {0x03, 0x1F, true, 2, 8, 2, 0x1F},   // the same with the extra stop bit: 2
      {0x03, 0x43, false, 0, 0, 0, 0x03},  // only the break bit differs
      {0x03, 0x83, false, 0, 0, 0, 0x03},  // only bit 7 differs
      {0x03, 0x04, true, 0, 5, 1, 0x04},   // 5 bits with the extra stop bit: 1.5
      {0x03, 0x3A, true, 4, 7, 0, 0x3A},   // space parity, 7 bits
      {0x0B, 0x13, true, 1, 8, 0, 0x13},   // 0x10 is no parity code: odd is kept
  };
  for (const Case& c : cases) {
    sent_.clear();
    WithPort([&](PortExtension* port, VirtualUart* uart) {
      uart->lineControl = c.start;
      uart->lineCoding.dteRate = 115200;
      uart->lineCoding.parityType = (c.start & 0x08) ? 1 : 0;
      EXPECT_EQ(WriteLineControl(port, c.value), STATUS_SUCCESS);
      EXPECT_EQ(uart->lineControl, c.finalLcr) << "value " << int(c.value);
      ASSERT_EQ(sent_.size(), c.sends ? 1u : 0u) << "value " << int(c.value);
      if (!c.sends) return;
      EXPECT_EQ(uart->lineCoding.parityType, c.parity);
      EXPECT_EQ(uart->lineCoding.dataBits, c.dataBits);
      EXPECT_EQ(uart->lineCoding.charFormat, c.charFormat);
      const SentRequest& r = sent_[0];
      EXPECT_EQ(r.request, CDC_SET_LINE_CODING);
      EXPECT_EQ(r.index, 3);
      EXPECT_EQ(r.flags, 0u);
      const std::vector<UCHAR> wire = {0x00, 0xC2, 0x01, 0x00, c.charFormat, c.parity, c.dataBits};
      EXPECT_EQ(r.data, wire);
    });
  }
}

TEST_F(Registers, FailedLineCodingKeepsTheOldLineControl) {
  WithPort([&](PortExtension* port, VirtualUart* uart) {
    g_failWith = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(WriteLineControl(port, 0x1B), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(uart->lineControl, 0x03);
    EXPECT_EQ(uart->lineCoding.parityType, 2);  // the coding holds the new values
    g_failWith = STATUS_SUCCESS;
    EXPECT_EQ(WriteLineControl(port, 0x1B), STATUS_SUCCESS);  // so the same value is tried again
    EXPECT_EQ(uart->lineControl, 0x1B);
    EXPECT_EQ(sent_.size(), 2u);
  });
}

TEST_F(Registers, ReceiveRegisterTakesBytesAndDataReadyLingers) {
  WithPort([&](PortExtension* port, VirtualUart* uart) {
    PutRx(port, 1);
    uart->lineStatus |= LSR_DATA_READY;
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&port->portLock);
    EXPECT_EQ(ReadReceiveRegister(port), 0x5A);
    EXPECT_EQ(port->rxByteValid, 1);
    EXPECT_EQ(uart->lineStatus & LSR_DATA_READY, LSR_DATA_READY);  // still set after the last byte
    EXPECT_EQ(ReadReceiveRegister(port), 0);
    EXPECT_EQ(port->rxByteValid, 0);
    EXPECT_EQ(uart->lineStatus & LSR_DATA_READY, 0);
    KeReleaseSpinLock(&port->portLock, irql);
  });
}

TEST_F(Registers, FullTransmitRingDropsCtsAndKicksTheThread) {
  WithPort([&](PortExtension* port, VirtualUart* uart) {
    uart->modemStatus = MSR_CTS;
    std::vector<UCHAR> bytes(4096, 0x42);

    // 100 bytes: below both thresholds.
    EXPECT_EQ(WriteTransmitRegister(port, bytes.data(), 100), 100u);
    EXPECT_EQ(uart->modemStatus, MSR_CTS);
    EXPECT_EQ(uart->pendingInterrupts, 0);
    EXPECT_EQ(KeReadStateEvent(&uart->txKickEvent), 0);
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&port->portLock);
    ByteRingReset(&uart->txRing);
    KeReleaseSpinLock(&port->portLock, irql);

    // 4096 bytes: all accepted, CTS drops (4096 > 3276), the thread is kicked.
    EXPECT_EQ(WriteTransmitRegister(port, bytes.data(), 4096), 4096u);
    EXPECT_EQ(uart->txRing.count, 4096u);
    EXPECT_EQ(uart->modemStatus, MSR_DELTA_CTS);
    EXPECT_EQ(uart->pendingInterrupts, PENDING_MODEM_STATUS);
    EXPECT_EQ(KeReadStateEvent(&uart->txKickEvent), 1);
    EXPECT_EQ(KeReadStateEvent(&uart->uartInterruptEvent), 1);

    // Full: nothing more, and CTS is not dropped twice.
    uart->pendingInterrupts = 0;
    EXPECT_EQ(WriteTransmitRegister(port, bytes.data(), 1), 0u);
    EXPECT_EQ(uart->pendingInterrupts, 0);
    EXPECT_EQ(WriteTransmitRegister(port, nullptr, 1), 0u);
  });
}

TEST_F(Registers, CtsDropsOnlyAboveEightyPercent) {
  WithPort([&](PortExtension* port, VirtualUart* uart) {
    uart->modemStatus = MSR_CTS;
    std::vector<UCHAR> bytes(3277, 0x42);
    EXPECT_EQ(WriteTransmitRegister(port, bytes.data(), 3276), 3276u);
    EXPECT_EQ(uart->modemStatus & MSR_CTS, MSR_CTS);
    EXPECT_EQ(WriteTransmitRegister(port, bytes.data(), 1), 1u);
    EXPECT_EQ(uart->modemStatus & MSR_CTS, 0);
  });
}

TEST_F(Registers, WritesDuringADiscardAreRefused) {
  WithPort([&](PortExtension* port, VirtualUart* uart) {
    std::vector<UCHAR> bytes(200, 0x42);
    ASSERT_EQ(WriteTransmitRegister(port, bytes.data(), 200), 200u);

    // A discard with CTS down: the ring is emptied and CTS comes back.
    uart->modemStatus = 0;
    uart->pendingInterrupts = 0;
    uart->txDiscard = 1;
    EXPECT_EQ(WriteTransmitRegister(port, bytes.data(), 10), 0u);
    EXPECT_EQ(uart->txRing.count, 0u);
    EXPECT_EQ(uart->txRing.readPtr, uart->txRing.base);
    EXPECT_EQ(uart->modemStatus, MSR_CTS | MSR_DELTA_CTS);
    EXPECT_EQ(uart->pendingInterrupts, PENDING_MODEM_STATUS);

    // With CTS already up the discard raises nothing.
    uart->modemStatus = MSR_CTS;
    uart->pendingInterrupts = 0;
    EXPECT_EQ(WriteTransmitRegister(port, bytes.data(), 10), 0u);
    EXPECT_EQ(uart->pendingInterrupts, 0);
  });
}

}  // namespace
