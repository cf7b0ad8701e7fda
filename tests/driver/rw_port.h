// A port for tests of the read and write engines: a named port device with
// the port state brought up as a start does, a read buffer of the test's
// size, the port open, and a stand-in service thread that runs the
// interrupt-service routine whenever the emulated interrupt line is raised.
// The application side talks to it through sim::app::File. Nothing sits
// below the port, so the control-line and line-coding requests go nowhere
// and the transmit ring is drained only when a test says so.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver.h"
#include "requests/requests.h"
#include "requests/rw.h"
#include "serial/isr.h"
#include "serial/line.h"
#include "serial/port_state.h"
#include "serial/serial.h"
#include "sim/app.h"
#include "sim/iomgr.h"
#include "support/sim_test.h"
#include "usb/virtual_uart.h"

namespace rw_test {

inline NTSTATUS CompleteAtOnce(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

inline void Sleep100ns(LONGLONG duration) {
  LARGE_INTEGER interval;
  interval.QuadPart = -duration;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}
inline void SleepMs(LONGLONG ms) { Sleep100ns(ms * 10000); }

class RwPortTest : public SimTest {
 protected:
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT device_ = nullptr;
  PortExtension* port_ = nullptr;
  std::unique_ptr<sim::app::File> file_;
  HANDLE service_ = nullptr;
  volatile bool stopService_ = false;

  VirtualUart* uart() const { return port_->virtualUart; }

  // Call inside Run. readBufferSize as open would allocate it.
  void OpenPort(ULONG readBufferSize = 4096) {
    stopService_ = false;
    ASSERT_EQ(sim::IoCreateDriverObject(L"\\Driver\\rwtest", &driver_), STATUS_SUCCESS);
    driver_->MajorFunction[IRP_MJ_CREATE] = CompleteAtOnce;
    driver_->MajorFunction[IRP_MJ_CLEANUP] = CompleteAtOnce;
    driver_->MajorFunction[IRP_MJ_CLOSE] = CompleteAtOnce;
    driver_->MajorFunction[IRP_MJ_READ] = DispatchRead;
    driver_->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
    driver_->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = DispatchFlush;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, L"\\Device\\rwtest0");
    ASSERT_EQ(IoCreateDevice(driver_, sizeof(PortExtension), &name, FILE_DEVICE_SERIAL_PORT, 0,
                             FALSE, &device_),
              STATUS_SUCCESS);
    device_->Flags |= DO_BUFFERED_IO;
    device_->Flags &= ~DO_DEVICE_INITIALIZING;
    port_ = static_cast<PortExtension*>(device_->DeviceExtension);
    std::memset(port_, 0, sizeof(PortExtension));

    // What device creation does for these tests.
    port_->deviceObject = device_;
    port_->outstandingRequests = 1;
    KeInitializeEvent(&port_->requestsDrained, SynchronizationEvent, FALSE);
    InitializeListHead(&port_->stallQueue);
    InitializeListHead(&port_->readQueue);
    InitializeListHead(&port_->writeQueue);
    InitializeListHead(&port_->maskQueue);
    InitializeListHead(&port_->purgeQueue);
    port_->pendingDpcCount = 1;
    KeInitializeEvent(&port_->pendingDpcDrainEvent, SynchronizationEvent, FALSE);
    port_->deviceAwake = 1;
    ASSERT_EQ(InitVirtualUart(device_), STATUS_SUCCESS);

    // What a start does.
    StartConfiguration config = {DEFAULT_CLOCK_RATE, 8, 14, 0};
    ASSERT_EQ(InitPortState(device_, &config), STATUS_SUCCESS);
    ApplyUartSettings(port_);

    // What open does with the read buffer.
    PUCHAR buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, readBufferSize, POOL_TAG);
    ASSERT_NE(buffer, nullptr);
    std::memset(buffer, 0, readBufferSize);
    port_->readBufferBase = port_->readFillBuffer = port_->readFillPtr = port_->readNextChar =
        buffer;
    port_->readBufferSize = readBufferSize;
    port_->readLastSlot = buffer + readBufferSize - 1;
    port_->readBufferCount = 0;
    port_->readBufferHighMark = readBufferSize / 16 + 3 * (readBufferSize / 4);
    port_->handflow.XonLimit = (LONG)(readBufferSize / 2);
    port_->handflow.XoffLimit = (LONG)(readBufferSize / 8);
    // The emulated CTS is up while the port is open.
    UartSetBits(&uart()->modemStatus, MSR_CTS | MSR_DSR);
    PreparePortForOpen(port_);

    service_ = StartSystemThread([this] {
      while (true) {
        KeWaitForSingleObject(&uart()->uartInterruptEvent, Executive, KernelMode, FALSE, nullptr);
        if (stopService_) break;
        ServiceUartInterrupt(nullptr, port_);
      }
    });
    ASSERT_EQ(sim::app::File::Open("\\Device\\rwtest0", &file_), STATUS_SUCCESS);
  }

