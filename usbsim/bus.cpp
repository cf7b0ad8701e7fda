// The simulated USB bus driver. Each plugged model gets a PDO; URBs that
// reach it are checked, traced, handed to the model and completed in
// virtual time.
//
// Concurrency: the bus state is touched only by code that makes no kernel
// call in the middle of an update, so a fiber switch (which happens only
// inside kernel primitives) always finds it consistent. IRPs are completed,
// and timers armed, only at the end of an entry point (a Batch), never while
// a model handler is running.
//
// The one kernel call in the middle of the bus's work is the exchange of a
// transfer's cancel routine that claims it (Claim), which other fibers may
// interleave with. A transfer being claimed is marked, and nothing else
// frees it meanwhile: other claimants leave it alone, and a cancel routine
// that arrives then leaves it to the claimer. So the claimer may still use
// the record when the exchange returns, and the IRP it exchanged on has not
// been completed (and perhaps sent down again) under it.
#include "usbsim/bus.h"



#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>

#include "sim/faults.h"
#include "sim/hardware.h"
#include "sim/iomgr.h"
#include "sim/pnp.h"
#include "sim/pool.h"
#include "sim/world.h"

namespace usbsim {
namespace {

constexpr ULONG kBusTag = sim::MakeTag("USBS");

NTSTATUS NtStatusFor(USBD_STATUS s) {
  if (USBD_SUCCESS(s)) return STATUS_SUCCESS;
  switch (s) {
    case USBD_STATUS_CANCELED: return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE: return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_INSUFFICIENT_RESOURCES:
    case USBD_STATUS_NO_MEMORY: return STATUS_INSUFFICIENT_RESOURCES;
    case USBD_STATUS_TIMEOUT: return STATUS_IO_TIMEOUT;
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_INTERFACE_NOT_FOUND:
    case USBD_STATUS_BUFFER_TOO_SMALL:
    case USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR:
    case USBD_STATUS_BAD_NUMBER_OF_INTERFACES:
    case USBD_STATUS_BAD_NUMBER_OF_ENDPOINTS: return STATUS_INVALID_PARAMETER;
    default: return STATUS_UNSUCCESSFUL;
  }
}

const char* UrbFunctionName(USHORT f) {
  switch (f) {
    case URB_FUNCTION_SELECT_CONFIGURATION: return "SELECT_CONFIGURATION";
    case URB_FUNCTION_SELECT_INTERFACE: return "SELECT_INTERFACE";
    case URB_FUNCTION_ABORT_PIPE: return "ABORT_PIPE";
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: return "BULK_OR_INTERRUPT_TRANSFER";
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: return "GET_DESCRIPTOR_FROM_DEVICE";
    case URB_FUNCTION_CLASS_INTERFACE: return "CLASS_INTERFACE";
    case URB_FUNCTION_CLASS_DEVICE: return "CLASS_DEVICE";
    case URB_FUNCTION_CLASS_ENDPOINT: return "CLASS_ENDPOINT";
    case URB_FUNCTION_VENDOR_DEVICE: return "VENDOR_DEVICE";
    case URB_FUNCTION_VENDOR_INTERFACE: return "VENDOR_INTERFACE";
    case URB_FUNCTION_VENDOR_ENDPOINT: return "VENDOR_ENDPOINT";
    case URB_FUNCTION_SYNC_RESET_PIPE: return "SYNC_RESET_PIPE";
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: return "SYNC_RESET_PIPE_AND_CLEAR_STALL";
    case URB_FUNCTION_SYNC_CLEAR_STALL: return "SYNC_CLEAR_STALL";
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER: return "GET_CURRENT_FRAME_NUMBER";
    default: return "UNKNOWN";
  }
}

int32_t UsbmonStatus(USBD_STATUS s) {
  if (USBD_SUCCESS(s)) return 0;
  if (s == USBD_STATUS_STALL_PID) return -32;    // -EPIPE
  if (s == USBD_STATUS_CANCELED) return -2;      // -ENOENT
  if (s == USBD_STATUS_DEVICE_GONE) return -19;  // -ENODEV
  if (s == USBD_STATUS_DATA_OVERRUN) return -75;  // -EOVERFLOW
  return -71;                                    // -EPROTO
}

PWSTR MultiString(const std::vector<std::string>& strings, bool multi) {
  size_t units = 1;
  for (const std::string& s : strings) units += s.size() + 1;
  auto buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, units * sizeof(WCHAR), kBusTag));
  if (!buffer) return nullptr;
  size_t at = 0;
  for (const std::string& s : strings) {
    for (char c : s) buffer[at++] = WCHAR(uint8_t(c));
    buffer[at++] = 0;
    if (!multi) break;
  }
  buffer[at] = 0;
  return buffer;
}

}  // namespace

struct Transfer;

struct Pipe {
  DeviceState* device = nullptr;
  EndpointInfo ep;
  uint8_t interface = 0;
  PacketClock periodic;  // interrupt pipes: the bandwidth reserved for this endpoint
  // A halt has two sides. The host controller stops serving an endpoint
  // after a stall or a babble, until the pipe is reset; the device's
  // endpoint keeps its Halt feature (it answers every transaction with a
  // STALL) until CLEAR_FEATURE(ENDPOINT_HALT) clears it.
  bool host_halted = false;
  bool device_halted = false;
  bool waiting = false;  // a re-service is scheduled
  std::deque<uint64_t> queue;  // transfer ids, head first
};

struct Transfer {
  uint64_t id = 0;
  PIRP irp = nullptr;
  PURB urb = nullptr;
  Pipe* pipe = nullptr;  // null for control requests
  DeviceState* device = nullptr;
  size_t record = 0;
  int64_t submitted = 0;
  int64_t extra_delay = 0;
  bool scheduled = false;
  bool hung = false;
  bool claiming = false;        // a Claim is exchanging the cancel routine (see the top)
  bool cancel_arrived = false;  // its cancel routine came meanwhile: the claimer ends it
  bool claim_deferred = false;  // another Claim came meanwhile and left the transfer to this one
  bool reserved = false;        // `span` holds slots on a packet clock
  PacketClock::Span span;
  Bytes data;  // IN data picked up from the model
  USBD_STATUS result = USBD_STATUS_SUCCESS;  // IN: how the transfer ends when its packets are done
};

// An abort that found transfers which another fiber was ending (a
// completion claiming one, a cancel routine on its way). It completes once
// they have, as the real stack completes an abort only after every transfer
// it cancels has come back.
struct PendingAbort {
  PIRP irp = nullptr;
  PURB urb = nullptr;
  DeviceState* device = nullptr;
  size_t record = 0;
  std::set<uint64_t> waiting;  // transfer ids
};

// Completions and timer arming deferred to the end of an entry point.
struct Batch {
  explicit Batch(Bus::Impl* bus);
  ~Batch();
  void Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irps.push_back({irp, status, information});
  }
  struct Item {
    PIRP irp;
    NTSTATUS status;
    ULONG_PTR information;
  };
  Bus::Impl* bus;
  std::vector<Item> irps;
  // When the work of this batch happens on the bus (the time the event was
  // due, which is when the bus timer fired).
  int64_t time;
};

struct DeviceState : DeviceHost {
  Bus::Impl* bus = nullptr;
  UsbDevice handle;
  std::shared_ptr<DeviceModel> model;
  Speed speed = Speed::Full;
  uint8_t address = 0;
  PDEVICE_OBJECT pdo = nullptr;
  bool pdo_deleted = false;
  bool delete_pdo = false;
  std::string instance;
  std::vector<std::string> hardware_ids, compatible_ids;
  bool gone = false, started = false, configured = false;
  DEVICE_CAPABILITIES caps{};
  DEVICE_POWER_STATE power = PowerDeviceD0;
  std::vector<Fault> faults;
  // URB records by sequence number: the window holds the most recent ones
  // from `urbs_first` on; a record still pending when it leaves the window
  // waits aside until it completes.
  std::deque<UrbRecord> urbs;
  size_t urbs_first = 0;
  std::map<size_t, UrbRecord> urbs_aside;
  std::map<UrbKind, UrbTally> urb_tally;
  UrbRecord& UrbAt(size_t seq) { return seq >= urbs_first ? urbs[seq - urbs_first] : urbs_aside.at(seq); }
  size_t AddUrb(const UrbRecord& r);
  void UrbDone(size_t seq, uint32_t moved);
  std::vector<std::unique_ptr<Pipe>> all_pipes;
  std::set<Pipe*> live_pipes;
  std::map<uint8_t, uint8_t> alternate;  // interface → selected setting
  ParsedConfiguration config;
  uint8_t config_token = 0;             // its address is the configuration handle
  uint8_t interface_tokens[256] = {};   // addresses are interface handles
  std::set<uint64_t> transfers;         // ids of this device's outstanding transfers
  PIRP wait_wake = nullptr;

  int64_t Now() const override { return sim::World::Current()->Now(); }
  bool Instant() const override;
  void DataReady() override;
  void At(int64_t due, std::function<void()> fn) override;
  void SignalRemoteWake() override;

  Fault* MatchFault(Fault::Target target, uint8_t key);
};

struct PdoExtension {
  DeviceState* device;
};

