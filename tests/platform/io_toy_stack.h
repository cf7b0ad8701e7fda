// A toy device stack for the I/O manager's tests: one driver object whose
// every major function calls a per-device behaviour given by the test.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "km/kernel.h"
#include "sim/iomgr.h"

namespace toy {

using Behaviour = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

struct Extension {
  Behaviour* behaviour;
  PDEVICE_OBJECT lower;  // what IoAttachDeviceToDeviceStack returned
  LONG tag;              // free for the test
};

inline Extension* Ext(PDEVICE_OBJECT d) { return static_cast<Extension*>(d->DeviceExtension); }

inline NTSTATUS Dispatch(PDEVICE_OBJECT d, PIRP irp) { return (*Ext(d)->behaviour)(d, irp); }

inline UNICODE_STRING Name(const wchar_t* s) {
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, s);
  return u;
}

// Completes the IRP at once with `status` and `information`.
inline Behaviour CompleteWith(NTSTATUS status, ULONG_PTR information = 0,
                              CCHAR boost = IO_NO_INCREMENT) {
  return [=](PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, boost);
    return status;
  };
}

// Passes the IRP to the device below with the current location copied.
inline Behaviour PassDown() {
  return [](PDEVICE_OBJECT d, PIRP irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    return IoCallDriver(Ext(d)->lower, irp);
  };
}

// Devices are created by Add, bottom first; each is attached on the one
// before. Create inside a running world.
class Stack {
 public:
  explicit Stack(const wchar_t* driver_name = L"\\Driver\\toy") {
    sim::IoCreateDriverObject(driver_name, &driver_);
    for (auto& f : driver_->MajorFunction) f = Dispatch;
  }
  ~Stack() {
    // Bottom-up teardown is the test's business when it matters; the
    // world frees what is left.
  }

  PDEVICE_OBJECT Add(Behaviour behaviour, const wchar_t* name = nullptr, ULONG flags = 0,
                     DEVICE_TYPE type = FILE_DEVICE_UNKNOWN) {
    behaviours_.push_back(std::make_unique<Behaviour>(std::move(behaviour)));
    UNICODE_STRING n = name ? Name(name) : UNICODE_STRING{};
    PDEVICE_OBJECT d = nullptr;
    NTSTATUS s = IoCreateDevice(driver_, sizeof(Extension), name ? &n : nullptr, type, 0, FALSE, &d);
    if (!NT_SUCCESS(s)) return nullptr;
    Ext(d)->behaviour = behaviours_.back().get();
    if (!devices_.empty()) Ext(d)->lower = IoAttachDeviceToDeviceStack(d, devices_.back());
    d->Flags |= flags;
    d->Flags &= ~DO_DEVICE_INITIALIZING;
    devices_.push_back(d);
    return d;
  }

  // Changes what a device does.
  void Set(PDEVICE_OBJECT d, Behaviour behaviour) { *Ext(d)->behaviour = std::move(behaviour); }

  PDEVICE_OBJECT bottom() const { return devices_.front(); }
  PDEVICE_OBJECT top() const { return devices_.back(); }
  PDEVICE_OBJECT at(size_t i) const { return devices_[i]; }
  PDRIVER_OBJECT driver() const { return driver_; }

 private:
  PDRIVER_OBJECT driver_ = nullptr;
  std::vector<PDEVICE_OBJECT> devices_;
  std::vector<std::unique_ptr<Behaviour>> behaviours_;
};

}  // namespace toy
