// The race detector on toy drivers: a value handed from one thread to
// another without synchronisation is reported with both sides' source lines
// and the seed; the same handover through a spin lock, an event, an
// interlocked flag, a DPC or one Plug and Play operation after another is
// not; an annotated read is not; a record freed under the last holder's
// signal is.
#include <functional>
#include <string>
#include <vector>

#include "race/toy_race_driver.h"
#include "sim/app.h"
#include "sim/iomgr.h"
#include "sim/pnp.h"
#include "support/sim_test.h"

namespace {

class RaceDetectorTest : public SimTest {
 protected:
  // Runs `scenario` in a fresh world for each seed, with many interleaving
  // points, and returns the race reports (consumed), at most one per seed.
  // A finding of another rule fails the test unless it is `alsoExpected`,
  // the verifier's own view of the same fault.
  std::vector<sim::Finding> RaceReports(const std::function<void()>& scenario, int seeds = 40,
                                        const std::string& alsoExpected = "") {
    std::vector<sim::Finding> reports;
    for (int s = 0; s < seeds; ++s) {
      sim::WorldOptions o = options();
      o.seed = options().seed + static_cast<uint64_t>(s);
      o.race_point_probability = 0.3;
      sim::World w(o);
      EXPECT_EQ(w.Run(scenario), sim::RunOutcome::Completed);
      for (sim::Finding& f : w.TakeFindings()) {
        if (!alsoExpected.empty() && f.rule == alsoExpected) continue;
        EXPECT_EQ(f.rule, "race.data") << f.detail;
        if (f.rule == "race.data") reports.push_back(f);
      }
    }
    return reports;
  }
};

// Two threads, one writing the shared value `rounds` times, the other
// reading it as often, each through the given routines.
void Handover(ToyShared* t, const std::function<void(LONG)>& write,
              const std::function<void()>& read, int rounds = 8) {
  HANDLE a = StartSystemThread([&] {
    for (LONG i = 1; i <= rounds; ++i) write(i);
  });
  HANDLE b = StartSystemThread([&] {
    for (int i = 0; i < rounds; ++i) read();
  });
  JoinSystemThread(a);
  JoinSystemThread(b);
}

TEST_F(RaceDetectorTest, UnsynchronisedHandoverIsReportedWithBothSides) {
  auto scenario = [] {
    ToyShared t;
    ToyInitialize(&t);
    Handover(&t, [&](LONG v) { ToyWritePlain(&t, v); }, [&] { (void)ToyReadPlain(&t); });
  };
  std::vector<sim::Finding> reports = RaceReports(scenario);
  ASSERT_FALSE(reports.empty()) << "no seed showed the race";
  const sim::Finding& f = reports.front();
  EXPECT_NE(f.detail.find("tests/race/toy_race_driver.cpp:"), std::string::npos) << f.detail;
  EXPECT_NE(f.detail.find("in ToyWritePlain"), std::string::npos) << f.detail;
  EXPECT_NE(f.detail.find("in ToyReadPlain"), std::string::npos) << f.detail;
  EXPECT_NE(f.detail.find("on the stack of main"), std::string::npos) << f.detail;
  EXPECT_NE(f.seed, 0u);

  // The same seed gives the same report.
  sim::WorldOptions o = options();
  o.seed = f.seed;
  o.race_point_probability = 0.3;
  sim::World again(o);
  again.Run(scenario);
  std::vector<sim::Finding> replay = again.TakeFindings();
  ASSERT_FALSE(replay.empty());
  EXPECT_EQ(replay.front().detail, f.detail);
}

TEST_F(RaceDetectorTest, SynchronisedHandoversAreNotReported) {
  struct Case {
    const char* name;
    std::function<void(ToyShared*)> scenario;
  };
  const Case cases[] = {
      {"spin lock",
       [](ToyShared* t) {
         Handover(t, [t](LONG v) { ToyWriteLocked(t, v); }, [t] { (void)ToyReadLocked(t); });
       }},
      {"annotated read",
       [](ToyShared* t) {
         Handover(t, [t](LONG v) { ToyWritePlain(t, v); }, [t] { (void)ToyReadBenign(t); });
       }},
      {"event",
       [](ToyShared* t) {
         Handover(t, [t](LONG v) { if (v == 1) ToyWriteThenSignal(t, v); },
                  [t] { (void)ToyWaitThenRead(t); });
       }},
      {"interlocked flag",
       [](ToyShared* t) {
         Handover(t, [t](LONG v) { if (v == 1) ToyWriteThenPublish(t, v); },
                  [t] {
                    LONG v = 0;
                    (void)ToyReadIfPublished(t, &v);
                  });
       }},
      {"DPC",
       [](ToyShared* t) {
         ToyWriteThenQueueDpc(t, 7);
         KeFlushQueuedDpcs();
         EXPECT_EQ(t->seen, 7);
       }},
      // Plug and Play operations run one at a time, also when the manager's
      // fiber ended between them and the next is queued by a thread that
      // never waited for the first.
      {"Plug and Play operations",
       [](ToyShared* t) {
         sim::PnpPostToManager([t] { ToyWritePlain(t, 1); });
         LARGE_INTEGER tick;
         tick.QuadPart = -1;
         KeDelayExecutionThread(KernelMode, FALSE, &tick);
         HANDLE poster = StartSystemThread(
             [t] { sim::PnpPostToManager([t] { (void)ToyReadPlain(t); }); });
         JoinSystemThread(poster);
         sim::PnpFlush();
       }},
      // What the caller did before queueing an operation comes before it,
      // also when a busy manager fiber takes it.
      {"queued to a busy Plug and Play manager",
       [](ToyShared* t) {
         sim::PnpPostToManager([] {
           LARGE_INTEGER tick;
           tick.QuadPart = -1;
           KeDelayExecutionThread(KernelMode, FALSE, &tick);
         });
         ToyWritePlain(t, 1);
         sim::PnpPostToManager([t] { (void)ToyReadPlain(t); });
         sim::PnpFlush();
       }},
  };
  for (const Case& c : cases) {
    std::vector<sim::Finding> reports = RaceReports([&] {
      ToyShared t;
      ToyInitialize(&t);
      c.scenario(&t);
    });
    EXPECT_TRUE(reports.empty()) << c.name << ": " << reports.front().detail;
  }
}

PDRIVER_OBJECT ToyDriver() {
  PDRIVER_OBJECT driver = nullptr;
  EXPECT_EQ(sim::IoCreateDriverObject(L"\\Driver\\toyrace", &driver), STATUS_SUCCESS);
  return driver;
}

// Three holders drop their references while a fourth party deletes the
// record once none is left.
void DropAll(ToyRecord* r, const std::function<void(ToyRecord*)>& drop, bool deleter) {
  std::vector<HANDLE> threads;
  for (int i = 0; i < 3; ++i) threads.push_back(StartSystemThread([&] { drop(r); }));
  if (deleter) ToyDeleteWhenUnreferenced(r);
  for (HANDLE h : threads) JoinSystemThread(h);
}

TEST_F(RaceDetectorTest, SignalAfterTheLastDecrementRacesTheFree) {
  std::vector<sim::Finding> racy = RaceReports([] {
    PDRIVER_OBJECT driver = ToyDriver();
    DropAll(ToyNewRecord(driver, 3), ToyDropDecrementThenSignal, true);
    sim::IoDeleteDriverObject(driver);
  },
                                               // Some stretches of 40 seeds miss the window.
                                               200,
                                               // The late signal sets an event in the memory
                                               // of the deleted device.
                                               "io.released-device-memory");
  ASSERT_FALSE(racy.empty()) << "no seed showed the decrement-then-signal window";
  bool named = false;
  for (const sim::Finding& f : racy)
    named |= f.detail.find("free") != std::string::npos &&
             f.detail.find("in ToyDropDecrementThenSignal") != std::string::npos &&
             f.detail.find("in ToyDeleteWhenUnreferenced") != std::string::npos;
  EXPECT_TRUE(named) << racy.front().detail;

  EXPECT_TRUE(RaceReports([] {
                PDRIVER_OBJECT driver = ToyDriver();
                DropAll(ToyNewRecord(driver, 3), ToyDropAndFreeLast, false);
                sim::IoDeleteDriverObject(driver);
              }).empty());
}

// What one run of a world did comes before the next run: every fiber of the
// first has ended by then (here the thread that wrote the value, and the
// run's main fiber that reads it next time).
TEST_F(RaceDetectorTest, ARunComesAfterTheRunsBeforeIt) {
  for (int s = 0; s < 40; ++s) {
    sim::WorldOptions o = options();
    o.seed = options().seed + static_cast<uint64_t>(s);
    o.race_point_probability = 0.3;
    sim::World w(o);
    ToyShared t;
    EXPECT_EQ(w.Run([&] {
      ToyInitialize(&t);
      HANDLE a = StartSystemThread([&] {
        for (LONG i = 1; i <= 8; ++i) ToyWritePlain(&t, i);
      });
      JoinSystemThread(a);
    }),
              sim::RunOutcome::Completed);
    EXPECT_EQ(w.Run([&] {
      for (int i = 0; i < 8; ++i) (void)ToyReadPlain(&t);
    }),
              sim::RunOutcome::Completed);
    for (const sim::Finding& f : w.TakeFindings()) ADD_FAILURE() << f.rule << ": " << f.detail;
  }
}

// The device a refused create was sent to is deleted by another thread as
// soon as the create has been refused, while the create's dispatch routine
// may still be on its way out: the I/O manager's hold on the device until
// the routine returns orders the free after it, so nothing is reported.
TEST_F(RaceDetectorTest, ADeviceIsFreedOnlyOnceTheCreateSentToItHasReturned) {
  EXPECT_TRUE(RaceReports([] {
                PDRIVER_OBJECT driver = ToyDriver();
                PDEVICE_OBJECT device = ToyNewNamedDevice(driver, L"\\Device\\ToyOpen");
                HANDLE deleter = StartSystemThread([&] { ToyDeleteOnceCreateRefused(device); });
                std::unique_ptr<sim::app::File> file;
                EXPECT_EQ(sim::app::File::Open("\\Device\\ToyOpen", &file), STATUS_DELETE_PENDING);
                JoinSystemThread(deleter);
                sim::IoDeleteDriverObject(driver);
              }).empty());
}

}  // namespace