struct Bus::Impl {
  BusOptions options;
  PDRIVER_OBJECT driver = nullptr;
  KTIMER timer;
  KDPC timer_dpc;
  KDPC now_dpc;
  bool now_dpc_queued = false;
  int64_t armed_due = -1;
  int depth = 0;
  bool closing = false;  // the bus is being destroyed: arm nothing
  std::multimap<int64_t, std::function<void(Batch&)>> events;
  std::map<uint64_t, std::unique_ptr<Transfer>> transfers;
  std::map<PIRP, uint64_t> by_irp;
  uint64_t next_id = 1;
  std::vector<std::unique_ptr<DeviceState>> devices;
  std::vector<PendingAbort> aborts;
  // The bulk packets of every pipe of every device take their slots here.
  PacketClock bulk_clock;
  Capture capture;
  uint8_t next_address = 1;

  int64_t Now() const { return sim::World::Current()->Now(); }
  void Schedule(int64_t due, std::function<void(Batch&)> fn) { events.emplace(due, std::move(fn)); }
  void Arm();
  void RunDue();

  // Pipes and transfers.
  Pipe* FindPipe(DeviceState* d, USBD_PIPE_HANDLE handle);
  void ServicePipe(Pipe* pipe, Batch& batch);
  void StartHead(Pipe* pipe, Transfer* x, Batch& batch);
  void DeliverOut(uint64_t id, Batch& batch);
  PacketClock& ClockOf(Pipe* pipe);
  int64_t ReserveSlots(Pipe* pipe, Transfer* x, int64_t not_before, uint32_t packets);
  bool Claim(Transfer* x);
  void CancelArrived(Transfer* x, Batch& batch);
  void Finish(Transfer* x, USBD_STATUS status, uint32_t moved, Batch& batch);
  void Detach(Transfer* x);
  // Ends what is queued on `pipe`; returns the transfers left to others.
  std::set<uint64_t> AbortPipe(Pipe* pipe, USBD_STATUS status, Batch& batch);
  void ReturnUntaken(Transfer* x);
  void ClosePipes(DeviceState* d, int interface, Batch& batch);  // -1: all
  void CancelTransfer(PIRP irp);

  // URBs.
  NTSTATUS SubmitUrb(DeviceState* d, PIRP irp, PURB urb, Batch& batch);
  NTSTATUS CompleteControl(DeviceState* d, PIRP irp, PURB urb, size_t record, USBD_STATUS status,
                           uint32_t moved, const Fault* fault, Batch& batch);
  size_t Record(DeviceState* d, PURB urb, uint8_t endpoint, uint32_t asked, const SetupPacket* setup);
  uint64_t submitting_irp = 0;  // trace number of the IRP SubmitUrb is serving
  void Close(DeviceState* d, size_t record, USBD_STATUS status, uint32_t moved);
  NTSTATUS SelectConfiguration(DeviceState* d, PURB urb, USBD_STATUS* status, Batch& batch);
  NTSTATUS SelectInterface(DeviceState* d, PURB urb, USBD_STATUS* status, Batch& batch);
  void FillPipes(DeviceState* d, const InterfaceSetting& s, PUSBD_INTERFACE_INFORMATION info);
  void CaptureEnumeration(DeviceState* d);

  // Dispatch.
  NTSTATUS Pnp(DeviceState* d, PIRP irp, Batch& batch);
  NTSTATUS Power(DeviceState* d, PIRP irp, Batch& batch);
  void Gone(DeviceState* d, Batch& batch);
};

// ---------------------------------------------------------------------------
// Scheduling

Batch::Batch(Bus::Impl* b) : bus(b), time(b->Now()) { ++bus->depth; }

Batch::~Batch() {
  // The batch counts as running until its completions are done: completing
  // is a yield point, and the bus must not be torn down under it.
  for (const Item& item : irps) {
    item.irp->IoStatus.Status = item.status;
    item.irp->IoStatus.Information = item.information;
    IoCompleteRequest(item.irp, IO_NO_INCREMENT);
  }
  if (--bus->depth == 0) bus->Arm();
}

void Bus::Impl::Arm() {
  if (closing || events.empty()) return;
  int64_t due = events.begin()->first;
  if (due <= Now()) {
    if (!now_dpc_queued) {
      now_dpc_queued = true;
      KeInsertQueueDpc(&now_dpc, nullptr, nullptr);
    }
    return;
  }
  if (armed_due == due) return;
  armed_due = due;
  // Hardware keeps exact time: the timer fires when the work is due, not on
  // the next clock tick.
  sim::SetTimerExact(&timer, due, &timer_dpc);
}

void Bus::Impl::RunDue() {
  Batch batch(this);
  now_dpc_queued = false;
  armed_due = -1;
  int64_t now = Now();
  while (!events.empty() && events.begin()->first <= now) {
    auto fn = std::move(events.begin()->second);
    batch.time = events.begin()->first;
    events.erase(events.begin());
    fn(batch);
  }
}

static VOID BusDpc(PKDPC, PVOID context, PVOID, PVOID) {
  static_cast<Bus::Impl*>(context)->RunDue();
}

bool DeviceState::Instant() const { return bus->options.instant; }

void DeviceState::DataReady() {
  bus->Schedule(Now(), [this](Batch& batch) {
    // A service pass may yield (claiming a transfer), and a selection may
    // close pipes meanwhile: walk a copy.
    std::vector<Pipe*> pipes(live_pipes.begin(), live_pipes.end());
    for (Pipe* p : pipes)
      if (live_pipes.count(p)) bus->ServicePipe(p, batch);
  });
  if (bus->depth == 0) bus->Arm();
}

void DeviceState::At(int64_t due, std::function<void()> fn) {
  bus->Schedule(due, [fn = std::move(fn)](Batch&) { fn(); });
  if (bus->depth == 0) bus->Arm();
}

// Takes the parked wait-wake back from cancellation, or null when there is
// none or it is being cancelled. Under the cancel spin lock, which
// IoCancelIrp holds while it takes the cancel routine: without it the
// request could be cancelled, completed and freed between reading wait_wake
// and taking its routine (both sides are interleaving points).
static PIRP ClaimWaitWake(DeviceState* d) {
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  PIRP irp = d->wait_wake;
  if (irp && IoSetCancelRoutine(irp, nullptr) == nullptr) irp = nullptr;
  if (irp) d->wait_wake = nullptr;
  IoReleaseCancelSpinLock(irql);
  return irp;
}

void DeviceState::SignalRemoteWake() {
  bus->Schedule(Now(), [this](Batch& batch) {
    PIRP irp = ClaimWaitWake(this);
    if (!irp) return;
    model->SetRemoteWakeArmed(false);
    sim::Trace("usb.wake", "device %u signals remote wake-up", address);
    batch.Complete(irp, STATUS_SUCCESS);
  });
  if (bus->depth == 0) bus->Arm();
}