  void ClosePort() {
    if (file_) {
      file_->Close();
      file_.reset();
    }
    stopService_ = true;
    KeSetEvent(&uart()->uartInterruptEvent, 0, FALSE);
    JoinSystemThread(service_);
    // Nothing may still be queued or armed when the port goes.
    SleepMs(2);  // let queued DPCs run
    CancelCountedTimer(&port_->ReadTotalTimer, port_);
    CancelCountedTimer(&port_->ReadIntervalTimer, port_);
    CancelCountedTimer(&port_->WriteTotalTimer, port_);
    CancelCountedTimer(&port_->RtsDropTimer, port_);
    // A DPC that ran is done with the port only once it is flushed: the
    // sleep above let it run, but orders nothing.
    KeFlushQueuedDpcs();
    EXPECT_EQ(port_->pendingDpcCount, 1);
    // A dispatch routine may still be on its way out after its request
    // completed: as a removal does, wait until every admitted request has
    // given its count back (to the base of 1) before the port goes.
    for (int i = 0; i < 100 && InterlockedCompareExchange(&port_->outstandingRequests, 0, 0) != 1;
         ++i) {
      SleepMs(1);
    }
    EXPECT_EQ(port_->outstandingRequests, 1);
    ExFreePoolWithTag(port_->readBufferBase, POOL_TAG);
    ExFreePoolWithTag(port_->interruptDispatchRecord, POOL_TAG);
    ReleaseVirtualUart(port_);
    IoDeleteDevice(device_);
    sim::IoDeleteDriverObject(driver_);
  }

  void SetTimeouts(ULONG ri, ULONG rtm, ULONG rtc, ULONG wtm = 0, ULONG wtc = 0) {
    KIRQL irql = AcquirePortLock(port_);
    port_->timeouts.ReadIntervalTimeout = ri;
    port_->timeouts.ReadTotalTimeoutMultiplier = rtm;
    port_->timeouts.ReadTotalTimeoutConstant = rtc;
    port_->timeouts.WriteTotalTimeoutMultiplier = wtm;
    port_->timeouts.WriteTotalTimeoutConstant = wtc;
    ReleasePortLock(port_, irql);
  }

  // The modem sends `bytes`: they land in rxRing and raise data-available,
  // as a bulk IN completion does.
  void Receive(const std::string& bytes) {
    KIRQL irql = AcquirePortLock(port_);
    ULONG stored = ByteRingPut(port_, &uart()->rxRing, (const UCHAR*)bytes.data(),
                               (ULONG)bytes.size());
    ReleasePortLock(port_, irql);
    ASSERT_EQ(stored, bytes.size());
    UartSetBits(&uart()->lineStatus, LSR_DATA_READY);
    RaiseUartInterrupt(uart(), PENDING_RX_DATA);
  }

  // Everything the transmit path gave to the transmit register so far.
  std::string TakeTransmitted() {
    std::string out(TX_RING_SIZE, '\0');
    KIRQL irql = AcquirePortLock(port_);
    ULONG n = ByteRingGet(port_, &uart()->txRing, (PUCHAR)out.data(), TX_RING_SIZE);
    ReleasePortLock(port_, irql);
    out.resize(n);
    return out;
  }

  ULONG CharsQueuedToWrite() {
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    ULONG n = port_->charsQueuedToWrite;
    IoReleaseCancelSpinLock(irql);
    return n;
  }

  // Holds or releases transmission the way a received XOFF does.
  void HoldTransmit() { SetHoldReasons(&port_->txHoldReasons, TX_HOLD_XOFF); }
  void ReleaseTransmit() {
    ClearHoldReasons(&port_->txHoldReasons, TX_HOLD_XOFF);
    KickTransmitter(port_);
  }

  static std::string Text(const sim::app::Result& r) {
    return std::string(r.data.begin(), r.data.begin() + (ptrdiff_t)r.information);
  }
};

}  // namespace rw_test
