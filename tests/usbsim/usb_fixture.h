// A world with a USB bus, and the few steps every bus test takes: send an
// URB to a PDO the way a function driver does, wait for it in virtual time,
// select the first configuration.
#pragma once

#include <memory>
#include <vector>

#include "km/kernel.h"
#include "support/sim_test.h"
#include "usbsim/bus.h"
#include "usbsim/cdc_modem.h"

struct PendingUrb {
  PIRP irp = nullptr;
  KEVENT done;
  NTSTATUS call_status = STATUS_PENDING;
  bool completed() { return KeReadStateEvent(&done) != 0; }
  NTSTATUS status() const { return irp->IoStatus.Status; }
};

class UsbBusTest : public SimTest {
 protected:
  // Sends `urb` in IRP_MJ_INTERNAL_DEVICE_CONTROL; the IRP stays the test's.
  std::unique_ptr<PendingUrb> Submit(PDEVICE_OBJECT pdo, PURB urb);
  // Waits up to `ms` of virtual time; true when the IRP has completed.
  bool Wait(PendingUrb& p, int ms = 1000);
  // Submit, wait without limit, free the IRP; the final status.
  NTSTATUS SubmitAndWait(PDEVICE_OBJECT pdo, PURB urb);
  void Free(std::unique_ptr<PendingUrb>& p);

  void Sleep(int64_t hundred_ns);

  // Plugs `model` into a bus that does not report to the Plug and Play
  // manager and starts its PDO, as the manager would before a driver uses it.
  usbsim::UsbDevice* PlugStarted(usbsim::Bus& bus, std::shared_ptr<usbsim::DeviceModel> model,
                                 usbsim::Speed speed = usbsim::Speed::Full);

  // Reads the configuration descriptor and selects it with every interface
  // at alternate setting 0; fills `pipes` with each pipe found.
  NTSTATUS Configure(usbsim::UsbDevice* dev, std::vector<USBD_PIPE_INFORMATION>* pipes,
                     USBD_CONFIGURATION_HANDLE* handle = nullptr);
  USBD_PIPE_HANDLE PipeFor(const std::vector<USBD_PIPE_INFORMATION>& pipes, UCHAR endpoint);

  // A transfer URB on the test's heap.
  static URB TransferUrb(USBD_PIPE_HANDLE pipe, void* buffer, ULONG length, ULONG flags);
  static URB ClassUrb(UCHAR request, USHORT value, USHORT index, void* buffer, ULONG length, bool in);
  static URB PipeUrb(USHORT function, USBD_PIPE_HANDLE pipe);
};