Fault* DeviceState::MatchFault(Fault::Target target, uint8_t key) {
  for (Fault& f : faults) {
    if (f.target != target || f.shots == 0) continue;
    if (target == Fault::Target::Pipe && f.endpoint != key) continue;
    if (target == Fault::Target::ControlRequest && f.request != key) continue;
    if (target == Fault::Target::Descriptor && f.descriptor_type != key) continue;
    if (f.shots > 0) --f.shots;
    sim::Trace("usb.fault", "device %u fault on %u/%02x", address, unsigned(target), key);
    return &f;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Records and capture

size_t Bus::Impl::Record(DeviceState* d, PURB urb, uint8_t endpoint, uint32_t asked,
                         const SetupPacket* setup) {
  UrbRecord r;
  r.submitted = Now();
  r.function = urb->UrbHeader.Function;
  r.endpoint = endpoint;
  r.asked = asked;
  r.irp = submitting_irp;
  if (setup) r.setup = *setup;
  return d->AddUrb(r);
}

size_t DeviceState::AddUrb(const UrbRecord& r) {
  urb_tally[UrbKind{r.function, r.endpoint, r.setup.bRequest}].count++;
  urbs.push_back(r);
  const size_t keep = bus->options.urb_history > 0 ? bus->options.urb_history : 1;
  while (urbs.size() > keep) {
    if (urbs.front().completed < 0) urbs_aside.emplace(urbs_first, urbs.front());
    urbs.pop_front();
    ++urbs_first;
  }
  return urbs_first + urbs.size() - 1;
}

void DeviceState::UrbDone(size_t seq, uint32_t moved) {
  UrbRecord& r = UrbAt(seq);
  urb_tally[UrbKind{r.function, r.endpoint, r.setup.bRequest}].moved += moved;
  // Done and out of the window: nothing keeps it.
  if (seq < urbs_first) urbs_aside.erase(seq);
}

void Bus::Impl::Close(DeviceState* d, size_t record, USBD_STATUS status, uint32_t moved) {
  UrbRecord& r = d->UrbAt(record);
  r.completed = Now();
  r.usbd_status = status;
  r.status = NtStatusFor(status);
  r.moved = moved;
  sim::Trace("usb.urb", "IRP#%llu dev %u %s ep %02x asked %u moved %u usbd 0x%08x",
                                    static_cast<unsigned long long>(r.irp), d->address,
                                    UrbFunctionName(r.function), r.endpoint, r.asked, moved,
                                    uint32_t(status));
  d->UrbDone(record, moved);
}

void Bus::Impl::CaptureEnumeration(DeviceState* d) {
  if (!capture.is_open()) return;
  Bytes dev = d->model->DeviceDescriptor();
  SetupPacket s{0x80, USB_REQUEST_GET_DESCRIPTOR, USB_DEVICE_DESCRIPTOR_TYPE << 8, 0, uint16_t(dev.size())};
  capture.Control(next_id++, d->address, Now(), s, dev.data(), uint32_t(dev.size()), 0);
  Bytes cfg = d->model->ConfigurationDescriptor(0);
  s.wValue = USB_CONFIGURATION_DESCRIPTOR_TYPE << 8;
  s.wLength = uint16_t(cfg.size());
  capture.Control(next_id++, d->address, Now(), s, cfg.data(), uint32_t(cfg.size()), 0);
}

// ---------------------------------------------------------------------------
// Transfers

Pipe* Bus::Impl::FindPipe(DeviceState* d, USBD_PIPE_HANDLE handle) {
  auto p = static_cast<Pipe*>(handle);
  return d->live_pipes.count(p) ? p : nullptr;
}

// Takes a live transfer from its cancel routine; true when the caller now
// owns it and ends it with Finish, with the outcome it was about to give
// (a cancel routine that arrived during the exchange left the transfer to
// it: the work it was finishing had been done, so its data is not lost).
// False when another fiber ends it, a claimant before this one or the
// cancel routine; the caller must not touch `x` again.
bool Bus::Impl::Claim(Transfer* x) {
  if (x->claiming) {
    x->claim_deferred = true;
    return false;
  }
  x->claiming = true;
  bool won = IoSetCancelRoutine(x->irp, nullptr) != nullptr;  // yield points on both sides
  // An exchange that found no routine may have come before the submission
  // set it (an unplug in the middle of a submission). A claimant that came
  // after the exchange left the transfer to this one; when that was the
  // submission, the routine is set by now and the exchange is tried again,
  // else nobody would end the transfer. A cancel routine that took it
  // meanwhile is seen as before.
  while (!won && !x->cancel_arrived && x->claim_deferred) {
    x->claim_deferred = false;
    won = IoSetCancelRoutine(x->irp, nullptr) != nullptr;
  }
  x->claiming = false;
  x->claim_deferred = false;
  return won || x->cancel_arrived;
}

// The transfer's cancel routine is ours (the cancel routine ran, or a
// submission took it back from a request already cancelled): end it as
// cancelled, or leave it to a claimer in the middle of its exchange.
void Bus::Impl::CancelArrived(Transfer* x, Batch& batch) {
  if (x->claiming) {
    x->cancel_arrived = true;
    return;
  }
  ReturnUntaken(x);
  Finish(x, USBD_STATUS_CANCELED, 0, batch);
}

// Interrupt pipes have a periodic clock of their own, bulk pipes share the bus's.
PacketClock& Bus::Impl::ClockOf(Pipe* pipe) {
  return pipe->ep.type == USB_ENDPOINT_TYPE_INTERRUPT ? pipe->periodic : bulk_clock;
}

// Reserves the transfer's packets on its pipe's clock.
int64_t Bus::Impl::ReserveSlots(Pipe* pipe, Transfer* x, int64_t not_before, uint32_t packets) {
  x->reserved = true;
  return ClockOf(pipe).Reserve(not_before, packets, TimingFor(pipe->device->speed), &x->span);
}

void Bus::Impl::Detach(Transfer* x) {
  if (x->pipe) {
    auto& q = x->pipe->queue;
    for (auto it = q.begin(); it != q.end(); ++it)
      if (*it == x->id) {
        q.erase(it);
        break;
      }
  }
  by_irp.erase(x->irp);
  x->device->transfers.erase(x->id);
}

// Completes a claimed (or never-cancellable) transfer and frees its record.
void Bus::Impl::Finish(Transfer* x, USBD_STATUS status, uint32_t moved, Batch& batch) {
  Detach(x);
  DeviceState* d = x->device;
  if (x->reserved && x->pipe) {
    // Ended before its packets ran: the slots go back to whoever comes next.
    ClockOf(x->pipe).Release(x->span, Now());
  }
  PURB urb = x->urb;
  urb->UrbHeader.Status = status;
  if (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
    urb->UrbBulkOrInterruptTransfer.TransferBufferLength = moved;
    if (x->pipe && capture.is_open()) {
      bool in = x->pipe->ep.address & 0x80;
      auto type = x->pipe->ep.type == USB_ENDPOINT_TYPE_INTERRUPT ? TransferType::Interrupt : TransferType::Bulk;
      capture.Record(x->id, 'C', type, x->pipe->ep.address, d->address, Now(), UsbmonStatus(status),
                     moved, in ? static_cast<uint8_t*>(urb->UrbBulkOrInterruptTransfer.TransferBuffer) : nullptr,
                     in ? moved : 0, nullptr, x->pipe->ep.interval);
    }
  } else if (urb->UrbHeader.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
    urb->UrbControlDescriptorRequest.TransferBufferLength = moved;
  } else if (urb->UrbHeader.Function >= URB_FUNCTION_VENDOR_DEVICE &&
             urb->UrbHeader.Function <= URB_FUNCTION_CLASS_ENDPOINT) {
    urb->UrbControlVendorClassRequest.TransferBufferLength = moved;
  }
  Close(d, x->record, status, moved);
  Pipe* pipe = x->pipe;
  uint64_t id = x->id;
  batch.Complete(x->irp, NtStatusFor(status));
  transfers.erase(id);
  for (auto it = aborts.begin(); it != aborts.end();) {
    it->waiting.erase(id);
    if (!it->waiting.empty()) {
      ++it;
      continue;
    }
    it->urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
    Close(it->device, it->record, USBD_STATUS_SUCCESS, 0);
    batch.Complete(it->irp, STATUS_SUCCESS);
    it = aborts.erase(it);
  }
  if (pipe && d->live_pipes.count(pipe)) ServicePipe(pipe, batch);
}

void Bus::Impl::ServicePipe(Pipe* pipe, Batch& batch) {
  DeviceState* d = pipe->device;
  if (d->gone || pipe->queue.empty()) return;
  Transfer* x = transfers.at(pipe->queue.front()).get();
  if (x->scheduled || x->hung || x->claiming) return;
  StartHead(pipe, x, batch);
}

void Bus::Impl::StartHead(Pipe* pipe, Transfer* x, Batch& batch) {
  DeviceState* d = pipe->device;
  int64_t now = batch.time;
  bool instant = options.instant;
  auto& t = x->urb->UrbBulkOrInterruptTransfer;
  if (pipe->host_halted) {
    if (Claim(x)) Finish(x, USBD_STATUS_ENDPOINT_HALTED, 0, batch);
    return;
  }
  if (pipe->device_halted) {
    // The endpoint still has its Halt feature: the first transaction draws
    // a STALL, and the host controller stops the endpoint again.
    pipe->host_halted = true;
    if (Claim(x)) Finish(x, USBD_STATUS_STALL_PID, 0, batch);
    return;
  }
  if (Fault* f = d->MatchFault(Fault::Target::Pipe, pipe->ep.address)) {
    switch (f->action) {
      case Fault::Action::Stall:
        pipe->host_halted = pipe->device_halted = true;
        if (Claim(x)) Finish(x, USBD_STATUS_STALL_PID, 0, batch);
        return;
      case Fault::Action::NeverComplete:
        x->hung = true;
        return;
      case Fault::Action::Fail:
        if (Claim(x)) Finish(x, f->status, 0, batch);
        return;
      case Fault::Action::Delay:
        x->extra_delay = f->delay_100ns;
        break;
    }
  }
  uint64_t id = x->id;
  if (pipe->ep.address & 0x80) {
    if (pipe->ep.type == USB_ENDPOINT_TYPE_INTERRUPT && !instant) {
      int64_t poll = NextPoll(std::max(now, x->submitted), d->speed, pipe->ep.interval);
      if (poll > now) {
        if (!pipe->waiting) {
          pipe->waiting = true;
          Schedule(poll, [this, pipe](Batch& b) {
            pipe->waiting = false;
            if (pipe->device->live_pipes.count(pipe)) ServicePipe(pipe, b);
          });
        }
        return;
      }
    }
    // The device sends whole packets: it knows nothing of the host's buffer,
    // so it may send more than the buffer has room for.
    uint16_t max_packet = pipe->ep.max_packet ? pipe->ep.max_packet : 8;
    size_t room = t.TransferBufferLength;
    size_t packets_room = size_t(PacketCount(room, max_packet)) * max_packet;
    InResult r = d->model->In(pipe->ep.address, packets_room);
    switch (r.reply) {
      case Reply::Ack: {
        x->data = std::move(r.data);
        uint32_t packets = PacketCount(x->data.size(), max_packet);
        x->result = USBD_STATUS_SUCCESS;
        if (x->data.size() > room) {
          // Babble: the packet that does not fit is an error, and the host
          // controller halts the endpoint. The whole packets before it
          // reached the buffer; the rest is lost.
          x->result = USBD_STATUS_DATA_OVERRUN;
          x->data.resize(room / max_packet * max_packet);
        }
        int64_t done = instant ? now : ReserveSlots(pipe, x, std::max(now, x->submitted), packets);
        done += x->extra_delay;
        x->scheduled = true;
        Schedule(done, [this, id](Batch& b) {
          auto it = transfers.find(id);
          if (it == transfers.end()) return;
          Transfer* y = it->second.get();
          if (!Claim(y)) return;
          auto& tt = y->urb->UrbBulkOrInterruptTransfer;
          uint32_t n = uint32_t(y->data.size());
          if (n) std::memcpy(tt.TransferBuffer, y->data.data(), n);
          USBD_STATUS s = y->result;
          if (s == USBD_STATUS_DATA_OVERRUN) {
            y->pipe->host_halted = true;
          } else if (n < tt.TransferBufferLength && !(tt.TransferFlags & USBD_SHORT_TRANSFER_OK)) {
            s = USBD_STATUS_ERROR_SHORT_TRANSFER;
          }
          Finish(y, s, n, b);
        });
        return;
      }
      case Reply::Nak:
        if (r.retry_at >= 0 && !pipe->waiting) {
          pipe->waiting = true;
          Schedule(std::max(r.retry_at, now), [this, pipe](Batch& b) {
            pipe->waiting = false;
            if (pipe->device->live_pipes.count(pipe)) ServicePipe(pipe, b);
          });
        }
        return;
      case Reply::Stall:
        pipe->host_halted = pipe->device_halted = true;
        if (Claim(x)) Finish(x, USBD_STATUS_STALL_PID, 0, batch);
        return;
      case Reply::NoResponse:
        x->hung = true;
        return;
    }
  } else {
    uint32_t packets = PacketCount(t.TransferBufferLength, pipe->ep.max_packet);
    int64_t done = instant ? now : ReserveSlots(pipe, x, std::max(now, x->submitted), packets);
    done += x->extra_delay;
    x->scheduled = true;
    Schedule(done, [this, id](Batch& b) { DeliverOut(id, b); });
  }
}

void Bus::Impl::DeliverOut(uint64_t id, Batch& batch) {
  auto it = transfers.find(id);
  if (it == transfers.end()) return;
  Transfer* x = it->second.get();
  if (x->claiming) return;  // being aborted: its data never reaches the device
  Pipe* pipe = x->pipe;
  auto& t = x->urb->UrbBulkOrInterruptTransfer;
  Reply r = pipe->device->model->Out(pipe->ep.address, static_cast<uint8_t*>(t.TransferBuffer),
                                     t.TransferBufferLength);
  switch (r) {
    case Reply::Ack:
      if (Claim(x)) Finish(x, USBD_STATUS_SUCCESS, t.TransferBufferLength, batch);
      return;
    case Reply::Nak:  // try again next frame
      Schedule(Now() + TimingFor(pipe->device->speed).frame_100ns, [this, id](Batch& b) { DeliverOut(id, b); });
      return;
    case Reply::Stall:
      pipe->host_halted = pipe->device_halted = true;
      if (Claim(x)) Finish(x, USBD_STATUS_STALL_PID, 0, batch);
      return;
    case Reply::NoResponse:
      x->hung = true;
      return;
  }
}

// An IN transfer the host gives up before its last packet was due never
// carried that data: it goes back to the device, which sends it with the
// next transfer, as a device whose packets were not taken still holds them.
void Bus::Impl::ReturnUntaken(Transfer* x) {
  if (!x->pipe || !(x->pipe->ep.address & 0x80) || x->data.empty()) return;
  if (x->device->gone) return;
  x->device->model->Unread(x->pipe->ep.address, std::move(x->data));
  x->data.clear();
}

std::set<uint64_t> Bus::Impl::AbortPipe(Pipe* pipe, USBD_STATUS status, Batch& batch) {
  std::deque<uint64_t> ids = pipe->queue;
  for (uint64_t id : ids) {
    auto it = transfers.find(id);
    if (it == transfers.end()) continue;
    Transfer* x = it->second.get();
    if (Claim(x)) {
      ReturnUntaken(x);
      Finish(x, status, 0, batch);
    }
  }
  // What is left is being ended by another fiber right now.
  std::set<uint64_t> left;
  for (uint64_t id : ids)
    if (transfers.count(id)) left.insert(id);
  return left;
}

void Bus::Impl::ClosePipes(DeviceState* d, int interface, Batch& batch) {
  std::vector<Pipe*> closing;
  for (Pipe* p : d->live_pipes)
    if (interface < 0 || p->interface == interface) closing.push_back(p);
  for (Pipe* p : closing) {
    AbortPipe(p, USBD_STATUS_CANCELED, batch);
    d->live_pipes.erase(p);
  }
}

void Bus::Impl::CancelTransfer(PIRP irp) {
  Batch batch(this);
  auto it = by_irp.find(irp);
  if (it == by_irp.end()) return;
  CancelArrived(transfers.at(it->second).get(), batch);
}

static VOID CancelRoutine(PDEVICE_OBJECT pdo, PIRP irp) {
  auto d = static_cast<PdoExtension*>(pdo->DeviceExtension)->device;
  // A parked wait-wake leaves wait_wake while the cancel spin lock is still
  // held: whoever takes the lock next (ClaimWaitWake) must not find a
  // request that this routine is about to complete.
  bool wake = d->wait_wake == irp;
  if (wake) d->wait_wake = nullptr;
  IoReleaseCancelSpinLock(irp->CancelIrql);
  if (!wake) {
    d->bus->CancelTransfer(irp);
    return;
  }
  Batch batch(d->bus);
  d->model->SetRemoteWakeArmed(false);
  batch.Complete(irp, STATUS_CANCELLED);
}

// Makes `irp` pending with a cancel routine. Once the routine is set,
// another fiber may take the request and complete it before the exchange
// returns (an unplug, an abort: the exchange is an interleaving point on
// both sides), and its sender may free it; `still_ours` says whether that
// has not happened, and only then is the request looked at again.
enum class Armed {
  Kept,       // pending with the routine set; the submission goes on with it
  Cancelled,  // it had been cancelled already: the caller ends it as cancelled
  Taken,      // another fiber has ended it: touch neither it nor its transfer
};

template <typename StillOurs>
static Armed MakeCancellable(PIRP irp, StillOurs still_ours) {
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, CancelRoutine);
  if (!still_ours()) return Armed::Taken;
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) return Armed::Cancelled;
  return Armed::Kept;
}

