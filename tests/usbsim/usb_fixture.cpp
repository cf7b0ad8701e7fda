/*
 * Turns URBs into IRPs sent to a device's PDO, and each completion into an event the test can wait
 * on. Submit is the base: SubmitAndWait wraps it, and Configure sends its descriptor reads and its
 * select request through SubmitAndWait. The URB and its data buffer belong to the caller and must
 * stay valid until the request completes. A PendingUrb must have completed before Free, because
 * the completion routine signals the event inside it.
 */
#include "sim/pool.h"
#include "usb_fixture.h"

#include <cstring>

namespace {

NTSTATUS SignalDone(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
  // Stops the I/O manager from finishing the IRP, so its status stays readable until Free. The
  // waiter may free the IRP once the event is set, so nothing here touches it afterwards.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

std::unique_ptr<PendingUrb> UsbBusTest::Submit(PDEVICE_OBJECT pdo, PURB urb) {
  auto p = std::make_unique<PendingUrb>();
  KeInitializeEvent(&p->done, NotificationEvent, FALSE);
  // With the extra location made current, the PDO's own location is the next one, which takes the
  // request and the completion routine.
  p->irp = IoAllocateIrp(CCHAR(pdo->StackSize + 1), FALSE);
  IoSetNextIrpStackLocation(p->irp);  // the test's own location
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(p->irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  // The three TRUEs cover success, error and cancel, so the event is set however the request ends.
  IoSetCompletionRoutine(p->irp, SignalDone, &p->done, TRUE, TRUE, TRUE);
  p->call_status = IoCallDriver(pdo, p->irp);
  return p;
}

bool UsbBusTest::Wait(PendingUrb& p, int ms) {
  LARGE_INTEGER timeout;
  // Negative means relative, in 100 ns units: 1000 ms becomes -10000000.
  timeout.QuadPart = -int64_t(ms) * 10000;
  // A timeout returns STATUS_TIMEOUT, which NT_SUCCESS would accept, hence the exact comparison.
  return KeWaitForSingleObject(&p.done, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

void UsbBusTest::Free(std::unique_ptr<PendingUrb>& p) {
  IoFreeIrp(p->irp);
  p.reset();
}

NTSTATUS UsbBusTest::SubmitAndWait(PDEVICE_OBJECT pdo, PURB urb) {
  auto p = Submit(pdo, urb);
  KeWaitForSingleObject(&p->done, Executive, KernelMode, FALSE, nullptr);
  // Read before Free, since the status lives in the IRP.
  NTSTATUS status = p->status();
  Free(p);
  return status;
}

void UsbBusTest::Sleep(int64_t hundred_ns) {
  LARGE_INTEGER t;
  t.QuadPart = -hundred_ns;
  KeDelayExecutionThread(KernelMode, FALSE, &t);
}

usbsim::UsbDevice* UsbBusTest::PlugStarted(usbsim::Bus& bus,
                                           std::shared_ptr<usbsim::DeviceModel> model,
                                           usbsim::Speed speed) {
  usbsim::UsbDevice* dev = bus.Plug(std::move(model), speed);
  EXPECT_EQ(usbsim::StartPdo(dev), STATUS_SUCCESS);
  return dev;
}

NTSTATUS UsbBusTest::Configure(usbsim::UsbDevice* dev, std::vector<USBD_PIPE_INFORMATION>* pipes,
                               USBD_CONFIGURATION_HANDLE* handle) {
  URB urb{};
  USB_CONFIGURATION_DESCRIPTOR head{};
  // The first read fetches only the fixed header, to learn wTotalLength for the full read.
  UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                               USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, &head, nullptr,
                               sizeof head, nullptr);
  NTSTATUS status = SubmitAndWait(dev->pdo(), &urb);
  if (!NT_SUCCESS(status)) return status;
  auto config = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
      ExAllocatePoolWithTag(NonPagedPool, head.wTotalLength, sim::MakeTag("Test")));
  UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                               USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, config, nullptr,
                               head.wTotalLength, nullptr);
  status = SubmitAndWait(dev->pdo(), &urb);
  if (NT_SUCCESS(status)) {
    // The spare zeroed entry ends the list with a null descriptor: two interfaces need three
    // entries.
    std::vector<USBD_INTERFACE_LIST_ENTRY> list(config->bNumInterfaces + 1);
    for (int i = 0; i < config->bNumInterfaces; ++i)
      list[i].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(config, config, i, 0, -1, -1, -1);
    PURB select = USBD_CreateConfigurationRequestEx(config, list.data());
    status = select ? SubmitAndWait(dev->pdo(), select) : STATUS_INSUFFICIENT_RESOURCES;
    // The interface entries point into the select URB, so handles and pipes are copied out before
    // it is freed. Pipes are appended to what the vector already holds.
    if (NT_SUCCESS(status)) {
      if (handle) *handle = select->UrbSelectConfiguration.ConfigurationHandle;
      for (int i = 0; i < config->bNumInterfaces; ++i)
        for (ULONG k = 0; k < list[i].Interface->NumberOfPipes; ++k)
          pipes->push_back((&list[i].Interface->Pipes[0])[k]);
    }
    if (select) ExFreePool(select);
  }
  ExFreePool(config);
  return status;
}

// The address includes the direction bit, so 0x81 and 0x01 differ; null when no pipe matches.
USBD_PIPE_HANDLE UsbBusTest::PipeFor(const std::vector<USBD_PIPE_INFORMATION>& pipes, UCHAR endpoint) {
  for (const auto& p : pipes)
    if (p.EndpointAddress == endpoint) return p.PipeHandle;
  return nullptr;
}

URB UsbBusTest::TransferUrb(USBD_PIPE_HANDLE pipe, void* buffer, ULONG length, ULONG flags) {
  URB urb{};
  UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe,
                                         buffer, nullptr, length, flags, nullptr);
  return urb;
}

URB UsbBusTest::ClassUrb(UCHAR request, USHORT value, USHORT index, void* buffer, ULONG length, bool in) {
  URB urb{};
  UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_INTERFACE,
                        sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : 0, 0, request,
                        value, index, buffer, nullptr, length, nullptr);
  return urb;
}

URB UsbBusTest::PipeUrb(USHORT function, USBD_PIPE_HANDLE pipe) {
  URB urb{};
  // The length is that of the pipe request, not of the whole URB union.
  urb.UrbHeader.Length = sizeof(struct _URB_PIPE_REQUEST);
  urb.UrbHeader.Function = function;
  urb.UrbPipeRequest.PipeHandle = pipe;
  return urb;
}
