// The simulated PC every comsim command runs: the driver installed and
// loaded through the Plug and Play manager, a USB bus, and the modems
// plugged into it, each a COM port whose names are looked up the way an
// application finds them (the device map). Call everything from a fiber of
// the running world.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver_image.h"
#include "options/modem_spec.h"
#include "usbsim/bus.h"
#include "usbsim/cdc_modem.h"

namespace comsim {

struct PlugOptions {
  bool show_names = true;  // print PortName, SERIALCOMM, the interface and the link
};

// One modem and the COM port it became.
struct Port {
  int index = 0;                   // in the order the modems were given
  ModemSpec spec;
  std::shared_ptr<usbsim::CdcModem> modem;
  usbsim::UsbDevice* device = nullptr;  // nullptr while unplugged
  std::vector<usbsim::UsbDevice*> past_devices;  // earlier plugs, for their URBs
  std::map<usbsim::UrbKind, usbsim::UrbTally> saved_tally;  // kept when the bus went away
  std::string com_name;            // "COM6"
  std::string port_device_name;    // "\Device\KORV_TA4720_0"
  std::string usb_device_name;     // the bus's PDO
  std::string instance_path;

  // Every URB of every plug of this modem, counted by kind.
  std::map<usbsim::UrbKind, usbsim::UrbTally> UrbTally() const;
};

class Machine {
 public:
  Machine() = default;
  ~Machine();

  // Installs and loads the driver, with `registry_file` applied first.
  bool LoadDriver(const std::string& registry_file);
  // Creates the bus (capturing to `pcap_path` when set).
  bool MakeBus(const std::string& pcap_path);
  // Plugs a new modem; false (and failure()) when it does not become a port.
  Port* Plug(const ModemSpec& spec, const PlugOptions& options = {});
  // Pulls the modem out: a surprise removal; the port goes away.
  bool Unplug(Port& port);
  // Plugs the same modem back in; it becomes a port again.
  bool Replug(Port& port, const PlugOptions& options = {});
  // Unplugs everything, removes the bus and unloads the driver.
  void Shutdown();

  const std::vector<std::unique_ptr<Port>>& ports() const { return ports_; }
  bool failed() const { return !failure_.empty(); }
  const std::string& failure() const { return failure_; }
  bool Fail(const std::string& message);

 private:
  bool Start(Port& port, const PlugOptions& options);
  bool FindNames(Port& port, const PlugOptions& options);

  bool driver_loaded_ = false;
  std::unique_ptr<usbsim::Bus> bus_;
  std::vector<std::unique_ptr<Port>> ports_;
  std::string failure_;
};

int64_t Now();
void Sleep(int64_t duration_100ns);

inline constexpr int64_t kMillisecond = 10'000;  // in 100-ns units
inline constexpr int64_t kSecond = 1000 * kMillisecond;

}  // namespace comsim
