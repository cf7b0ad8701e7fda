// A bare port device for tests of the USB side: a device object with a
// PortExtension and a fresh VirtualUart, whose lowerDevice is whatever the
// test puts below it (a simulated USB device's PDO, or a stand-in).
// Create and destroy it on a PASSIVE_LEVEL fiber of the world.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "driver/driver.h"
#include "serial/serial.h"
#include "sim/iomgr.h"
#include "usb/virtual_uart.h"

namespace port_test {

struct TestPort {
  PDRIVER_OBJECT driver = nullptr;
  PDEVICE_OBJECT device = nullptr;
  PortExtension* port = nullptr;
  VirtualUart* uart() const { return port->virtualUart; }
};

// The extension as device creation leaves it for what these tests touch.
inline TestPort CreateTestPort(PDEVICE_OBJECT lower, PCWSTR driverName = L"\\Driver\\porttest") {
  TestPort t;
  EXPECT_EQ(sim::IoCreateDriverObject(driverName, &t.driver), STATUS_SUCCESS);
  EXPECT_EQ(IoCreateDevice(t.driver, sizeof(PortExtension), nullptr, FILE_DEVICE_SERIAL_PORT, 0,
                           FALSE, &t.device),
            STATUS_SUCCESS);
  t.port = static_cast<PortExtension*>(t.device->DeviceExtension);
  std::memset(t.port, 0, sizeof(PortExtension));
  t.port->deviceObject = t.device;
  t.port->lowerDevice = lower;
  KeInitializeSpinLock(&t.port->portLock);
  KeInitializeEvent(&t.port->asyncUrbDrainEvent, SynchronizationEvent, FALSE);
  EXPECT_EQ(InitVirtualUart(t.device), STATUS_SUCCESS);
  return t;
}

inline void DestroyTestPort(TestPort& t) {
  ReleaseVirtualUart(t.port);
  IoDeleteDevice(t.device);
  sim::IoDeleteDriverObject(t.driver);
  t = TestPort{};
}

// A completion of the simulated bus runs inside the bus's own completion
// pass, which goes on after the waiter it woke has resumed. Waiting a moment
// lets that pass end before the bus is destroyed.
inline void LetTheBusSettle() {
  LARGE_INTEGER delay;
  delay.QuadPart = -10'000;  // 1 ms
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

}  // namespace port_test
