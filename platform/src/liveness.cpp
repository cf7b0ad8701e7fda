// The liveness rule: after a cancel, a close or a removal, every request it
// concerns completes within kLivenessLimit100ns of virtual time.
//
// Each of those events starts a watch on the requests it affects: a
// cancelled IRP; the application's requests in flight on a file whose
// cleanup has been sent, and the cleanup itself; the application's requests
// in flight on a stack that is sent a surprise removal or a removal (or a
// stop), and that Plug and Play request itself. The clock moves only when
// every fiber is blocked, so when it jumps past a watch's limit with the
// request still pending, nothing can have happened to it in between: that
// is a finding ("io.liveness") with the request's own trace lines, and the
// run stops, since whatever waits for the request would wait for ever.
//
// A watch only reads the I/O manager's records: it adds no interleaving
// point, no timer and no random draw, so a run that keeps the rule has the
// same schedule and trace with or without it.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "io_internal.h"
#include "sim/sched.h"

namespace sim::io {
namespace {

constexpr int64_t kLivenessLimit100ns = 5 * 10'000'000LL;  // 5 s
constexpr size_t kTraceLinesShown = 24;

struct Watch {
  PIRP irp = nullptr;
  uint64_t serial = 0;      // the IRP record's, so a reused address is not mistaken for it
  uint64_t generation = 0;  // the use that was watched; a reuse means it ended
  int64_t since = 0;
  std::string why;          // "cancelled", "its file was closed", ...
};

class Liveness : public Component {
 public:
  void Add(PIRP irp, const IrpRecord& r, std::string why) {
    for (const Watch& w : watches_) {
      if (w.irp == irp && w.serial == r.serial && w.generation == r.generation) return;
    }
    watches_.push_back(Watch{irp, r.serial, r.generation, World::Current()->Now(), std::move(why)});
  }

  void AtClockAdvance(int64_t now) override {
    IoManager& io = Io();
    std::vector<Watch> late;
    watches_.erase(std::remove_if(watches_.begin(), watches_.end(),
                                  [&](const Watch& w) {
                                    const IrpRecord* r = io.FindIrp(w.irp);
                                    if (!Pending(w, r)) return true;
                                    if (now - w.since <= kLivenessLimit100ns) return false;
                                    late.push_back(w);
                                    return true;
                                  }),
                   watches_.end());
    for (size_t i = 0; i < late.size(); ++i)
      ReportLate(late[i], io.FindIrp(late[i].irp), now, i + 1 == late.size());
    if (!late.empty()) World::Current()->Stop();
  }

 private:
  static bool Pending(const Watch& w, const IrpRecord* r) {
    return r && r->serial == w.serial && r->generation == w.generation &&
           r->state != IrpState::Freed && !r->completed;
  }

  // The last report of a batch also says what every thread waits for.
  static void ReportLate(const Watch& w, const IrpRecord* r, int64_t now, bool with_threads) {
    std::string tag = Format("IRP#%llu", (unsigned long long)w.serial);
    std::string threads =
        with_threads ? "\nthreads:\n" + World::Current()->impl().DescribeFibers() : std::string();
    Report("io.liveness",
           Format("%s sent by %s to %s: %s at %.6f s and still pending at %.6f s, more than "
                  "%lld s later%s%s",
                  DescribeIrp(w.irp, r).c_str(),
                  r->sender.empty() ? "a driver" : r->sender.c_str(), r->device.c_str(),
                  w.why.c_str(), double(w.since) / 1e7, double(now) / 1e7,
                  (long long)(kLivenessLimit100ns / 10'000'000), LinesOf(tag).c_str(),
                  threads.c_str()));
  }

  // The trace lines that name the request (its send, passes, cancels and
  // the URBs it carried), the last few of them.
  static std::string LinesOf(const std::string& tag) {
    World::Impl& w = World::Current()->impl();
    // Events keep their values, not their text: each is rendered to be
    // searched (this runs only when a request is reported stuck).
    std::vector<std::pair<const TraceEvent*, std::string>> lines;
    for (size_t i = 0; i < w.trace_kept; ++i) {
      const TraceEvent& e = w.TraceAt(i);
      std::string text = trace_args::Render(e.format, w.TraceArgs(e));
      for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) {
        size_t end = at + tag.size();
        if (end < text.size() && text[end] >= '0' && text[end] <= '9') continue;
        lines.emplace_back(&e, std::move(text));
        break;
      }
    }
    if (lines.empty()) return {};
    std::string s = "; its trace:";
    size_t first = lines.size() > kTraceLinesShown ? lines.size() - kTraceLinesShown : 0;
    for (size_t i = first; i < lines.size(); ++i) {
      s += Format("\n  %.6f %s %s", double(lines[i].first->time) / 1e7, lines[i].first->kind,
                  lines[i].second.c_str());
    }
    return s;
  }

  std::vector<Watch> watches_;
};

Liveness& Watches() { return World::Current()->Get<Liveness>(); }

bool Affected(const IrpRecord& r) {
  if (r.origin != IrpOrigin::Application) return false;
  if (r.state != IrpState::InFlight && r.state != IrpState::Completing) return false;
  return !r.completed;
}

}  // namespace

void WatchCancelledIrp(PIRP irp) {
  IrpRecord* r = Io().FindIrp(irp);
  if (!r || r->completed || r->state == IrpState::Freed) return;
  if (r->major == IRP_MJ_POWER && r->minor == IRP_MN_WAIT_WAKE) return;  // pending by design
  Watches().Add(irp, *r, "cancelled");
}

void WatchAfterDispatch(PDEVICE_OBJECT device, PIRP irp) {
  PIO_STACK_LOCATION sp = IoGetCurrentIrpStackLocation(irp);
  IoManager& io = Io();
  IrpRecord* self = io.FindIrp(irp);
  if (!self) return;
  if (sp->MajorFunction == IRP_MJ_CLEANUP) {
    PFILE_OBJECT file = sp->FileObject;
    Watches().Add(irp, *self, "sent as a close's cleanup");
    for (auto& [other, r] : io.irps) {
      if (other != irp && Affected(*r) && other->Tail.Overlay.OriginalFileObject == file)
        Watches().Add(other, *r, "its file was closed");
    }
    return;
  }
  if (sp->MajorFunction != IRP_MJ_PNP) return;
  const char* what = sp->MinorFunction == IRP_MN_SURPRISE_REMOVAL ? "surprise removal"
                     : sp->MinorFunction == IRP_MN_REMOVE_DEVICE  ? "removal"
                     : sp->MinorFunction == IRP_MN_STOP_DEVICE    ? "stop"
                                                                  : nullptr;
  if (!what) return;
  Watches().Add(irp, *self, Format("sent as the stack's %s", what));
  if (sp->MinorFunction == IRP_MN_STOP_DEVICE) return;  // held requests wait for the restart
  PDEVICE_OBJECT bottom = BottomOf(device);
  for (auto& [other, r] : io.irps) {
    if (other == irp || !Affected(*r) || other->CurrentLocation > other->StackCount) continue;
    PDEVICE_OBJECT at = IoGetCurrentIrpStackLocation(other)->DeviceObject;
    if (at && BottomOf(at) == bottom) Watches().Add(other, *r, Format("its device had a %s", what));
  }
}

}  // namespace sim::io
