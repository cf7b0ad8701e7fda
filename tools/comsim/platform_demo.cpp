/*
 * Runs a timer, a producer and a consumer in lockstep inside a simulated world. Each round goes
 * from the timer's DPC through tick to the producer, which stores a square in slot and sets
 * data_ready; the consumer adds it to sum and answers with data_taken. Five rounds give 1 + 4 + 9
 * + 16 + 25 = 55. All of them share one Demo, which must outlive both threads and the timer.
 */
#include "platform_demo.h"

#include "km/ke.h"
#include "km/zw.h"

namespace comsim {
namespace {

constexpr int kRounds = 5;

// Shared between the timer's DPC, the producer and the consumer.
struct Demo {
  KTIMER timer;          // periodic, 10 ms
  KDPC timer_dpc;        // counts ticks and wakes the producer
  KEVENT tick;           // synchronization: one tick for the producer
  KEVENT data_ready;     // synchronization: producer -> consumer
  KEVENT data_taken;     // synchronization: consumer -> producer
  KSPIN_LOCK lock;       // guards slot
  LONG slot = 0;
  LONG ticks = 0;
  LONG sum = 0;
};

void TimerDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* d = static_cast<Demo*>(context);
  LONG n = InterlockedIncrement(&d->ticks);
  sim::Trace("demo", "timer DPC: tick %d at IRQL %u", n, KeGetCurrentIrql());
  // A DPC runs at DISPATCH_LEVEL and must not block, so it only signals and leaves the work to the
  // producer.
  KeSetEvent(&d->tick, 0, FALSE);
}

void Producer(PVOID context) {
  auto* d = static_cast<Demo*>(context);
  for (int i = 1; i <= kRounds; ++i) {
    // A synchronization event holds one signal at most, so ticks that arrive while the producer is
    // busy merge, and the final tick count can exceed the rounds.
    KeWaitForSingleObject(&d->tick, Executive, KernelMode, FALSE, nullptr);
    KIRQL old;
    KeAcquireSpinLock(&d->lock, &old);
    d->slot = i * i;
    KeReleaseSpinLock(&d->lock, old);
    sim::Trace("demo", "producer: put %d", i * i);
    KeSetEvent(&d->data_ready, 0, FALSE);
    // Without this wait the next square could overwrite slot before the consumer has read it.
    KeWaitForSingleObject(&d->data_taken, Executive, KernelMode, FALSE, nullptr);
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}

void Consumer(PVOID context) {
  auto* d = static_cast<Demo*>(context);
  LARGE_INTEGER timeout;
  // Negative means relative to now, in 100-ns units.
  timeout.QuadPart = -1000000;  // 100 ms
  for (int i = 1; i <= kRounds;) {
    NTSTATUS s = KeWaitForSingleObject(&d->data_ready, Executive, KernelMode, FALSE, &timeout);
    if (s == STATUS_TIMEOUT) {
      sim::Trace("demo", "consumer: nothing within 100 ms");
      // A time-out does not advance i, so the consumer still takes exactly kRounds values.
      continue;
    }
    KIRQL old;
    KeAcquireSpinLock(&d->lock, &old);
    LONG v = d->slot;
    KeReleaseSpinLock(&d->lock, old);
    InterlockedExchangeAdd(&d->sum, v);
    sim::Trace("demo", "consumer: took %d", v);
    KeSetEvent(&d->data_taken, 0, FALSE);
    ++i;
  }
}

void Join(HANDLE h) {
  // The wait needs the thread object, not its handle. The reference keeps that object alive until
  // the wait is over.
  PVOID thread = nullptr;
  if (NT_SUCCESS(ObReferenceObjectByHandle(h, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr))) {
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
  }
  ZwClose(h);
}

}  // namespace

sim::RunOutcome RunPlatformDemo(sim::World& world) {
  Demo d;
  return world.Run([&] {
    KeInitializeTimerEx(&d.timer, NotificationTimer);
    KeInitializeDpc(&d.timer_dpc, TimerDpc, &d);
    KeInitializeEvent(&d.tick, SynchronizationEvent, FALSE);
    KeInitializeEvent(&d.data_ready, SynchronizationEvent, FALSE);
    KeInitializeEvent(&d.data_taken, SynchronizationEvent, FALSE);
    KeInitializeSpinLock(&d.lock);

    HANDLE producer = nullptr, consumer = nullptr;
    PsCreateSystemThread(&producer, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Producer, &d);
    PsCreateSystemThread(&consumer, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Consumer, &d);

    LARGE_INTEGER due;
    due.QuadPart = -100000;  // 10 ms, then every 10 ms
    KeSetTimerEx(&d.timer, due, 10, &d.timer_dpc);
    Join(producer);
    Join(consumer);
    // Cancelling first stops new expiries; the flush then lets a DPC already queued finish, so
    // ticks is final when it is printed and nothing uses d afterwards.
    KeCancelTimer(&d.timer);
    KeFlushQueuedDpcs();
    sim::Trace("demo", "done: sum %d after %d ticks", d.sum, d.ticks);
  });
}

}  // namespace comsim