// ---------------------------------------------------------------------------
// URBs

NTSTATUS Bus::Impl::CompleteControl(DeviceState* d, PIRP irp, PURB urb, size_t record,
                                    USBD_STATUS status, uint32_t moved, const Fault* fault,
                                    Batch& batch) {
  bool hang = fault && fault->action == Fault::Action::NeverComplete;
  int64_t delay = fault && fault->action == Fault::Action::Delay ? fault->delay_100ns : 0;
  if (!hang && options.instant && delay == 0) {
    urb->UrbHeader.Status = status;
    Close(d, record, status, moved);
    return NtStatusFor(status);
  }
  auto x = std::make_unique<Transfer>();
  x->id = next_id++;
  x->irp = irp;
  x->urb = urb;
  x->device = d;
  x->record = record;
  x->submitted = Now();
  x->hung = hang;
  uint64_t id = x->id;
  by_irp[irp] = id;
  d->transfers.insert(id);
  transfers[id] = std::move(x);
  Armed armed = MakeCancellable(irp, [&] { return transfers.count(id) != 0; });
  if (armed == Armed::Taken) return STATUS_PENDING;
  if (armed == Armed::Cancelled) {
    CancelArrived(transfers.at(id).get(), batch);
    return STATUS_PENDING;
  }
  if (!hang) {
    int64_t due = Now() + delay + (options.instant ? 0 : TimingFor(d->speed).frame_100ns);
    Schedule(due, [this, id, status, moved](Batch& b) {
      auto it = transfers.find(id);
      if (it == transfers.end()) return;
      Transfer* y = it->second.get();
      if (Claim(y)) Finish(y, status, moved, b);
    });
  }
  return STATUS_PENDING;
}

void Bus::Impl::FillPipes(DeviceState* d, const InterfaceSetting& s, PUSBD_INTERFACE_INFORMATION info) {
  info->Class = s.cls;
  info->SubClass = s.subclass;
  info->Protocol = s.protocol;
  info->InterfaceHandle = &d->interface_tokens[s.number];
  info->NumberOfPipes = ULONG(s.endpoints.size());
  PUSBD_PIPE_INFORMATION pipes = &info->Pipes[0];
  for (size_t i = 0; i < s.endpoints.size(); ++i) {
    const EndpointInfo& e = s.endpoints[i];
    auto pipe = std::make_unique<Pipe>();
    pipe->device = d;
    pipe->ep = e;
    pipe->interface = s.number;
    pipes[i].MaximumPacketSize = e.max_packet;
    pipes[i].EndpointAddress = e.address;
    pipes[i].Interval = e.interval;
    pipes[i].PipeType = USBD_PIPE_TYPE(e.type);
    pipes[i].PipeHandle = pipe.get();
    if (pipes[i].MaximumTransferSize == 0) pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    d->live_pipes.insert(pipe.get());
    d->all_pipes.push_back(std::move(pipe));
  }
}

