// Two small WDM drivers that exercise the Plug and Play and power managers:
//
// - a toy bus driver, whose physical device objects answer PnP and power
//   IRPs as a bus driver's PDO does (it completes what reaches it, reports
//   capabilities, parks wait-wake until the device signals, deletes a PDO on
//   removal once the device is gone);
// - a toy function driver, which attaches above each PDO in AddDevice, passes
//   PnP requests down with the usual patterns (wait for the start and the
//   capabilities on the way up, skip for the rest, detach and delete on
//   removal) and is the power policy owner of its device: it maps each
//   system set-power to a device set-power that it requests once the system
//   IRP came back up, and completes the system IRP from the request's
//   callback.
//
// Each driver logs what reached it ("fdo:START_DEVICE", "pdo:SET_POWER D2")
// in a per-world record, which also holds the knobs tests turn.
#pragma once

#include <string>
#include <vector>

#include "km/kernel.h"
#include "sim/iomgr.h"
#include "sim/pnp.h"
#include "sim/power.h"
#include "sim/world.h"

namespace toy {

inline constexpr const char* kBusService = "toybus";
inline constexpr const char* kFunctionService = "toyfunc";
inline constexpr const char* kHardwareId = "TOY\\VID_1209&PID_0001";
inline constexpr const char* kCompatibleId = "TOY\\CLASS_02";

// What the toy drivers saw, and how they are told to answer.
struct World : sim::Component {
  std::vector<std::string> log;
  NTSTATUS bus_start_status = STATUS_SUCCESS;   // the PDO's answer to a start
  NTSTATUS query_stop_answer = STATUS_SUCCESS;  // the function driver's answers
  NTSTATUS query_remove_answer = STATUS_SUCCESS;
  NTSTATUS query_power_answer = STATUS_SUCCESS;
  bool forget_start_next = false;  // the function driver's query-power skips PoStartNextPowerIrp
  bool keep_fdo_on_remove = false;  // the function driver's removal detaches but leaves its device
  std::string registry_path;       // as the last DriverEntry got it
  bool entry_saw_stale_globals = false;
  std::vector<NTSTATUS> start_initial_status;  // IoStatus.Status of each start on arrival
  std::vector<NTSTATUS> wake_results;          // wait-wake callbacks, in order
};

inline World& State() { return sim::World::Current()->Get<World>(); }

inline void Log(const std::string& entry) { State().log.push_back(entry); }

inline std::string Short(UCHAR minor) {
  std::string name = sim::PnpMinorName(minor);
  return name.rfind("IRP_MN_", 0) == 0 ? name.substr(7) : name;
}

inline std::string PowerText(PIO_STACK_LOCATION l) {
  std::string name = sim::PowerMinorName(l->MinorFunction);
  name = name.substr(7);
  if (l->MinorFunction == IRP_MN_SET_POWER || l->MinorFunction == IRP_MN_QUERY_POWER) {
    name += " ";
    name += l->Parameters.Power.Type == SystemPowerState
                ? sim::SystemPowerStateName(l->Parameters.Power.State.SystemState)
                : sim::DevicePowerStateName(l->Parameters.Power.State.DeviceState);
  }
  return name;
}

// ---------------------------------------------------------------------------
// The bus driver.

struct PdoExtension {
  bool present;  // cleared when the bus finds the device gone
  ULONG index;
};

inline NTSTATUS BusPnp(PDEVICE_OBJECT pdo, PIRP irp) {
  auto* ext = static_cast<PdoExtension*>(pdo->DeviceExtension);
  PIO_STACK_LOCATION l = IoGetCurrentIrpStackLocation(irp);
  Log("pdo:" + Short(l->MinorFunction));
  NTSTATUS status = irp->IoStatus.Status;
  switch (l->MinorFunction) {
    case IRP_MN_START_DEVICE:
      status = State().bus_start_status;
      break;
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_QUERY_CAPABILITIES: {
      PDEVICE_CAPABILITIES caps = l->Parameters.DeviceCapabilities.Capabilities;
      caps->DeviceD1 = 1;
      caps->DeviceD2 = 1;
      caps->WakeFromD2 = 1;
      caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
      caps->DeviceState[PowerSystemSleeping1] = PowerDeviceD1;
      caps->DeviceState[PowerSystemSleeping2] = PowerDeviceD2;
      caps->DeviceState[PowerSystemSleeping3] = PowerDeviceD2;
      caps->DeviceState[PowerSystemHibernate] = PowerDeviceD3;
      caps->DeviceState[PowerSystemShutdown] = PowerDeviceD3;
      caps->SystemWake = PowerSystemSleeping3;
      caps->DeviceWake = PowerDeviceD2;
      status = STATUS_SUCCESS;
      break;
    }
    case IRP_MN_REMOVE_DEVICE:
      sim::PoCancelWaitWake(pdo);
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      // A device still plugged in keeps its PDO: the bus may report it again.
      if (!ext->present) IoDeleteDevice(pdo);
      return STATUS_SUCCESS;
    default:
      break;  // not handled: the status stays as it came
  }
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

inline NTSTATUS BusPower(PDEVICE_OBJECT pdo, PIRP irp) {
  PIO_STACK_LOCATION l = IoGetCurrentIrpStackLocation(irp);
  Log("pdo:" + PowerText(l));
  NTSTATUS status = irp->IoStatus.Status;
  switch (l->MinorFunction) {
    case IRP_MN_WAIT_WAKE:
      return sim::PoHoldWaitWake(pdo, irp);
    case IRP_MN_SET_POWER:
      if (l->Parameters.Power.Type == DevicePowerState) {
        PoSetPowerState(pdo, DevicePowerState, l->Parameters.Power.State);
      }
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_QUERY_POWER:
      status = STATUS_SUCCESS;
      break;
    default:
      break;
  }
  PoStartNextPowerIrp(irp);
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

inline VOID BusUnload(PDRIVER_OBJECT) { Log("bus:unload"); }

inline NTSTATUS BusEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_PNP] = BusPnp;
  driver->MajorFunction[IRP_MJ_POWER] = BusPower;
  driver->DriverUnload = BusUnload;
  return STATUS_SUCCESS;
}

// A new child of the bus: the PDO, not yet reported.
inline PDEVICE_OBJECT BusCreateChild(PDRIVER_OBJECT bus, ULONG index) {
  PDEVICE_OBJECT pdo = nullptr;
  NTSTATUS status = IoCreateDevice(bus, sizeof(PdoExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                   FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
  if (!NT_SUCCESS(status)) return nullptr;
  auto* ext = static_cast<PdoExtension*>(pdo->DeviceExtension);
  ext->present = true;
  ext->index = index;
  pdo->Flags |= DO_POWER_PAGABLE;
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return pdo;
}

inline std::string InstancePath(ULONG index) {
  return std::string(kHardwareId) + "\\" + std::to_string(index);
}

// ---------------------------------------------------------------------------
// The function driver.

inline ULONG gEntered;  // a global of the image: zero in a freshly loaded one

struct FdoExtension {
  PDEVICE_OBJECT self;
  PDEVICE_OBJECT pdo;
  PDEVICE_OBJECT lower;
  DEVICE_POWER_STATE system_to_device[POWER_SYSTEM_MAXIMUM];
  SYSTEM_POWER_STATE system_wake;
  DEVICE_POWER_STATE device_state;
  PIRP wait_wake;
};

inline FdoExtension* Fdo(PDEVICE_OBJECT fdo) {
  return static_cast<FdoExtension*>(fdo->DeviceExtension);
}

inline NTSTATUS SignalOnCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passes the IRP down and waits until the lower drivers have finished with it.
inline NTSTATUS ForwardAndWait(FdoExtension* ext, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
  if (IoCallDriver(ext->lower, irp) == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  }
  return irp->IoStatus.Status;
}

inline NTSTATUS SkipDown(FdoExtension* ext, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(ext->lower, irp);
}

inline NTSTATUS Complete(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

inline NTSTATUS FunctionPnp(PDEVICE_OBJECT fdo, PIRP irp) {
  FdoExtension* ext = Fdo(fdo);
  PIO_STACK_LOCATION l = IoGetCurrentIrpStackLocation(irp);
  Log("fdo:" + Short(l->MinorFunction));
  switch (l->MinorFunction) {
    case IRP_MN_START_DEVICE:
      State().start_initial_status.push_back(irp->IoStatus.Status);
      return Complete(irp, ForwardAndWait(ext, irp));
    case IRP_MN_QUERY_CAPABILITIES: {
      NTSTATUS status = ForwardAndWait(ext, irp);
      PDEVICE_CAPABILITIES caps = l->Parameters.DeviceCapabilities.Capabilities;
      if (NT_SUCCESS(status)) {
        caps->Removable = 1;
        caps->SurpriseRemovalOK = 1;
        for (int s = 0; s < POWER_SYSTEM_MAXIMUM; ++s)
          ext->system_to_device[s] = caps->DeviceState[s];
        ext->system_wake = caps->SystemWake;
      }
      return Complete(irp, status);
    }
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE: {
      NTSTATUS answer = l->MinorFunction == IRP_MN_QUERY_STOP_DEVICE ? State().query_stop_answer
                                                                     : State().query_remove_answer;
      if (!NT_SUCCESS(answer)) return Complete(irp, answer);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return SkipDown(ext, irp);
    }
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      irp->IoStatus.Status = STATUS_SUCCESS;
      return SkipDown(ext, irp);
    case IRP_MN_REMOVE_DEVICE: {
      irp->IoStatus.Status = STATUS_SUCCESS;
      PDEVICE_OBJECT lower = ext->lower;
      IoDetachDevice(lower);
      if (!State().keep_fdo_on_remove) IoDeleteDevice(fdo);
      IoSkipCurrentIrpStackLocation(irp);
      return IoCallDriver(lower, irp);
    }
    default:
      return SkipDown(ext, irp);
  }
}

inline VOID DeviceIrpForSystemIrpDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context,
                                      PIO_STATUS_BLOCK) {
  PIRP system_irp = static_cast<PIRP>(context);
  PoStartNextPowerIrp(system_irp);
  IoCompleteRequest(system_irp, IO_NO_INCREMENT);
}

// The system IRP came back up: ask for the device state that goes with it,
// and finish the system IRP once that request has completed.
inline NTSTATUS SystemIrpPassedDown(PDEVICE_OBJECT fdo, PIRP irp, PVOID) {
  FdoExtension* ext = Fdo(fdo);
  if (!NT_SUCCESS(irp->IoStatus.Status)) {
    PoStartNextPowerIrp(irp);
    return STATUS_SUCCESS;
  }
  SYSTEM_POWER_STATE s = IoGetCurrentIrpStackLocation(irp)->Parameters.Power.State.SystemState;
  POWER_STATE d;
  d.DeviceState = s == PowerSystemWorking ? PowerDeviceD0 : ext->system_to_device[s];
  NTSTATUS status =
      PoRequestPowerIrp(ext->pdo, IRP_MN_SET_POWER, d, DeviceIrpForSystemIrpDone, irp, nullptr);
  if (!NT_SUCCESS(status)) {
    irp->IoStatus.Status = status;
    PoStartNextPowerIrp(irp);
    return STATUS_SUCCESS;
  }
  return STATUS_MORE_PROCESSING_REQUIRED;
}

inline NTSTATUS DevicePoweredUp(PDEVICE_OBJECT fdo, PIRP irp, PVOID) {
  if (irp->PendingReturned) IoMarkIrpPending(irp);
  FdoExtension* ext = Fdo(fdo);
  POWER_STATE d;
  d.DeviceState = PowerDeviceD0;
  PoSetPowerState(fdo, DevicePowerState, d);
  ext->device_state = PowerDeviceD0;
  PoStartNextPowerIrp(irp);
  return STATUS_SUCCESS;
}

inline NTSTATUS FunctionPower(PDEVICE_OBJECT fdo, PIRP irp) {
  FdoExtension* ext = Fdo(fdo);
  PIO_STACK_LOCATION l = IoGetCurrentIrpStackLocation(irp);
  Log("fdo:" + PowerText(l));
  if (l->MinorFunction == IRP_MN_SET_POWER && l->Parameters.Power.Type == SystemPowerState) {
    IoMarkIrpPending(irp);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SystemIrpPassedDown, nullptr, TRUE, TRUE, TRUE);
    PoCallDriver(ext->lower, irp);
    return STATUS_PENDING;
  }
  if (l->MinorFunction == IRP_MN_SET_POWER) {
    DEVICE_POWER_STATE d = l->Parameters.Power.State.DeviceState;
    if (d == PowerDeviceD0) {
      IoCopyCurrentIrpStackLocationToNext(irp);
      IoSetCompletionRoutine(irp, DevicePoweredUp, nullptr, TRUE, TRUE, TRUE);
      return PoCallDriver(ext->lower, irp);
    }
    PoSetPowerState(fdo, DevicePowerState, l->Parameters.Power.State);
    ext->device_state = d;
  }
  bool start_next = l->MinorFunction != IRP_MN_QUERY_POWER || !State().forget_start_next;
  if (l->MinorFunction == IRP_MN_QUERY_POWER && !NT_SUCCESS(State().query_power_answer)) {
    if (start_next) PoStartNextPowerIrp(irp);
    return Complete(irp, State().query_power_answer);
  }
  if (l->MinorFunction == IRP_MN_QUERY_POWER) irp->IoStatus.Status = STATUS_SUCCESS;
  if (start_next) PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(ext->lower, irp);
}

inline NTSTATUS FunctionCreateClose(PDEVICE_OBJECT, PIRP irp) {
  return Complete(irp, STATUS_SUCCESS);
}

inline NTSTATUS FunctionAddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT fdo = nullptr;
  NTSTATUS status =
      IoCreateDevice(driver, sizeof(FdoExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
  if (!NT_SUCCESS(status)) return status;
  FdoExtension* ext = Fdo(fdo);
  ext->self = fdo;
  ext->pdo = pdo;
  ext->device_state = PowerDeviceD0;
  ext->lower = IoAttachDeviceToDeviceStack(fdo, pdo);
  if (!ext->lower) {
    IoDeleteDevice(fdo);
    return STATUS_NO_SUCH_DEVICE;
  }
  fdo->Flags |= DO_POWER_PAGABLE;
  fdo->Flags &= ~DO_DEVICE_INITIALIZING;
  Log("fdo:AddDevice");
  return STATUS_SUCCESS;
}

inline VOID FunctionUnload(PDRIVER_OBJECT) { Log("fdo:unload"); }

inline std::string Narrow(PUNICODE_STRING s) {
  std::string out;
  for (USHORT i = 0; i < s->Length / sizeof(WCHAR); ++i) out += static_cast<char>(s->Buffer[i]);
  return out;
}

inline NTSTATUS FunctionEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  Log("fdo:DriverEntry");
  if (gEntered != 0) State().entry_saw_stale_globals = true;
  gEntered = 1;
  State().registry_path = Narrow(registry_path);
  driver->MajorFunction[IRP_MJ_CREATE] = FunctionCreateClose;
  driver->MajorFunction[IRP_MJ_CLEANUP] = FunctionCreateClose;
  driver->MajorFunction[IRP_MJ_CLOSE] = FunctionCreateClose;
  driver->MajorFunction[IRP_MJ_PNP] = FunctionPnp;
  driver->MajorFunction[IRP_MJ_POWER] = FunctionPower;
  driver->DriverUnload = FunctionUnload;
  driver->DriverExtension->AddDevice = FunctionAddDevice;
  return STATUS_SUCCESS;
}

inline void ResetFunctionGlobals() { gEntered = 0; }

inline VOID WakeDone(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK io) {
  auto* ext = static_cast<FdoExtension*>(context);
  ext->wait_wake = nullptr;
  State().wake_results.push_back(io->Status);
  Log("fdo:wake " + std::string(sim::StatusName(io->Status)));
  // The device woke the machine or itself: the policy owner brings it back to D0.
  if (NT_SUCCESS(io->Status) && ext->device_state != PowerDeviceD0) {
    POWER_STATE d;
    d.DeviceState = PowerDeviceD0;
    PoRequestPowerIrp(ext->pdo, IRP_MN_SET_POWER, d, nullptr, nullptr, nullptr);
  }
}

// What the function driver does when it arms its device for wake.
inline NTSTATUS ArmWake(PDEVICE_OBJECT fdo) {
  FdoExtension* ext = Fdo(fdo);
  POWER_STATE s;
  s.SystemState = ext->system_wake;
  return PoRequestPowerIrp(ext->pdo, IRP_MN_WAIT_WAKE, s, WakeDone, ext, &ext->wait_wake);
}

// ---------------------------------------------------------------------------
// A machine with the toy bus loaded and the function driver installed. Call
// the members from inside SimTest::Run.
struct Machine {
  PDRIVER_OBJECT bus = nullptr;

  void Boot() {
    sim::PnpInstallDriver({kBusService, BusEntry, {}, nullptr});
    sim::PnpInstallDriver({kFunctionService, FunctionEntry, {kHardwareId}, ResetFunctionGlobals});
    sim::PnpLoadDriver(kBusService);
    bus = sim::PnpFindDriver(kBusService);
  }

  // A device appears on the bus; returns its PDO once the manager has built
  // and started its stack.
  PDEVICE_OBJECT PlugIn(ULONG index, std::vector<std::string> hardware_ids = {kHardwareId},
                        std::vector<std::string> compatible_ids = {kCompatibleId}) {
    PDEVICE_OBJECT pdo = BusCreateChild(bus, index);
    sim::PnpReportDevice(pdo, InstancePath(index), hardware_ids, compatible_ids);
    sim::PnpFlush();
    return pdo;
  }

  // The bus finds the device gone (without waiting for the manager).
  void Unplug(PDEVICE_OBJECT pdo) {
    static_cast<PdoExtension*>(pdo->DeviceExtension)->present = false;
    sim::PnpReportDeviceGone(pdo);
  }

  static PDEVICE_OBJECT FdoOf(PDEVICE_OBJECT pdo) { return pdo->AttachedDevice; }
};

}  // namespace toy
