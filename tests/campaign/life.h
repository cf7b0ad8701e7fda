// The life of a modem port that the campaigns fail, unplug and replay: load,
// add and start through the Plug and Play manager; a session with a read and
// a write in flight; stop and restart; a session that must work whatever
// failed before; a sleep (S3) and a wake with the port open, whose handle
// must carry data after the wake; a session cut by a surprise removal with
// a read and a write in flight; removal and unload; and a new modem that
// must install and work, and is then removed in order while present.
//
// Each step names its phase (sim::Faults::SetPhase), and the driver's own
// entry points name theirs (DriverEntry "load", AddDevice "add", the Plug and
// Play requests "start", "stop", "restart", "surprise-removal", "removal";
// the life names "sleep" and "wake" around the machine's transitions),
// so that a fault rule can target one phase.
//
// What the life demands, whatever a fault did, is reported as verifier
// findings, so that a run in a child process is judged by them:
// - campaign.bytes: the modem received the writes' bytes in order, nothing
//   else; a write that succeeded arrived whole (only a surprise removal may
//   cut the tail of what was written); what the application read came from
//   the modem, in order, nothing twice or invented;
// - campaign.recovery: the steps of a phase no fault targets work: an open,
//   a write and its echo within 5 s on a started device, and the modem
//   plugged after the removal installs, opens and carries data;
// - campaign.teardown: the removed device is deleted, the driver unloaded.
// Leaks, requests never completed (io.irp-leaked) and requests stuck after a
// cancel, a close or a removal (io.liveness) are the platform's findings.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace campaign {

// The phases a life goes through, in order.
extern const std::vector<std::string> kPhases;
// The phase of the steps no fault targets.
inline constexpr const char* kCheckPhase = "check";

struct LifeOptions {
  // The phase whose hits the faults target ("" for none). Steps of other
  // phases must work as if nothing had failed, as far as the device's
  // state allows (a device whose start failed has no session).
  std::string faulted_phase;
  // USB failures that tell the driver its transfers were cancelled or the
  // device is gone may end its receive loop for good; then data need not
  // flow again in the same open.
  bool reception_may_end = false;
  // Only the session cut by a surprise removal: plug, open, a read and a
  // write in flight, close; then the removal (if nothing unplugged the
  // modem before) and the unload. No stop, restart or second modem.
  bool removal_session_only = false;
  // Runs once the modem is started, before the first session, with a
  // routine that unplugs the modem (from any fiber, once): the place to
  // arm an action on the session's interleaving points.
  std::function<void(std::function<void()> unplug)> after_start;
};

// Runs the life; call on a PASSIVE_LEVEL fiber inside a world.
void Life(const LifeOptions& options);

}  // namespace campaign