NTSTATUS Bus::Impl::SelectConfiguration(DeviceState* d, PURB urb, USBD_STATUS* status, Batch& batch) {
  auto& sc = urb->UrbSelectConfiguration;
  ClosePipes(d, -1, batch);
  d->configured = false;
  if (!sc.ConfigurationDescriptor) {
    *status = USBD_STATUS_SUCCESS;
    return STATUS_SUCCESS;
  }
  // Read the caller's copy only as far as its pool block reaches.
  auto cfg = reinterpret_cast<const uint8_t*>(sc.ConfigurationDescriptor);
  size_t length = sc.ConfigurationDescriptor->wTotalLength;
  if (const sim::PoolBlock* block = sim::CurrentPool().FindBlock(cfg)) {
    size_t left = block->size_bytes - size_t(cfg - static_cast<const uint8_t*>(block->address));
    length = std::min(length, left);
  }
  Bytes bytes(cfg, cfg + length);
  ParsedConfiguration parsed = Parse(bytes);
  if (!parsed.ok) {
    sim::Trace("usb.select", "configuration refused: " + parsed.error);
    *status = USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR;
    return NtStatusFor(*status);
  }
  // Walk the interface blocks within the URB.
  auto base = reinterpret_cast<uint8_t*>(urb);
  size_t end = urb->UrbHeader.Length;
  size_t at = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
  std::vector<std::pair<PUSBD_INTERFACE_INFORMATION, const InterfaceSetting*>> blocks;
  for (int i = 0; i < parsed.num_interfaces; ++i) {
    if (at + offsetof(USBD_INTERFACE_INFORMATION, Pipes) > end) {
      *status = USBD_STATUS_BUFFER_TOO_SMALL;
      return NtStatusFor(*status);
    }
    auto info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(base + at);
    const InterfaceSetting* s = parsed.Find(info->InterfaceNumber, info->AlternateSetting);
    if (!s) {
      *status = USBD_STATUS_INTERFACE_NOT_FOUND;
      return NtStatusFor(*status);
    }
    if (info->Length < GET_USBD_INTERFACE_SIZE(s->endpoints.size()) || at + info->Length > end) {
      *status = USBD_STATUS_BUFFER_TOO_SMALL;
      return NtStatusFor(*status);
    }
    blocks.push_back({info, s});
    at += info->Length;
  }
  d->config = parsed;
  d->alternate.clear();
  for (auto& [info, s] : blocks) {
    FillPipes(d, *s, info);
    d->alternate[s->number] = s->alternate;
  }
  sc.ConfigurationHandle = &d->config_token;
  d->configured = true;
  d->model->Configured(parsed.value);
  if (capture.is_open()) {
    SetupPacket s{0x00, USB_REQUEST_SET_CONFIGURATION, parsed.value, 0, 0};
    capture.Control(next_id++, d->address, Now(), s, nullptr, 0, 0);
  }
  *status = USBD_STATUS_SUCCESS;
  return STATUS_SUCCESS;
}

NTSTATUS Bus::Impl::SelectInterface(DeviceState* d, PURB urb, USBD_STATUS* status, Batch& batch) {
  auto& si = urb->UrbSelectInterface;
  if (!d->configured || si.ConfigurationHandle != &d->config_token) {
    *status = USBD_STATUS_INVALID_PARAMETER;
    return NtStatusFor(*status);
  }
  const InterfaceSetting* s = d->config.Find(si.Interface.InterfaceNumber, si.Interface.AlternateSetting);
  if (!s) {
    *status = USBD_STATUS_INTERFACE_NOT_FOUND;
    return NtStatusFor(*status);
  }
  size_t room = urb->UrbHeader.Length - offsetof(struct _URB_SELECT_INTERFACE, Interface);
  if (si.Interface.Length < GET_USBD_INTERFACE_SIZE(s->endpoints.size()) || si.Interface.Length > room) {
    *status = USBD_STATUS_BUFFER_TOO_SMALL;
    return NtStatusFor(*status);
  }
  ClosePipes(d, s->number, batch);
  FillPipes(d, *s, &si.Interface);
  d->alternate[s->number] = s->alternate;
  d->model->InterfaceSelected(s->number, s->alternate);
  if (capture.is_open()) {
    SetupPacket sp{0x01, USB_REQUEST_SET_INTERFACE, s->alternate, s->number, 0};
    capture.Control(next_id++, d->address, Now(), sp, nullptr, 0, 0);
  }
  *status = USBD_STATUS_SUCCESS;
  return STATUS_SUCCESS;
}

const std::vector<UrbFailure>& UrbFailures() {
  static const std::vector<UrbFailure> failures = {
      {"usb.urb.stall", Fault::Action::Stall, USBD_STATUS_STALL_PID},
      {"usb.urb.device-gone", Fault::Action::Fail, USBD_STATUS_DEVICE_GONE},
      {"usb.urb.cancelled", Fault::Action::Fail, USBD_STATUS_CANCELED},
      {"usb.urb.babble", Fault::Action::Fail, USBD_STATUS_BABBLE_DETECTED},
      {"usb.urb.timeout", Fault::Action::Fail, USBD_STATUS_TIMEOUT},
  };
  return failures;
}

// Arms the one-shot fault of the first URB failure site that fires for
// this URB; every site counts the hit.
static void InjectUrbFailure(DeviceState* d, PURB urb, Pipe* pipe) {
  Fault fault;
  fault.shots = 1;
  std::string key;
  switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
      if (!pipe) return;
      fault.target = Fault::Target::Pipe;
      fault.endpoint = pipe->ep.address;
      key = sim::Format("ep %02x", pipe->ep.address);
      break;
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
      fault.target = Fault::Target::ControlRequest;
      fault.request = urb->UrbControlVendorClassRequest.Request;
      key = sim::Format("request %02x", fault.request);
      break;
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
      fault.target = Fault::Target::Descriptor;
      fault.descriptor_type = urb->UrbControlDescriptorRequest.DescriptorType;
      key = sim::Format("descriptor %02x", fault.descriptor_type);
      break;
    case URB_FUNCTION_SELECT_CONFIGURATION:
      fault.target = Fault::Target::SelectConfiguration;
      break;
    case URB_FUNCTION_SELECT_INTERFACE:
      fault.target = Fault::Target::SelectInterface;
      break;
    default:
      return;  // abort and reset act on the host side only
  }
  key = std::string(UrbFunctionName(urb->UrbHeader.Function)) + (key.empty() ? "" : " " + key);
  bool armed = false;
  for (const UrbFailure& f : UrbFailures()) {
    if (!sim::ShouldFail(f.site, key, nullptr) || armed) continue;
    fault.action = f.action;
    fault.status = f.status;
    d->faults.insert(d->faults.begin(), fault);
    armed = true;
  }
}

