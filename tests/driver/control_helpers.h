// Helpers for the tests of the control surface: records as the bytes an
// application passes, device-control requests through the application API,
// and requests a kernel component builds itself (internal device control,
// system control) sent straight to the port device.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "open_port_fixture.h"
#include "sim/app.h"

namespace control_test {

using Bytes = std::vector<uint8_t>;

template <typename T>
Bytes Of(const T& value) {
  Bytes bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

// The record at the start of a request's output (zeros beyond what came).
template <typename T>
T As(const sim::app::Result& r) {
  T value{};
  std::memcpy(&value, r.data.data(), std::min(sizeof(T), r.data.size()));
  return value;
}

// A device-control request, once its dispatch routine has returned too (so
// that the request's admission count is back when the state is looked at).
inline sim::app::Result Control(sim::app::File& file, ULONG code, const Bytes& input = {},
                                ULONG outputLength = 0) {
  sim::app::RequestPtr request = file.DeviceControlAsync(
      code, input.empty() ? nullptr : input.data(), ULONG(input.size()), outputLength);
  request->Wait();
  request->WaitDispatched();
  return request->result();
}

// An IRP_MJ_INTERNAL_DEVICE_CONTROL request as a kernel component sends a
// METHOD_BUFFERED one: `buffer` (of the larger length, from the pool so
// that a write past its end is caught) is the system buffer.
inline IO_STATUS_BLOCK SendInternal(PDEVICE_OBJECT device, ULONG code, PVOID buffer,
                                    ULONG inputLength, ULONG outputLength) {
  PIRP irp = IoAllocateIrp(device->StackSize, FALSE);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = code;
  next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
  next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
  irp->AssociatedIrp.SystemBuffer = buffer;
  IO_STATUS_BLOCK result = open_port_test::SendAndWait(device, irp);
  IoFreeIrp(irp);
  return result;
}

}  // namespace control_test
