/*
 * Builds the simulated PC and takes it down again. LoadDriver and MakeBus come before Plug, which
 * creates a Port and passes it to Start; Start plugs the modem into the bus, checks that its
 * device node started and lets FindNames look up the COM name. Unplug and Replug move the same
 * Port out of and back into that path. Errors go through Fail, and Shutdown removes modems, bus
 * and driver in that order.
 */
#include "machine.h"

#include <optional>

#include "km/kernel.h"
#include "options/output.h"
#include "sim/iomgr.h"
#include "sim/pnp.h"
#include "sim/registry.h"
#include "sim/world.h"

namespace comsim {

int64_t Now() { return sim::World::Current()->Now(); }

// KeDelayExecutionThread takes a negative time as relative and a positive one as absolute. One
// millisecond is passed as -10,000.
void Sleep(int64_t duration_100ns) {
  LARGE_INTEGER delay;
  delay.QuadPart = -duration_100ns;
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

// Adds the live counts of earlier plugs and of the present one to what Shutdown saved. Nothing
// counts twice, because Shutdown empties past_devices right after saving.
std::map<usbsim::UrbKind, usbsim::UrbTally> Port::UrbTally() const {
  std::map<usbsim::UrbKind, usbsim::UrbTally> all = saved_tally;
  auto add = [&](usbsim::UsbDevice* d) {
    for (const auto& [kind, t] : d->urb_tally()) {
      all[kind].count += t.count;
      all[kind].moved += t.moved;
    }
  };
  for (usbsim::UsbDevice* d : past_devices) add(d);
  if (device) add(device);
  return all;
}

Machine::~Machine() = default;

// The first message stays in failure_, since later ones are often its consequences; those are
// still printed. The result is false so that callers can return the call itself.
bool Machine::Fail(const std::string& message) {
  if (failure_.empty()) failure_ = message;
  Say("FAILED: %s\n", message.c_str());
  std::fflush(Text());
  return false;
}

// The registry file is imported before the driver is installed and loaded, so its values are in
// place when DriverEntry runs.
bool Machine::LoadDriver(const std::string& registry_file) {
  sim::Registry& registry = sim::CurrentRegistry();
  if (registry_file.empty()) {
    Say("machine: the default registry\n");
  } else {
    std::string error;
    if (!registry.ImportFile(registry_file, &error))
      return Fail("registry " + registry_file + ": " + error);
    Say("machine: the default registry with %s applied\n", registry_file.c_str());
  }
  sim::PnpInstallDriver(DriverImage());
  NTSTATUS status = sim::PnpLoadDriver(kService);
  Say("driver %s: installed, loaded: %s\n", kService, sim::StatusName(status));
  if (!NT_SUCCESS(status))
    return Fail(std::string("load ") + kService + ": " + sim::StatusName(status));
  // Set after a successful load, so that Shutdown does not try to unload a driver that never came
  // up.
  driver_loaded_ = true;
  return true;
}

bool Machine::MakeBus(const std::string& pcap_path) {
  bus_ = std::make_unique<usbsim::Bus>(usbsim::BusOptions{});
  if (!pcap_path.empty() && !bus_->SetPcap(pcap_path))
    return Fail("cannot write the capture " + pcap_path);
  return true;
}

// A modem that cannot be made adds no Port. One that is made but fails to start stays in ports(),
// where Shutdown can still unplug it. The returned pointer survives later plugs, because the
// vector holds pointers and its growth does not move the Port.
Port* Machine::Plug(const ModemSpec& spec, const PlugOptions& options) {
  auto port = std::make_unique<Port>();
  port->index = int(ports_.size());
  port->spec = spec;
  std::string error;
  if (!MakeModem(spec, &port->modem, &error)) {
    Fail(error);
    return nullptr;
  }
  Port* p = port.get();
  ports_.push_back(std::move(port));
  return Start(*p, options) ? p : nullptr;
}

bool Machine::Start(Port& port, const PlugOptions& options) {
  port.device = bus_->Plug(port.modem, port.spec.speed);
  if (!port.device) return Fail("plug the modem: the bus has no device object for it");
  port.usb_device_name = sim::DeviceName(port.device->pdo());
  port.instance_path = port.device->instance_path();
  sim::PnpFlush();
  Say("modem %d: %s plugged in as %s\n", port.index + 1, port.spec.Describe().c_str(),
      port.instance_path.c_str());

  sim::DeviceNodeInfo node = sim::PnpQueryDevice(port.device->pdo());
  Say("device node: %s", sim::DeviceNodeStateName(node.state));
  if (node.state != sim::DeviceNodeState::Started) {
    Say(" (%s)\n", sim::StatusName(node.problem));
    std::string why = node.last.Describe();
    // A driver without AddDevice cannot attach to the modem, so that cause replaces the node's own
    // description in the message.
    PDRIVER_OBJECT driver = sim::PnpFindDriver(kService);
    if (driver && driver->DriverExtension && !driver->DriverExtension->AddDevice)
      why = "the driver registers no AddDevice routine";
    return Fail("start " + port.instance_path + ": " + sim::DeviceNodeStateName(node.state) +
                ", " + sim::StatusName(node.problem) + (why.empty() ? "" : " (" + why + ")"));
  }
  Say(", function driver %s\n", node.service.c_str());
  return FindNames(port, options);
}

bool Machine::FindNames(Port& port, const PlugOptions& options) {
  sim::Registry& registry = sim::CurrentRegistry();
  // The PDO is the bottom of the device stack. The device at the top gives the name under which
  // SERIALCOMM is searched.
  PDEVICE_OBJECT top = port.device->pdo();
  while (top->AttachedDevice) top = top->AttachedDevice;
  const std::string device_name = sim::DeviceName(top);
  port.port_device_name = device_name;

  std::string params = sim::Registry::DeviceParametersPath(port.instance_path);
  // Read twice: the raw value supplies type and size for the printout, the text serves for
  // comparing and as a fallback name.
  std::optional<sim::RegistryValue> port_name = registry.GetValue(params, "PortName");
  std::optional<std::string> port_name_text = registry.GetString(params, "PortName");
  std::optional<std::string> serialcomm = registry.GetString(kSerialCommKey, device_name);

  bool interface_enabled = false;
  std::vector<std::string> interfaces;
  for (const sim::DeviceInterfaceInfo& i :
       sim::DeviceInterfaces(&GUID_DEVINTERFACE_COMPORT, false)) {
    // The list covers the COM-port interfaces of other modems too, so entries are matched by
    // instance path.
    if (i.instance_path != port.instance_path) continue;
    interfaces.push_back(i.symbolic_link + (i.enabled ? " (enabled)" : " (disabled)"));
    interface_enabled = interface_enabled || i.enabled;
  }
  // The name applications find in the device map is the one to open.
  port.com_name = serialcomm ? *serialcomm : port_name_text.value_or("");
  std::string link =
      port.com_name.empty() ? "" : sim::SymbolicLinkTarget("\\DosDevices\\" + port.com_name);

  // Printed ahead of the checks, so a port that fails them still shows what it published.
  if (options.show_names) {
    Say("port device: %s\n", device_name.empty() ? "(unnamed)" : device_name.c_str());
    if (port_name && port_name_text)
      Say("  PortName    %s (type %u, %zu bytes, in the device's hardware key)\n",
          port_name_text->c_str(), unsigned(port_name->type), port_name->data.size());
    else
      Say("  PortName    (none)\n");
    Say("  SERIALCOMM  \"%s\" = %s\n", device_name.c_str(),
        serialcomm ? serialcomm->c_str() : "(none)");
    for (const std::string& i : interfaces) Say("  interface   %s\n", i.c_str());
    if (!interface_enabled) Say("  interface   (no enabled COM-port interface)\n");
    if (!port.com_name.empty())
      Say("  link        \\DosDevices\\%s -> %s\n", port.com_name.c_str(),
          link.empty() ? "(none)" : link.c_str());
  }
  if (port.com_name.empty()) return Fail("the port published no COM name");
  Say("COM name: %s\n", port.com_name.c_str());
  if (port_name_text && serialcomm && *port_name_text != *serialcomm)
    return Fail("PortName " + *port_name_text + " and SERIALCOMM " + *serialcomm + " differ");
  if (!interface_enabled) return Fail("the port's COM-port interface is not enabled");
  return true;
}

// The device record outlives the unplug, which is why its PDO can still be queried. The pointer
// then moves to past_devices, so UrbTally goes on counting its URBs.
bool Machine::Unplug(Port& port) {
  if (!port.device) return Fail("unplug: modem " + std::to_string(port.index + 1) + " is not plugged in");
  bus_->Unplug(port.device);
  sim::PnpFlush();
  sim::DeviceNodeInfo node = sim::PnpQueryDevice(port.device->pdo());
  Say("modem %d: unplugged; device node %s\n", port.index + 1,
      node.state == sim::DeviceNodeState::Unknown ? "gone" : sim::DeviceNodeStateName(node.state));
  port.past_devices.push_back(port.device);
  port.device = nullptr;
  return true;
}

// Start looks the names up afresh, so com_name may differ from the earlier plug's.
bool Machine::Replug(Port& port, const PlugOptions& options) {
  if (port.device) return Fail("replug: modem " + std::to_string(port.index + 1) + " is plugged in");
  return Start(port, options);
}

void Machine::Shutdown() {
  if (bus_) {
    for (auto& port : ports_)
      if (port->device) Unplug(*port);
    // The bus's completion pass that woke the last waiter may still be
    // running; a moment of virtual time lets it end before the bus goes.
    Sleep(kMillisecond);
    // The device records die with the bus; keep what the summary counts.
    for (auto& port : ports_) {
      // Save first, then clear: the tally is computed from the records in past_devices, and those
      // pointers would dangle once the bus is reset.
      port->saved_tally = port->UrbTally();
      port->past_devices.clear();
    }
    bus_.reset();
  }
  if (!driver_loaded_) return;
  // Cleared before the unload, so a second Shutdown finds neither bus nor driver and does nothing.
  driver_loaded_ = false;
  // The driver may already have gone when its last device was removed; there is nothing left to
  // unload then.
  if (!sim::PnpFindDriver(kService)) {
    Say("driver %s: unloaded with its last device\n", kService);
    return;
  }
  NTSTATUS status = sim::PnpUnloadDriver(kService);
  Say("driver %s: unloaded: %s\n", kService, sim::StatusName(status));
  if (!NT_SUCCESS(status)) Fail(std::string("unload ") + kService + ": " + sim::StatusName(status));
}

}  // namespace comsim