NTSTATUS Bus::Impl::SubmitUrb(DeviceState* d, PIRP irp, PURB urb, Batch& batch) {
  USHORT function = urb->UrbHeader.Function;
  submitting_irp = sim::IrpNumber(irp);
  if (d->gone) {
    size_t r = Record(d, urb, 0, 0, nullptr);
    urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
    Close(d, r, USBD_STATUS_DEVICE_GONE, 0);
    return STATUS_DEVICE_NOT_CONNECTED;
  }
  if (!d->started) {
    // The hub's PDO serves a device only between IRP_MN_START_DEVICE and
    // the stop or removal: before, the request goes no further than the
    // PDO, and the URB keeps the status its sender left in it.
    size_t seq = Record(d, urb, 0, 0, nullptr);
    UrbRecord& r = d->UrbAt(seq);
    r.completed = Now();
    r.usbd_status = urb->UrbHeader.Status;
    r.status = STATUS_DEVICE_NOT_READY;
    sim::Trace("usb.urb", "dev %u %s refused: the device is not started", d->address,
               UrbFunctionName(function));
    d->UrbDone(seq, 0);
    return STATUS_DEVICE_NOT_READY;
  }
  InjectUrbFailure(d, urb,
                   function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER
                       ? FindPipe(d, urb->UrbBulkOrInterruptTransfer.PipeHandle)
                       : nullptr);
  switch (function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
      auto& dr = urb->UrbControlDescriptorRequest;
      SetupPacket setup{0x80, USB_REQUEST_GET_DESCRIPTOR,
                        uint16_t(dr.DescriptorType << 8 | dr.Index), dr.LanguageId,
                        uint16_t(std::min<ULONG>(dr.TransferBufferLength, 0xFFFF))};
      size_t r = Record(d, urb, 0, dr.TransferBufferLength, &setup);
      const Fault* f = d->MatchFault(Fault::Target::Descriptor, dr.DescriptorType);
      USBD_STATUS status = USBD_STATUS_SUCCESS;
      Bytes data;
      if (f && f->action == Fault::Action::Stall) status = USBD_STATUS_STALL_PID;
      else if (f && f->action == Fault::Action::Fail) status = f->status;
      else if (dr.DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE) data = d->model->DeviceDescriptor();
      else if (dr.DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE) data = d->model->ConfigurationDescriptor(dr.Index);
      if (USBD_SUCCESS(status) && data.empty()) status = USBD_STATUS_STALL_PID;
      if (USBD_SUCCESS(status) && !dr.TransferBuffer && dr.TransferBufferLength) status = USBD_STATUS_INVALID_PARAMETER;
      uint32_t moved = 0;
      if (USBD_SUCCESS(status)) {
        moved = uint32_t(std::min<size_t>(data.size(), dr.TransferBufferLength));
        if (moved) std::memcpy(dr.TransferBuffer, data.data(), moved);
      }
      if (!USBD_SUCCESS(status)) dr.TransferBufferLength = 0;
      else dr.TransferBufferLength = moved;
      if (capture.is_open())
        capture.Control(next_id++, d->address, Now(), setup, data.data(), moved, UsbmonStatus(status));
      return CompleteControl(d, irp, urb, r, status, moved, f, batch);
    }
    case URB_FUNCTION_SELECT_CONFIGURATION:
    case URB_FUNCTION_SELECT_INTERFACE: {
      bool config = function == URB_FUNCTION_SELECT_CONFIGURATION;
      size_t r = Record(d, urb, 0, 0, nullptr);
      const Fault* f = d->MatchFault(config ? Fault::Target::SelectConfiguration : Fault::Target::SelectInterface, 0);
      USBD_STATUS status;
      if (f && (f->action == Fault::Action::Stall || f->action == Fault::Action::Fail)) {
        status = f->action == Fault::Action::Stall ? USBD_STATUS_STALL_PID : f->status;
      } else if (config) {
        SelectConfiguration(d, urb, &status, batch);
      } else {
        SelectInterface(d, urb, &status, batch);
      }
      return CompleteControl(d, irp, urb, r, status, 0, f, batch);
    }
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
      auto& t = urb->UrbBulkOrInterruptTransfer;
      Pipe* pipe = FindPipe(d, t.PipeHandle);
      size_t r = Record(d, urb, pipe ? pipe->ep.address : 0, t.TransferBufferLength, nullptr);
      USBD_STATUS bad = USBD_STATUS_SUCCESS;
      if (!pipe) bad = USBD_STATUS_INVALID_PIPE_HANDLE;
      else if (!t.TransferBuffer && t.TransferBufferLength) bad = USBD_STATUS_INVALID_PARAMETER;
      if (bad != USBD_STATUS_SUCCESS) {
        urb->UrbHeader.Status = bad;
        t.TransferBufferLength = 0;
        Close(d, r, bad, 0);
        return NtStatusFor(bad);
      }
      auto x = std::make_unique<Transfer>();
      x->id = next_id++;
      x->irp = irp;
      x->urb = urb;
      x->pipe = pipe;
      x->device = d;
      x->record = r;
      x->submitted = Now();
      uint64_t id = x->id;
      by_irp[irp] = id;
      d->transfers.insert(id);
      transfers[id] = std::move(x);
      if (capture.is_open()) {
        bool in = pipe->ep.address & 0x80;
        auto type = pipe->ep.type == USB_ENDPOINT_TYPE_INTERRUPT ? TransferType::Interrupt : TransferType::Bulk;
        capture.Record(id, 'S', type, pipe->ep.address, d->address, Now(), -115, t.TransferBufferLength,
                       in ? nullptr : static_cast<uint8_t*>(t.TransferBuffer), in ? 0 : t.TransferBufferLength,
                       nullptr, pipe->ep.interval);
      }
      // The transfer joins its pipe only once it is cancellable: the
      // cancel-routine exchange is a yield point, and a service pass on the
      // bus's DPC that found it queued could not claim it and would leave it
      // pending for good.
      Armed armed = MakeCancellable(irp, [&] { return transfers.count(id) != 0; });
      if (armed == Armed::Taken) return STATUS_PENDING;
      if (armed == Armed::Cancelled) {
        CancelArrived(transfers.at(id).get(), batch);
        return STATUS_PENDING;
      }
      if (transfers.count(id) == 0) return STATUS_PENDING;  // cancelled meanwhile
      if (d->gone) {
        // Unplugged while the cancel routine was being set: the unplug could
        // not claim it then.
        Transfer* x = transfers.at(id).get();
        if (Claim(x)) Finish(x, USBD_STATUS_DEVICE_GONE, 0, batch);
        return STATUS_PENDING;
      }
      pipe->queue.push_back(id);
      ServicePipe(pipe, batch);
      return STATUS_PENDING;
    }
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
    case URB_FUNCTION_SYNC_CLEAR_STALL: {
      Pipe* pipe = FindPipe(d, urb->UrbPipeRequest.PipeHandle);
      size_t r = Record(d, urb, pipe ? pipe->ep.address : 0, 0, nullptr);
      USBD_STATUS status = USBD_STATUS_SUCCESS;
      if (!pipe) {
        status = USBD_STATUS_INVALID_PIPE_HANDLE;
      } else if (function == URB_FUNCTION_ABORT_PIPE) {
        std::set<uint64_t> left = AbortPipe(pipe, USBD_STATUS_CANCELED, batch);
        if (!left.empty()) {
          IoMarkIrpPending(irp);
          aborts.push_back(PendingAbort{irp, urb, d, r, std::move(left)});
          return STATUS_PENDING;
        }
      } else {
        // The three resets as Windows defines them:
        //   SYNC_RESET_PIPE_AND_CLEAR_STALL (the old RESET_PIPE) resets the
        //     host side (halt and data toggle) and sends
        //     CLEAR_FEATURE(ENDPOINT_HALT), which clears the device's halt;
        //   SYNC_RESET_PIPE resets the host side only and sends nothing, so
        //     an endpoint the device halted stalls the next transfer again;
        //   SYNC_CLEAR_STALL sends only the CLEAR_FEATURE and leaves the host
        //     side as it is.
        bool host = function != URB_FUNCTION_SYNC_CLEAR_STALL;
        bool device = function != URB_FUNCTION_SYNC_RESET_PIPE;
        if (host) pipe->host_halted = false;
        if (device) {
          pipe->device_halted = false;
          if (capture.is_open()) {
            SetupPacket s{0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL,
                          pipe->ep.address, 0};
            capture.Control(next_id++, d->address, Now(), s, nullptr, 0, 0);
          }
        }
      }
      urb->UrbHeader.Status = status;
      Close(d, r, status, 0);
      return NtStatusFor(status);
    }
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CLASS_INTERFACE:
    case URB_FUNCTION_CLASS_ENDPOINT:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT: {
      auto& c = urb->UrbControlVendorClassRequest;
      bool in = c.TransferFlags & USBD_TRANSFER_DIRECTION_IN;
      bool vendor = function >= URB_FUNCTION_VENDOR_DEVICE && function <= URB_FUNCTION_VENDOR_ENDPOINT;
      uint8_t recipient = uint8_t((function - (vendor ? URB_FUNCTION_VENDOR_DEVICE : URB_FUNCTION_CLASS_DEVICE)));
      SetupPacket setup;
      setup.bmRequestType = uint8_t((in ? 0x80 : 0) | (vendor ? 0x40 : 0x20) | recipient | c.RequestTypeReservedBits);
      setup.bRequest = c.Request;
      setup.wValue = c.Value;
      setup.wIndex = c.Index;
      setup.wLength = uint16_t(std::min<ULONG>(c.TransferBufferLength, 0xFFFF));
      size_t r = Record(d, urb, 0, c.TransferBufferLength, &setup);
      const Fault* f = d->MatchFault(Fault::Target::ControlRequest, c.Request);
      USBD_STATUS status = USBD_STATUS_SUCCESS;
      uint32_t moved = 0;
      Bytes out;
      if (!c.TransferBuffer && c.TransferBufferLength) status = USBD_STATUS_INVALID_PARAMETER;
      else if (f && f->action == Fault::Action::Stall) status = USBD_STATUS_STALL_PID;
      else if (f && f->action == Fault::Action::Fail) status = f->status;
      if (USBD_SUCCESS(status)) {
        if (!in && c.TransferBufferLength) {
          auto p = static_cast<uint8_t*>(c.TransferBuffer);
          out.assign(p, p + c.TransferBufferLength);
        }
        ControlResult result = d->model->Control(setup, out);
        if (result.reply == Reply::Stall) {
          status = USBD_STATUS_STALL_PID;
        } else if (result.reply != Reply::Ack) {
          static Fault hang{Fault::Target::ControlRequest, Fault::Action::NeverComplete};
          f = &hang;
        } else if (in) {
          moved = uint32_t(std::min<size_t>(result.data.size(), c.TransferBufferLength));
          if (moved) std::memcpy(c.TransferBuffer, result.data.data(), moved);
        } else {
          moved = c.TransferBufferLength;
        }
      }
      c.TransferBufferLength = moved;
      if (capture.is_open()) {
        const uint8_t* data = in ? static_cast<uint8_t*>(c.TransferBuffer) : out.data();
        capture.Control(next_id++, d->address, Now(), setup, data, in ? moved : uint32_t(out.size()),
                        UsbmonStatus(status));
      }
      return CompleteControl(d, irp, urb, r, status, moved, f, batch);
    }
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER: {
      size_t r = Record(d, urb, 0, 0, nullptr);
      urb->UrbGetCurrentFrameNumber.FrameNumber = ULONG(Now() / 10000);
      urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
      Close(d, r, USBD_STATUS_SUCCESS, 0);
      return STATUS_SUCCESS;
    }
    default: {
      size_t r = Record(d, urb, 0, 0, nullptr);
      urb->UrbHeader.Status = USBD_STATUS_INVALID_URB_FUNCTION;
      Close(d, r, USBD_STATUS_INVALID_URB_FUNCTION, 0);
      return STATUS_INVALID_PARAMETER;
    }
  }
}

// ---------------------------------------------------------------------------
// Dispatch

void Bus::Impl::Gone(DeviceState* d, Batch& batch) {
  d->gone = true;
  std::set<uint64_t> ids = d->transfers;
  for (uint64_t id : ids) {
    auto it = transfers.find(id);
    if (it == transfers.end()) continue;
    Transfer* x = it->second.get();
    if (Claim(x)) Finish(x, USBD_STATUS_DEVICE_GONE, 0, batch);
  }
  if (PIRP wake = ClaimWaitWake(d)) batch.Complete(wake, STATUS_NO_SUCH_DEVICE);
}

NTSTATUS Bus::Impl::Pnp(DeviceState* d, PIRP irp, Batch& batch) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = irp->IoStatus.Status;
  ULONG_PTR info = irp->IoStatus.Information;
  switch (s->MinorFunction) {
    case IRP_MN_START_DEVICE:
      d->started = true;
      d->power = PowerDeviceD0;
      status = d->gone ? STATUS_NO_SUCH_DEVICE : STATUS_SUCCESS;
      break;
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_STOP_DEVICE:
      d->started = false;
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_SURPRISE_REMOVAL:
      d->started = false;
      Gone(d, batch);
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_REMOVE_DEVICE:
      d->started = false;
      ClosePipes(d, -1, batch);
      d->configured = false;
      if (d->gone && !d->pdo_deleted) {
        d->pdo_deleted = true;
        d->delete_pdo = true;  // once the removal has been completed
      }
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_QUERY_CAPABILITIES: {
      PDEVICE_CAPABILITIES caps = s->Parameters.DeviceCapabilities.Capabilities;
      USHORT size = caps->Size, version = caps->Version;
      *caps = d->caps;
      caps->Size = size;
      caps->Version = version;
      status = STATUS_SUCCESS;
      break;
    }
    case IRP_MN_QUERY_ID: {
      PWSTR text = nullptr;
      switch (s->Parameters.QueryId.IdType) {
        case BusQueryDeviceID: text = MultiString({d->hardware_ids[1]}, false); break;
        case BusQueryHardwareIDs: text = MultiString(d->hardware_ids, true); break;
        case BusQueryCompatibleIDs: text = MultiString(d->compatible_ids, true); break;
        case BusQueryInstanceID: text = MultiString({sim::Format("%u", d->address)}, false); break;
        default: break;
      }
      if (text) {
        status = STATUS_SUCCESS;
        info = ULONG_PTR(text);
      }
      break;
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      if (s->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
        auto rel = static_cast<PDEVICE_RELATIONS>(ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kBusTag));
        if (!rel) {
          status = STATUS_INSUFFICIENT_RESOURCES;
          break;
        }
        rel->Count = 1;
        rel->Objects[0] = d->pdo;
        ObReferenceObject(d->pdo);
        status = STATUS_SUCCESS;
        info = ULONG_PTR(rel);
      }
      break;
    default:
      break;
  }
  batch.Complete(irp, status, info);
  return status;
}

NTSTATUS Bus::Impl::Power(DeviceState* d, PIRP irp, Batch& batch) {
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = irp->IoStatus.Status;
  switch (s->MinorFunction) {
    case IRP_MN_SET_POWER:
      if (s->Parameters.Power.Type == DevicePowerState) {
        POWER_STATE state = s->Parameters.Power.State;
        if (state.DeviceState == PowerDeviceD0 && d->power != PowerDeviceD0 && !d->gone &&
            !options.instant) {
          // A suspended port is resumed by signalling on it for
          // kResumeTime_100ns; the device is back only then.
          IoMarkIrpPending(irp);
          Schedule(Now() + kResumeTime_100ns, [this, d, irp, state](Batch& b) {
            d->power = PowerDeviceD0;
            d->model->SetSuspended(false);
            PoSetPowerState(d->pdo, DevicePowerState, state);
            PoStartNextPowerIrp(irp);
            b.Complete(irp, STATUS_SUCCESS);
          });
          return STATUS_PENDING;
        }
        d->power = state.DeviceState;
        d->model->SetSuspended(d->power != PowerDeviceD0);
        PoSetPowerState(d->pdo, DevicePowerState, state);
      }
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_QUERY_POWER:
      status = STATUS_SUCCESS;
      break;
    case IRP_MN_WAIT_WAKE:
      PoStartNextPowerIrp(irp);
      if (d->gone) {
        status = STATUS_NO_SUCH_DEVICE;
      } else if (d->caps.DeviceWake == PowerDeviceUnspecified || d->caps.SystemWake == PowerSystemUnspecified) {
        status = STATUS_NOT_SUPPORTED;
      } else if (s->Parameters.WaitWake.PowerState > d->caps.SystemWake) {
        status = STATUS_INVALID_DEVICE_STATE;  // the device cannot wake the system from there
      } else if (d->wait_wake) {
        status = STATUS_DEVICE_BUSY;
      } else {
        // Parked under the cancel spin lock, which IoCancelIrp holds until it
        // has called the routine, as every other taker of the parked request
        // (ClaimWaitWake, the cancel routine) does: otherwise a cancel could
        // run the routine, which completes the request, between the look at
        // Cancel and the exchange that takes the routine back, and that
        // exchange would read a request its sender had freed.
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        d->wait_wake = irp;
        Armed armed = MakeCancellable(irp, [&] { return d->wait_wake == irp; });
        if (armed == Armed::Cancelled) d->wait_wake = nullptr;
        IoReleaseCancelSpinLock(irql);
        d->model->SetRemoteWakeArmed(armed == Armed::Kept);
        if (armed == Armed::Cancelled) batch.Complete(irp, STATUS_CANCELLED);
        return STATUS_PENDING;
      }
      batch.Complete(irp, status);
      return status;
    default:
      break;
  }
  PoStartNextPowerIrp(irp);
  batch.Complete(irp, status, irp->IoStatus.Information);
  return status;
}

static NTSTATUS DispatchInternal(PDEVICE_OBJECT pdo, PIRP irp) {
  DeviceState* d = static_cast<PdoExtension*>(pdo->DeviceExtension)->device;
  Bus::Impl* bus = d->bus;
  PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status;
  {
    Batch batch(bus);
    switch (s->Parameters.DeviceIoControl.IoControlCode) {
      case IOCTL_INTERNAL_USB_SUBMIT_URB: {
        auto urb = static_cast<PURB>(s->Parameters.Others.Argument1);
        status = urb ? bus->SubmitUrb(d, irp, urb, batch) : STATUS_INVALID_PARAMETER;
        break;
      }
      case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
        auto port = static_cast<PULONG>(s->Parameters.Others.Argument1);
        if (port) *port = d->gone ? 0 : (USBD_PORT_ENABLED | USBD_PORT_CONNECTED);
        status = port ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
        break;
      }
      case IOCTL_INTERNAL_USB_RESET_PORT:
      case IOCTL_INTERNAL_USB_CYCLE_PORT:
        status = d->gone ? STATUS_DEVICE_NOT_CONNECTED : STATUS_SUCCESS;
        break;
      default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    if (status != STATUS_PENDING) batch.Complete(irp, status, 0);
  }
  return status;
}

static NTSTATUS DispatchPnp(PDEVICE_OBJECT pdo, PIRP irp) {
  DeviceState* d = static_cast<PdoExtension*>(pdo->DeviceExtension)->device;
  NTSTATUS status;
  {
    Batch batch(d->bus);
    status = d->bus->Pnp(d, irp, batch);
  }
  if (d->delete_pdo) {
    d->delete_pdo = false;
    IoDeleteDevice(pdo);
  }
  return status;
}

static NTSTATUS DispatchPower(PDEVICE_OBJECT pdo, PIRP irp) {
  DeviceState* d = static_cast<PdoExtension*>(pdo->DeviceExtension)->device;
  Batch batch(d->bus);
  return d->bus->Power(d, irp, batch);
}

static NTSTATUS DispatchOther(PDEVICE_OBJECT, PIRP irp) {
  NTSTATUS status = irp->IoStatus.Status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// ---------------------------------------------------------------------------
// Public API

PDEVICE_OBJECT UsbDevice::pdo() const { return state_->pdo_deleted ? nullptr : state_->pdo; }
DeviceModel& UsbDevice::model() const { return *state_->model; }
Speed UsbDevice::speed() const { return state_->speed; }
uint8_t UsbDevice::address() const { return state_->address; }
const std::string& UsbDevice::instance_path() const { return state_->instance; }
const std::vector<std::string>& UsbDevice::hardware_ids() const { return state_->hardware_ids; }
const std::vector<std::string>& UsbDevice::compatible_ids() const { return state_->compatible_ids; }
bool UsbDevice::gone() const { return state_->gone; }
bool UsbDevice::configured() const { return state_->configured; }
bool UsbDevice::started() const { return state_->started; }
bool UsbDevice::wait_wake_pending() const { return state_->wait_wake != nullptr; }
DEVICE_POWER_STATE UsbDevice::power_state() const { return state_->power; }
void UsbDevice::AddFault(const Fault& fault) { state_->faults.push_back(fault); }
void UsbDevice::ClearFaults() { state_->faults.clear(); }
DEVICE_CAPABILITIES& UsbDevice::capabilities() { return state_->caps; }
std::vector<UrbRecord> UsbDevice::urbs() const {
  std::vector<UrbRecord> out;
  out.reserve(state_->urbs_aside.size() + state_->urbs.size());
  for (const auto& [seq, r] : state_->urbs_aside) out.push_back(r);
  out.insert(out.end(), state_->urbs.begin(), state_->urbs.end());
  return out;
}

std::map<UrbKind, UrbTally> UsbDevice::urb_tally() const { return state_->urb_tally; }
size_t UsbDevice::outstanding_transfers() const { return state_->transfers.size(); }

Bus::Bus(BusOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  sim::IoCreateDriverObject(L"\\Driver\\usbsim", &impl_->driver);
  PDRIVER_OBJECT drv = impl_->driver;
  for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) drv->MajorFunction[i] = DispatchOther;
  drv->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternal;
  drv->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
  drv->MajorFunction[IRP_MJ_POWER] = DispatchPower;
  KeInitializeTimer(&impl_->timer);
  KeInitializeDpc(&impl_->timer_dpc, BusDpc, impl_.get());
  KeInitializeDpc(&impl_->now_dpc, BusDpc, impl_.get());
  if (!impl_->options.pcap_path.empty()) SetPcap(impl_->options.pcap_path);
}

Bus::~Bus() {
  // A DPC of the bus may be completing requests right now on the DPC fiber
  // (completion is a yield point); let it finish before the state goes.
  // Deleting the devices may complete requests, which must not arm the bus
  // again once it is going.
  impl_->closing = true;
  while (impl_->depth > 0) sim::YieldPoint("usbsim.bus-teardown");
  for (auto& d : impl_->devices)
    if (!d->pdo_deleted) {
      d->pdo_deleted = true;
      IoDeleteDevice(d->pdo);
    }
  sim::IoDeleteDriverObject(impl_->driver);
  while (impl_->depth > 0) sim::YieldPoint("usbsim.bus-teardown");
  KeCancelTimer(&impl_->timer);
  KeRemoveQueueDpc(&impl_->now_dpc);
  KeRemoveQueueDpc(&impl_->timer_dpc);
}

UsbDevice* Bus::Plug(std::shared_ptr<DeviceModel> model, Speed speed) {
  auto d = std::make_unique<DeviceState>();
  DeviceState* dev = d.get();
  dev->bus = impl_.get();
  dev->handle.state_ = dev;
  dev->model = std::move(model);
  dev->speed = speed;
  dev->address = impl_->next_address++;
  uint16_t vid = dev->model->VendorId(), pid = dev->model->ProductId(), rev = dev->model->Revision();
  std::string vp = sim::Format("USB\\VID_%04X&PID_%04X", vid, pid);
  dev->hardware_ids = {sim::Format("%s&REV_%04X", vp.c_str(), rev), vp};
  dev->instance = sim::Format("%s\\5&1f0c3a%02x&0&%u", vp.c_str(), dev->address, dev->address);
  // Compatible IDs as the hub reports them: from the device descriptor's
  // class, unless that says the class is given per interface (0) or the
  // device is a composite of interface associations (0xEF); then from
  // interface 0 (its first setting).
  Bytes dd = dev->model->DeviceDescriptor();
  uint8_t cls = 0, sub = 0, prot = 0;
  if (dd.size() >= 7) cls = dd[4], sub = dd[5], prot = dd[6];
  if (cls == 0x00 || cls == 0xEF) {
    ParsedConfiguration parsed = Parse(dev->model->ConfigurationDescriptor(0));
    if (const InterfaceSetting* first = parsed.Find(0, 0)) {
      cls = first->cls;
      sub = first->subclass;
      prot = first->protocol;
    }
  }
  dev->compatible_ids = {sim::Format("USB\\Class_%02X&SubClass_%02X&Prot_%02X", cls, sub, prot),
                         sim::Format("USB\\Class_%02X&SubClass_%02X", cls, sub),
                         sim::Format("USB\\Class_%02X", cls)};
  // Capabilities of a USB device; wake-up only when the configuration offers it.
  Bytes cfg = dev->model->ConfigurationDescriptor(0);
  bool wake = cfg.size() > 7 && (cfg[7] & USB_CONFIG_REMOTE_WAKEUP);
  DEVICE_CAPABILITIES& c = dev->caps;
  c.Size = sizeof c;
  c.Version = 1;
  c.DeviceD1 = 0;
  c.DeviceD2 = 1;
  c.Removable = 1;
  c.SurpriseRemovalOK = 1;
  c.WakeFromD2 = wake;
  c.Address = dev->address;
  c.UINumber = dev->address;
  c.DeviceState[PowerSystemWorking] = PowerDeviceD0;
  c.DeviceState[PowerSystemSleeping1] = PowerDeviceD2;
  c.DeviceState[PowerSystemSleeping2] = PowerDeviceD2;
  c.DeviceState[PowerSystemSleeping3] = PowerDeviceD2;
  c.DeviceState[PowerSystemHibernate] = PowerDeviceD3;
  c.DeviceState[PowerSystemShutdown] = PowerDeviceD3;
  c.SystemWake = wake ? PowerSystemSleeping3 : PowerSystemUnspecified;
  c.DeviceWake = wake ? PowerDeviceD2 : PowerDeviceUnspecified;

  PDEVICE_OBJECT pdo = nullptr;
  NTSTATUS status = IoCreateDevice(impl_->driver, sizeof(PdoExtension), nullptr, FILE_DEVICE_UNKNOWN,
                                   FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
  if (!NT_SUCCESS(status)) return nullptr;
  static_cast<PdoExtension*>(pdo->DeviceExtension)->device = dev;
  pdo->Flags |= DO_POWER_PAGABLE;
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  dev->pdo = pdo;
  dev->model->Attach(dev);
  dev->model->Reset();
  impl_->devices.push_back(std::move(d));
  sim::Trace("usb.plug", "device %u %s %s", dev->address, dev->instance.c_str(),
                                     dev->model->Name().c_str());
  impl_->CaptureEnumeration(dev);
  if (impl_->options.report_to_pnp)
    sim::PnpReportDevice(pdo, dev->instance, dev->hardware_ids, dev->compatible_ids);
  else
    sim::SetDeviceInstance(pdo, dev->instance, dev->hardware_ids, dev->compatible_ids);
  return &dev->handle;
}

void Bus::Unplug(UsbDevice* device) {
  if (!device || device->state_->gone) return;
  DeviceState* d = device->state_;
  sim::Trace("usb.unplug", "device %u", d->address);
  {
    Batch batch(impl_.get());
    impl_->Gone(d, batch);
  }
  if (impl_->options.report_to_pnp && !d->pdo_deleted) sim::PnpReportDeviceGone(d->pdo);
}

bool Bus::SetPcap(const std::string& path) {
  if (path.empty()) {
    impl_->capture.Close();
    return true;
  }
  if (!impl_->capture.Open(path)) return false;
  for (auto& d : impl_->devices)
    if (!d->gone) impl_->CaptureEnumeration(d.get());
  return true;
}

bool Bus::instant() const { return impl_->options.instant; }

std::vector<UsbDevice*> Bus::devices() const {
  std::vector<UsbDevice*> v;
  for (auto& d : impl_->devices) v.push_back(&d->handle);
  return v;
}

PDRIVER_OBJECT Bus::driver() const { return impl_->driver; }

NTSTATUS SendToPdo(UsbDevice* device, UCHAR major, UCHAR minor,
                   const std::function<void(PIO_STACK_LOCATION)>& fill, ULONG_PTR* information) {
  PDEVICE_OBJECT pdo = device ? device->pdo() : nullptr;
  if (!pdo) return STATUS_NO_SUCH_DEVICE;
  // Sent in a manager's place: not one of a driver's allocations.
  PIRP irp = sim::AllocateManagerIrp(pdo->StackSize, "usbsim-test");
  if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION s = IoGetNextIrpStackLocation(irp);
  s->MajorFunction = major;
  s->MinorFunction = minor;
  if (fill) fill(s);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoSetCompletionRoutine(
      irp,
      [](PDEVICE_OBJECT, PIRP, PVOID event) -> NTSTATUS {
        KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
      },
      &done, TRUE, TRUE, TRUE);
  IoCallDriver(pdo, irp);
  KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  NTSTATUS status = irp->IoStatus.Status;
  if (information) *information = irp->IoStatus.Information;
  IoFreeIrp(irp);
  return status;
}

NTSTATUS StartPdo(UsbDevice* device) { return SendToPdo(device, IRP_MJ_PNP, IRP_MN_START_DEVICE); }

}  // namespace usbsim
