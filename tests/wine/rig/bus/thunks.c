// Kernel routines that Wine's kernel lacks, given to the function driver
// the way a verifier thunks a driver's imports: once korvcom.sys is loaded,
// the slots of its import address table that name these routines are
// rewritten to point here. The image file is never touched.
//
// DPCs: Wine 8's KeInsertQueueDpc queues nothing (the routine never runs)
// and KeRemoveQueueDpc is not implemented at all (calling it ends the
// driver host). Here one system thread, the DPC worker, runs queued DPCs
// one at a time in the order they were queued, each at DISPATCH_LEVEL when
// Wine keeps a raised IRQL per thread (checked at load), as a processor's
// DPC queue does. A DPC is in the queue at most once: queueing it again
// before it ran returns FALSE and keeps the first arguments, as Windows
// does. KeFlushQueuedDpcs, a stub in Wine 8, waits here until the worker
// has run everything queued before the call, the DPC it is running included.
// Timers with a DPC are the rig's too (see "Timers" below): their DPCs are
// queued to the same worker.
#include "bus.h"

#define DPC_QUEUE_SIZE 256

// The parts of the PE format that import patching reads (the DDK headers
// do not carry them).
#define PE_NT_HEADERS_OFFSET 0x3C   // e_lfanew in the DOS header
#define PE_SIGNATURE 0x00004550     // "PE\0\0"
#define PE_OPTIONAL_MAGIC_64 0x20B  // PE32+
#define PE_DATA_DIRECTORIES 112     // offset of DataDirectory in the PE32+ optional header
#define PE_DIRECTORY_IMPORT 1
#define PE_ORDINAL_FLAG_64 0x8000000000000000ULL

typedef struct PE_IMPORT_DESCRIPTOR {
  ULONG OriginalFirstThunk;  // RVA of the name table
  ULONG TimeDateStamp;
  ULONG ForwarderChain;
  ULONG Name;                // RVA of the module name
  ULONG FirstThunk;          // RVA of the address table
} PE_IMPORT_DESCRIPTOR;

NTSYSAPI NTSTATUS NTAPI ZwWaitForSingleObject(HANDLE handle, BOOLEAN alertable,
                                              PLARGE_INTEGER timeout);

typedef struct QUEUED_DPC {
  PKDPC dpc;
  PVOID argument1;
  PVOID argument2;
} QUEUED_DPC;

typedef struct THUNK {
  const char* name;  // the import it replaces (ntoskrnl.exe)
  PVOID routine;
  const char* why;   // what Wine's own routine does
} THUNK;

static struct {
  KSPIN_LOCK lock;                   // guards the queue
  QUEUED_DPC queue[DPC_QUEUE_SIZE];  // ring, oldest at head
  ULONG head;
  ULONG count;
  BOOLEAN running;                   // the worker runs a DPC it took from the queue
  KEVENT work;                       // set when the queue gains an entry
  KEVENT stop;
  PKTHREAD worker;
  BOOLEAN raiseIrql;                 // Wine keeps a raised IRQL per thread
  volatile LONG dpcsRun;
  PVOID imageBase;                   // korvcom.sys, once loaded
  ULONG imageSize;
  ULONG patched;                     // import slots rewritten
  BOOLEAN notifyRegistered;
  BOOLEAN overflowReported;
  // The function driver's dispatch routines the rig wraps (see below).
  PDRIVER_DISPATCH realCreate;
  PDRIVER_DISPATCH realClose;
  PDRIVER_DISPATCH realPnp;
  volatile LONG openFiles;           // opens of the port that succeeded, not yet closed
  volatile LONG creates;             // IRP_MJ_CREATE requests answered
  volatile LONG lastCreateStatus;    // the answer to the last one
  volatile LONG surpriseRemoved;     // the stack got IRP_MN_SURPRISE_REMOVAL
  PVOID volatile removalDue;         // the device whose removal waits for the last close
} thunks;

// ---------------------------------------------------------------------------
// The DPC routines.

typedef enum { DPC_QUEUED, DPC_ALREADY_QUEUED, DPC_DROPPED, DPC_DROPPED_FIRST } DPC_INSERT;

// Queues a DPC, under thunks.lock; the caller wakes the worker after the
// release when it was queued, and reports the first one dropped.
static DPC_INSERT InsertDpcLocked(PRKDPC dpc, PVOID argument1, PVOID argument2) {
  for (ULONG i = 0; i < thunks.count; i++) {
    if (thunks.queue[(thunks.head + i) % DPC_QUEUE_SIZE].dpc == dpc) {
      return DPC_ALREADY_QUEUED;
    }
  }
  if (thunks.count == DPC_QUEUE_SIZE) {
    BOOLEAN first = !thunks.overflowReported;
    thunks.overflowReported = TRUE;
    return first ? DPC_DROPPED_FIRST : DPC_DROPPED;
  }
  QUEUED_DPC* slot = &thunks.queue[(thunks.head + thunks.count) % DPC_QUEUE_SIZE];
  slot->dpc = dpc;
  slot->argument1 = argument1;
  slot->argument2 = argument2;
  thunks.count++;
  return DPC_QUEUED;
}

static void AfterInsertDpc(PRKDPC dpc, DPC_INSERT result) {
  if (result == DPC_QUEUED) {
    KeSetEvent(&thunks.work, IO_NO_INCREMENT, FALSE);
  } else if (result == DPC_DROPPED_FIRST) {
    RigLog("thunks: the DPC queue is full (%u); DPC %p dropped", DPC_QUEUE_SIZE, (void*)dpc);
  }
}

static BOOLEAN NTAPI RigInsertQueueDpc(PRKDPC dpc, PVOID argument1, PVOID argument2) {
  KIRQL irql;
  KeAcquireSpinLock(&thunks.lock, &irql);
  DPC_INSERT result = InsertDpcLocked(dpc, argument1, argument2);
  KeReleaseSpinLock(&thunks.lock, irql);
  AfterInsertDpc(dpc, result);
  return result == DPC_QUEUED;
}

static BOOLEAN NTAPI RigRemoveQueueDpc(PRKDPC dpc) {
  KIRQL irql;
  BOOLEAN found = FALSE;
  KeAcquireSpinLock(&thunks.lock, &irql);
  for (ULONG i = 0; i < thunks.count; i++) {
    if (thunks.queue[(thunks.head + i) % DPC_QUEUE_SIZE].dpc == dpc) {
      // Close the gap, keeping the order of the others.
      for (ULONG j = i; j + 1 < thunks.count; j++) {
        thunks.queue[(thunks.head + j) % DPC_QUEUE_SIZE] =
            thunks.queue[(thunks.head + j + 1) % DPC_QUEUE_SIZE];
      }
      thunks.count--;
      found = TRUE;
      break;
    }
  }
  KeReleaseSpinLock(&thunks.lock, irql);
  return found;
}

static VOID NTAPI RigFlushQueuedDpcs(void) {
  LARGE_INTEGER poll;
  poll.QuadPart = -10000;  // 1 ms
  for (;;) {
    KIRQL irql;
    KeAcquireSpinLock(&thunks.lock, &irql);
    BOOLEAN busy = thunks.count != 0 || thunks.running;
    KeReleaseSpinLock(&thunks.lock, irql);
    if (!busy) {
      return;
    }
    KeDelayExecutionThread(KernelMode, FALSE, &poll);
  }
}

// Timers. The driver counts its armed timers by what KeSetTimer and
// KeCancelTimer return: TRUE when the timer was still waiting to fire.
// Wine 8's timers are no use for that, nor safe to use from a DPC:
//  - they fire on Wine's thread pool and keep saying they wait after they
//    have fired, so a count kept that way drifts (a cancel after the DPC
//    ran takes the DPC's count a second time) and a drain that waits for
//    it never ends;
//  - their DPC runs inside Wine's timer callback, and Wine's KeSetTimerEx
//    and KeCancelTimer wait for a running callback of the timer while they
//    hold the lock of Wine's dispatcher objects. A DPC that sets or cancels
//    a timer whose callback is running (its own, re-armed through a
//    completion, or another one that is blocked on that lock in KeSetEvent
//    or KeCancelTimer) deadlocks the driver host: the modem session hung at
//    the unplug, when the receive timer's DPC re-armed the timer.
// So the rig keeps the driver's DPC timers itself and never hands them to
// Wine: one system thread, the timer thread, sleeps until the earliest due
// time and queues the DPC of each timer that is due to the DPC worker, as a
// processor's clock interrupt queues a timer's DPC. Setting and cancelling
// only change the rig's record under thunks.lock and never wait, and
// exactly one of "the cancel returned TRUE" and "the DPC was queued" happens
// for each arming, as on Windows. A timer set without a DPC is one the
// driver waits on: that stays Wine's (the driver sets none today).
#define TIMER_SLOTS 256
#define MS_100NS 10000

typedef struct RIG_TIMER {
  PKTIMER timer;      // the driver's timer, NULL while the slot is free
  PKDPC dpc;          // the driver's DPC for the current arming
  LONG period;        // of the current arming, in ms; 0 for a one-shot timer
  BOOLEAN armed;      // waiting to fire
  BOOLEAN wineArmed;  // set through Wine (without a DPC) since Wine last cancelled it
  LONGLONG due;       // interrupt time of the expiry, in 100 ns
} RIG_TIMER;           // all under thunks.lock

static RIG_TIMER rigTimers[TIMER_SLOTS];
static KEVENT timerChanged;  // set when an arming may have moved the earliest due time
static PKTHREAD timerThread;

// The slot of `timer`, a free one taken for it when it has none; NULL when
// every slot is in use. Under thunks.lock.
static RIG_TIMER* TimerSlot(PKTIMER timer, BOOLEAN take) {
  RIG_TIMER* free = NULL;
  for (ULONG i = 0; i < TIMER_SLOTS; ++i) {
    if (rigTimers[i].timer == timer) {
      return &rigTimers[i];
    }
    if (free == NULL && rigTimers[i].timer == NULL) {
      free = &rigTimers[i];
    }
  }
  if (take && free != NULL) {
    free->timer = timer;
    free->armed = FALSE;
    free->wineArmed = FALSE;
  }
  return take ? free : NULL;
}

// Interrupt time of a due time given as KeSetTimer takes it: negative is
// relative, positive is absolute system time.
static LONGLONG DueInterruptTime(LARGE_INTEGER due) {
  LONGLONG now = (LONGLONG)KeQueryInterruptTime();
  if (due.QuadPart < 0) {
    return now - due.QuadPart;
  }
  LARGE_INTEGER system;
  KeQuerySystemTime(&system);
  return now + (due.QuadPart > system.QuadPart ? due.QuadPart - system.QuadPart : 0);
}

static BOOLEAN NTAPI RigSetTimerEx(PKTIMER timer, LARGE_INTEGER due, LONG period, PKDPC dpc) {
  LONGLONG at = DueInterruptTime(due);
  KIRQL irql;
  KeAcquireSpinLock(&thunks.lock, &irql);
  RIG_TIMER* slot = TimerSlot(timer, dpc != NULL);
  if (slot == NULL || dpc == NULL) {
    // Wine's own: a timer without a DPC, or no slot left.
    BOOLEAN earlier = FALSE;
    if (slot != NULL) {
      earlier = slot->armed;  // set again, its earlier arming is gone
      slot->armed = FALSE;
      slot->wineArmed = TRUE;
    }
    KeReleaseSpinLock(&thunks.lock, irql);
    if (dpc != NULL) {
      RigLog("thunks: no timer slot left for %p; Wine's own timer used", (void*)timer);
    }
    BOOLEAN wine = KeSetTimerEx(timer, due, period, dpc);
    return slot != NULL ? (BOOLEAN)(earlier || wine) : wine;
  }
  BOOLEAN was = slot->armed;
  BOOLEAN cancelWine = slot->wineArmed;
  slot->armed = TRUE;
  slot->wineArmed = FALSE;
  slot->dpc = dpc;
  slot->period = period;
  slot->due = at;
  KeReleaseSpinLock(&thunks.lock, irql);
  if (cancelWine) {
    // Its earlier arming without a DPC runs no code of the driver's.
    was |= KeCancelTimer(timer);
  }
  KeSetEvent(&timerChanged, IO_NO_INCREMENT, FALSE);
  return was;
}

static BOOLEAN NTAPI RigSetTimer(PKTIMER timer, LARGE_INTEGER due, PKDPC dpc) {
  return RigSetTimerEx(timer, due, 0, dpc);
}

static BOOLEAN NTAPI RigCancelTimer(PKTIMER timer) {
  KIRQL irql;
  KeAcquireSpinLock(&thunks.lock, &irql);
  RIG_TIMER* slot = TimerSlot(timer, FALSE);
  BOOLEAN was = FALSE;
  BOOLEAN wine = slot == NULL || slot->wineArmed;
  if (slot != NULL) {
    was = slot->armed;
    slot->armed = FALSE;
    slot->wineArmed = FALSE;
  }
  KeReleaseSpinLock(&thunks.lock, irql);
  if (wine) {
    was |= KeCancelTimer(timer);
  }
  return was;
}

// The timer thread: queues the DPC of every timer that is due, then sleeps
// until the earliest due time or a change of the armings.
static VOID TimerThread(PVOID context) {
  UNREFERENCED_PARAMETER(context);
  PVOID events[2] = {&thunks.stop, &timerChanged};
  for (;;) {
    // The expiry and the queueing of its DPC happen under one hold of the
    // lock: a cancel that finds the timer no longer armed is then followed
    // by a KeFlushQueuedDpcs that waits for that DPC.
    PKDPC queued[TIMER_SLOTS];
    DPC_INSERT results[TIMER_SLOTS];
    ULONG dueCount = 0;
    LONGLONG now = (LONGLONG)KeQueryInterruptTime();
    LONGLONG next = 0;
    BOOLEAN any = FALSE;
    KIRQL irql;
    KeAcquireSpinLock(&thunks.lock, &irql);
    for (ULONG i = 0; i < TIMER_SLOTS; ++i) {
      RIG_TIMER* slot = &rigTimers[i];
      if (slot->timer == NULL || !slot->armed) {
        continue;
      }
      if (slot->due <= now) {
        queued[dueCount] = slot->dpc;
        results[dueCount++] = InsertDpcLocked(slot->dpc, NULL, NULL);
        if (slot->period == 0) {
          slot->armed = FALSE;
          continue;
        }
        // A period missed while the host was descheduled fires once.
        slot->due += (LONGLONG)slot->period * MS_100NS;
        if (slot->due <= now) {
          slot->due = now + (LONGLONG)slot->period * MS_100NS;
        }
      }
      if (!any || slot->due < next) {
        next = slot->due;
        any = TRUE;
      }
    }
    KeReleaseSpinLock(&thunks.lock, irql);
    for (ULONG i = 0; i < dueCount; ++i) {
      AfterInsertDpc(queued[i], results[i]);
    }
    LARGE_INTEGER wait;
    wait.QuadPart = any ? -(next - now) : 0;
    NTSTATUS status = KeWaitForMultipleObjects(2, events, WaitAny, Executive, KernelMode, FALSE,
                                               any ? &wait : NULL, NULL);
    if (status == STATUS_WAIT_0) {
      break;
    }
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}

static const THUNK THUNKS[] = {
    {"KeSetTimer", (PVOID)RigSetTimer,
     "fires on Wine's thread pool, still reports a timer that has fired as waiting, and waits "
     "for a running callback holding Wine's dispatcher lock"},
    {"KeSetTimerEx", (PVOID)RigSetTimerEx,
     "fires on Wine's thread pool, still reports a timer that has fired as waiting, and waits "
     "for a running callback holding Wine's dispatcher lock"},
    {"KeCancelTimer", (PVOID)RigCancelTimer,
     "reports a timer that has already fired as cancelled before it fired, and waits for a "
     "running callback holding Wine's dispatcher lock"},
    {"KeInsertQueueDpc", (PVOID)RigInsertQueueDpc,
     "a stub in Wine 8: it queues nothing, so the DPC never runs"},
    {"KeRemoveQueueDpc", (PVOID)RigRemoveQueueDpc,
     "not implemented in Wine 8: a call ends the driver host"},
    {"KeFlushQueuedDpcs", (PVOID)RigFlushQueuedDpcs,
     "a stub in Wine 8: it returns at once, while a queued DPC may still run"},
};
#define THUNK_COUNT (sizeof(THUNKS) / sizeof(THUNKS[0]))

static VOID DpcWorker(PVOID context) {
  UNREFERENCED_PARAMETER(context);
  PVOID events[2] = {&thunks.stop, &thunks.work};
  for (;;) {
    NTSTATUS wait =
        KeWaitForMultipleObjects(2, events, WaitAny, Executive, KernelMode, FALSE, NULL, NULL);
    if (wait == STATUS_WAIT_0) {
      break;
    }
    for (;;) {
      KIRQL irql;
      KeAcquireSpinLock(&thunks.lock, &irql);
      if (thunks.count == 0) {
        KeReleaseSpinLock(&thunks.lock, irql);
        break;
      }
      QUEUED_DPC entry = thunks.queue[thunks.head];
      thunks.head = (thunks.head + 1) % DPC_QUEUE_SIZE;
      thunks.count--;
      thunks.running = TRUE;
      KeReleaseSpinLock(&thunks.lock, irql);

      KIRQL old = PASSIVE_LEVEL;
      if (thunks.raiseIrql) {
        KeRaiseIrql(DISPATCH_LEVEL, &old);
      }
      entry.dpc->DeferredRoutine(entry.dpc, entry.dpc->DeferredContext, entry.argument1,
                                 entry.argument2);
      if (thunks.raiseIrql) {
        KeLowerIrql(old);
      }
      KeAcquireSpinLock(&thunks.lock, &irql);
      thunks.running = FALSE;
      KeReleaseSpinLock(&thunks.lock, irql);
      InterlockedIncrement(&thunks.dpcsRun);
    }
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// IRQL: Wine emulates the CR8 register a raise writes. A raised IRQL is
// used only if it is kept per thread; one that another thread could see
// would break every thread that checks it is at PASSIVE_LEVEL.

typedef struct IRQL_PROBE {
  KEVENT raised;
  KEVENT done;
  KIRQL seen;
} IRQL_PROBE;

static VOID IrqlProbeThread(PVOID context) {
  IRQL_PROBE* probe = (IRQL_PROBE*)context;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  probe->seen = KeGetCurrentIrql();
  KeSetEvent(&probe->raised, IO_NO_INCREMENT, FALSE);
  KeWaitForSingleObject(&probe->done, Executive, KernelMode, FALSE, NULL);
  KeLowerIrql(old);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

static void ProbeIrql(void) {
  IRQL_PROBE probe;
  KeInitializeEvent(&probe.raised, NotificationEvent, FALSE);
  KeInitializeEvent(&probe.done, NotificationEvent, FALSE);
  probe.seen = PASSIVE_LEVEL;
  HANDLE handle;
  if (!NT_SUCCESS(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL,
                                       IrqlProbeThread, &probe))) {
    RigLog("thunks: IRQL probe thread not started; DPCs run at PASSIVE_LEVEL");
    return;
  }
  KeWaitForSingleObject(&probe.raised, Executive, KernelMode, FALSE, NULL);
  KIRQL here = KeGetCurrentIrql();
  KeSetEvent(&probe.done, IO_NO_INCREMENT, FALSE);
  ZwWaitForSingleObject(handle, FALSE, NULL);
  ZwClose(handle);
  thunks.raiseIrql = probe.seen == DISPATCH_LEVEL && here == PASSIVE_LEVEL;
  RigLog("thunks: IRQL raised in one thread reads %u there and %u in another: DPCs run at %s",
         probe.seen, here, thunks.raiseIrql ? "DISPATCH_LEVEL" : "PASSIVE_LEVEL (Wine keeps no IRQL)");
}

// ---------------------------------------------------------------------------
// Import patching.

static BOOLEAN SameName(const char* a, const char* b) {
  for (; *a != 0 && *b != 0; a++, b++) {
    char x = (*a >= 'A' && *a <= 'Z') ? (char)(*a - 'A' + 'a') : *a;
    char y = (*b >= 'A' && *b <= 'Z') ? (char)(*b - 'A' + 'a') : *b;
    if (x != y) {
      return FALSE;
    }
  }
  return *a == *b;
}

// Rewrites the import slots of korvcom.sys that name a routine of THUNKS.
// Returns FALSE when the loader has not bound the imports yet (a slot still
// holds its name's address), so that a later call can try again.
static PE_IMPORT_DESCRIPTOR* ImportDirectory(UCHAR* image) {
  ULONG nt = *(ULONG*)(image + PE_NT_HEADERS_OFFSET);
  if (*(ULONG*)(image + nt) != PE_SIGNATURE) {
    return NULL;
  }
  UCHAR* optional = image + nt + 4 + 20;  // signature, file header
  if (*(USHORT*)optional != PE_OPTIONAL_MAGIC_64) {
    return NULL;
  }
  ULONG rva = *(ULONG*)(optional + PE_DATA_DIRECTORIES + 8 * PE_DIRECTORY_IMPORT);
  return rva != 0 ? (PE_IMPORT_DESCRIPTOR*)(image + rva) : NULL;
}

static BOOLEAN PatchImage(PVOID base, const char* when) {
  UCHAR* image = (UCHAR*)base;
  PE_IMPORT_DESCRIPTOR* import = ImportDirectory(image);
  if (import == NULL) {
    RigLog("thunks: korvcom.sys at %p has no import directory", base);
    return TRUE;
  }
  for (; import->Name != 0; import++) {
    if (!SameName((const char*)(image + import->Name), "ntoskrnl.exe")) {
      continue;
    }
    if (import->OriginalFirstThunk == 0) {
      continue;
    }
    ULONGLONG* names = (ULONGLONG*)(image + import->OriginalFirstThunk);
    ULONGLONG* slots = (ULONGLONG*)(image + import->FirstThunk);
    // Unbound slots still equal their name entries.
    if (slots[0] == names[0]) {
      return FALSE;
    }
    for (ULONG i = 0; names[i] != 0; i++) {
      if (names[i] & PE_ORDINAL_FLAG_64) {
        continue;
      }
      const char* name = (const char*)(image + (ULONG)names[i] + 2);  // after the hint
      for (ULONG t = 0; t < THUNK_COUNT; t++) {
        if (!SameName(name, THUNKS[t].name)) {
          continue;
        }
        ULONGLONG old = slots[i];
        if (old == (ULONGLONG)(ULONG_PTR)THUNKS[t].routine) {
          break;
        }
        InterlockedExchangePointer((PVOID*)&slots[i], THUNKS[t].routine);
        thunks.patched++;
        RigLog("patched import: ntoskrnl.exe!%s of korvcom.sys (slot %p, was %p) -> the rig's; "
               "Wine's: %s (when %s)",
               THUNKS[t].name, (void*)&slots[i], (void*)(ULONG_PTR)old, THUNKS[t].why, when);
        break;
      }
    }
  }
  return TRUE;
}

static BOOLEAN IsFunctionDriver(PUNICODE_STRING name) {
  static const WCHAR file[] = L"korvcom.sys";
  const ULONG n = sizeof(file) / sizeof(WCHAR) - 1;
  if (name == NULL || name->Buffer == NULL || name->Length / sizeof(WCHAR) < n) {
    return FALSE;
  }
  const WCHAR* tail = name->Buffer + name->Length / sizeof(WCHAR) - n;
  if (name->Length / sizeof(WCHAR) > n && tail[-1] != L'\\' && tail[-1] != L'/') {
    return FALSE;
  }
  for (ULONG i = 0; i < n; i++) {
    WCHAR c = tail[i];
    if (c >= L'A' && c <= L'Z') {
      c = (WCHAR)(c - L'A' + L'a');
    }
    if (c != file[i]) {
      return FALSE;
    }
  }
  return TRUE;
}

static VOID ImageLoaded(PUNICODE_STRING name, HANDLE process, PIMAGE_INFO info) {
  UNREFERENCED_PARAMETER(process);
  if (!IsFunctionDriver(name)) {
    return;
  }
  thunks.imageBase = info->ImageBase;
  thunks.imageSize = (ULONG)info->ImageSize;
  thunks.patched = 0;
  RigLog("thunks: %.*ls loaded at %p (%lu bytes)", (int)(name->Length / sizeof(WCHAR)),
         name->Buffer, info->ImageBase, (unsigned long)info->ImageSize);
  if (!PatchImage(info->ImageBase, "loaded")) {
    RigLog("thunks: its imports are not bound yet; patching when its device starts");
  }
}

// ---------------------------------------------------------------------------
// Removal after surprise removal. Windows sends IRP_MN_REMOVE_DEVICE to a
// surprise-removed stack only once the last handle to it has closed; Wine 8
// sends it right after IRP_MN_SURPRISE_REMOVAL, while a program may still
// hold the port open, and the driver would free the port under its own
// open file. The rig wraps the function driver's create, close and Plug and
// Play dispatch routines: it counts the open files, answers such an early
// removal itself, and gives the driver its removal at the last close, as
// the Windows Plug and Play manager does. Wine's removal cannot simply be
// held: Wine sends it from the thread that dispatches the program's
// requests, which the close needs.

static NTSTATUS SendRemoval(PDEVICE_OBJECT device);

static NTSTATUS RigCreate(PDEVICE_OBJECT device, PIRP irp) {
  NTSTATUS status = thunks.realCreate(device, irp);
  InterlockedExchange(&thunks.lastCreateStatus, status);
  InterlockedIncrement(&thunks.creates);
  if (status == STATUS_SUCCESS) {
    InterlockedIncrement(&thunks.openFiles);
  }
  RigLog("function driver: IRP_MJ_CREATE 0x%08lx, %ld open", (unsigned long)status,
         (long)thunks.openFiles);
  return status;
}

static NTSTATUS RigClose(PDEVICE_OBJECT device, PIRP irp) {
  NTSTATUS status = thunks.realClose(device, irp);
  LONG open = thunks.openFiles;
  if (open > 0) {
    open = InterlockedDecrement(&thunks.openFiles);
  }
  RigLog("function driver: IRP_MJ_CLOSE 0x%08lx, %ld open", (unsigned long)status, (long)open);
  PDEVICE_OBJECT removed = open == 0 ? InterlockedExchangePointer(&thunks.removalDue, NULL) : NULL;
  if (removed != NULL) {
    RigLog("function driver: IRP_MN_REMOVE_DEVICE sent now, after the last close (0x%08lx)",
           (unsigned long)SendRemoval(removed));
  }
  return status;
}

static NTSTATUS RigPnp(PDEVICE_OBJECT device, PIRP irp) {
  UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  if (minor == IRP_MN_SURPRISE_REMOVAL) {
    InterlockedExchange(&thunks.surpriseRemoved, 1);
  } else if (minor == IRP_MN_REMOVE_DEVICE && thunks.surpriseRemoved && thunks.openFiles > 0) {
    RigLog("function driver: Wine's IRP_MN_REMOVE_DEVICE came with %ld file(s) open: answered by "
           "the rig, the driver gets its removal at the last close",
           (long)thunks.openFiles);
    InterlockedExchangePointer(&thunks.removalDue, device);
    return CompleteIrp(irp, STATUS_SUCCESS, 0);
  }
  if (minor == IRP_MN_REMOVE_DEVICE) {
    InterlockedExchange(&thunks.surpriseRemoved, 0);
  }
  return thunks.realPnp(device, irp);
}

static NTSTATUS RemovalDone(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  UNREFERENCED_PARAMETER(device);
  *(NTSTATUS*)context = irp->IoStatus.Status;
  IoFreeIrp(irp);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// The removal the Plug and Play manager would send: a request of its own
// for the top of the stack, STATUS_NOT_SUPPORTED until a driver answers.
static NTSTATUS SendRemoval(PDEVICE_OBJECT device) {
  PIRP irp = IoAllocateIrp((CCHAR)(device->StackSize + 1), FALSE);
  if (irp == NULL) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NTSTATUS result = STATUS_PENDING;
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  IoSetNextIrpStackLocation(irp);  // the rig's own location, for the completion routine
  IoSetCompletionRoutine(irp, RemovalDone, &result, TRUE, TRUE, TRUE);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_REMOVE_DEVICE;
  next->DeviceObject = device;
  (void)IoCallDriver(device, irp);
  return result;
}

static void WrapDispatch(PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT above = pdo->AttachedDevice;
  if (above == NULL || thunks.realPnp != NULL) {
    return;
  }
  PDRIVER_OBJECT driver = above->DriverObject;
  thunks.realCreate = driver->MajorFunction[IRP_MJ_CREATE];
  thunks.realClose = driver->MajorFunction[IRP_MJ_CLOSE];
  thunks.realPnp = driver->MajorFunction[IRP_MJ_PNP];
  driver->MajorFunction[IRP_MJ_CREATE] = RigCreate;
  driver->MajorFunction[IRP_MJ_CLOSE] = RigClose;
  driver->MajorFunction[IRP_MJ_PNP] = RigPnp;
  RigLog("wrapped dispatch: IRP_MJ_CREATE, IRP_MJ_CLOSE and IRP_MJ_PNP of %p, so that removal "
         "after surprise removal waits for the last close",
         (void*)driver);
}

// ThunksPatchLoadedImage: patches korvcom.sys if the load notification
// came before its imports were bound, and wraps its dispatch routines.
// PASSIVE_LEVEL, from the start of the modem's PDO, when the function
// driver is attached above it.
void ThunksPatchLoadedImage(PDEVICE_OBJECT pdo, const char* why) {
  WrapDispatch(pdo);
  if (thunks.imageBase == NULL) {
    RigLog("thunks: no korvcom.sys load was seen; nothing patched (%s)", why);
    return;
  }
  if (thunks.patched == 0 && !PatchImage(thunks.imageBase, why)) {
    RigLog("thunks: korvcom.sys's imports are still not bound (%s)", why);
  }
}

ULONG ThunksPatchedCount(void) {
  return thunks.patched;
}

void ThunksCreates(ULONG* count, LONG* lastStatus) {
  *count = (ULONG)thunks.creates;
  *lastStatus = thunks.lastCreateStatus;
}

ULONG ThunksDpcsRun(void) {
  return (ULONG)thunks.dpcsRun;
}

// The timer check, run once at load: the pattern that deadlocked the
// driver host when the rig handed timers to Wine. Timer A's DPC runs; timer
// B's DPC re-arms A meanwhile, and A's DPC then cancels a third timer. On
// Wine's timers the re-arm holds Wine's dispatcher lock while it waits for
// A's callback, and the cancel in that callback waits for the lock: neither
// DPC returns. On the rig's they run one after the other on the worker
// (A gives up waiting for B after CHECK_OVERLAP_MS) and both return.
#define CHECK_OVERLAP_MS 100
#define CHECK_BOUND_MS 10000  // generous: on a loaded machine the worker may be slow to run them

static struct {
  KTIMER a, b, c;
  KDPC aDpc, bDpc;
  volatile LONG aRunning, bArming, aDone, bDone;
} timerCheck;

static void SleepMs(LONG ms) {
  LARGE_INTEGER due;
  due.QuadPart = -(LONGLONG)ms * MS_100NS;
  KeDelayExecutionThread(KernelMode, FALSE, &due);
}

// Polls FLAG for up to MS milliseconds; TRUE when it was set.
static BOOLEAN AwaitFlag(volatile LONG* flag, LONG ms) {
  for (LONG waited = 0; waited < ms; ++waited) {
    if (InterlockedCompareExchange(flag, 0, 0) != 0) {
      return TRUE;
    }
    SleepMs(1);
  }
  return InterlockedCompareExchange(flag, 0, 0) != 0;
}

static VOID NTAPI CheckADpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2) {
  UNREFERENCED_PARAMETER(dpc);
  UNREFERENCED_PARAMETER(context);
  UNREFERENCED_PARAMETER(argument1);
  UNREFERENCED_PARAMETER(argument2);
  InterlockedExchange(&timerCheck.aRunning, 1);
  if (AwaitFlag(&timerCheck.bArming, CHECK_OVERLAP_MS)) {
    SleepMs(20);  // B is inside its set of A
  }
  (void)RigCancelTimer(&timerCheck.c);
  InterlockedExchange(&timerCheck.aDone, 1);
}

static VOID NTAPI CheckBDpc(PKDPC dpc, PVOID context, PVOID argument1, PVOID argument2) {
  UNREFERENCED_PARAMETER(dpc);
  UNREFERENCED_PARAMETER(context);
  UNREFERENCED_PARAMETER(argument1);
  UNREFERENCED_PARAMETER(argument2);
  (void)AwaitFlag(&timerCheck.aRunning, CHECK_OVERLAP_MS);
  InterlockedExchange(&timerCheck.bArming, 1);
  LARGE_INTEGER later;
  later.QuadPart = -3600LL * 1000 * MS_100NS;  // never fires: cancelled below
  (void)RigSetTimer(&timerCheck.a, later, &timerCheck.aDpc);
  (void)RigCancelTimer(&timerCheck.a);
  InterlockedExchange(&timerCheck.bDone, 1);
}

static void CheckTimers(void) {
  KeInitializeTimer(&timerCheck.a);
  KeInitializeTimer(&timerCheck.b);
  KeInitializeTimer(&timerCheck.c);
  KeInitializeDpc(&timerCheck.aDpc, CheckADpc, NULL);
  KeInitializeDpc(&timerCheck.bDpc, CheckBDpc, NULL);
  LARGE_INTEGER soon;
  soon.QuadPart = -MS_100NS;
  (void)RigSetTimer(&timerCheck.a, soon, &timerCheck.aDpc);
  (void)RigSetTimer(&timerCheck.b, soon, &timerCheck.bDpc);
  BOOLEAN returned = AwaitFlag(&timerCheck.aDone, CHECK_BOUND_MS) &&
                     AwaitFlag(&timerCheck.bDone, CHECK_BOUND_MS);
  if (returned) {
    // Neither timer is armed any more: their slots go back.
    KIRQL irql;
    KeAcquireSpinLock(&thunks.lock, &irql);
    for (ULONG i = 0; i < TIMER_SLOTS; ++i) {
      PKTIMER t = rigTimers[i].timer;
      if (t == &timerCheck.a || t == &timerCheck.b || t == &timerCheck.c) {
        rigTimers[i].timer = NULL;
      }
    }
    KeReleaseSpinLock(&thunks.lock, irql);
  }
  RigLog("thunks: timer check: a timer's DPC re-armed while it runs, and cancelling another: %s",
         returned ? "both DPCs returned"
                  : "the DPCs did not return within 10 s (deadlocked)");
}

// ThunksStart: DriverEntry. Starts the DPC worker and the timer thread and
// watches for the function driver's image.
NTSTATUS ThunksStart(void) {
  KeInitializeSpinLock(&thunks.lock);
  KeInitializeEvent(&thunks.work, SynchronizationEvent, FALSE);
  KeInitializeEvent(&thunks.stop, NotificationEvent, FALSE);
  KeInitializeEvent(&timerChanged, SynchronizationEvent, FALSE);
  ProbeIrql();

  HANDLE handle;
  NTSTATUS status =
      PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, DpcWorker, NULL);
  if (!NT_SUCCESS(status)) {
    RigLog("thunks: the DPC worker did not start (0x%08lx)", (unsigned long)status);
    return status;
  }
  status = ObReferenceObjectByHandle(handle, SYNCHRONIZE, NULL, KernelMode,
                                     (PVOID*)&thunks.worker, NULL);
  ZwClose(handle);
  if (!NT_SUCCESS(status)) {
    thunks.worker = NULL;
  }
  status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, TimerThread, NULL);
  if (!NT_SUCCESS(status)) {
    // Without it no DPC timer would ever fire: the bus must not start.
    RigLog("thunks: the timer thread did not start (0x%08lx)", (unsigned long)status);
    ThunksStop();
    return status;
  }
  status = ObReferenceObjectByHandle(handle, SYNCHRONIZE, NULL, KernelMode, (PVOID*)&timerThread,
                                     NULL);
  ZwClose(handle);
  if (!NT_SUCCESS(status)) {
    timerThread = NULL;
  }
  CheckTimers();
  status = PsSetLoadImageNotifyRoutine(ImageLoaded);
  thunks.notifyRegistered = NT_SUCCESS(status);
  RigLog("thunks: DPC worker and timer thread running; load-image notification %s (0x%08lx)",
         thunks.notifyRegistered ? "registered" : "refused", (unsigned long)status);
  return STATUS_SUCCESS;
}

// ThunksStop: DriverUnload. The function driver has been unloaded before
// its bus: no DPC of its can be queued any more.
void ThunksStop(void) {
  if (thunks.notifyRegistered) {
    PsRemoveLoadImageNotifyRoutine(ImageLoaded);
    thunks.notifyRegistered = FALSE;
  }
  KeSetEvent(&thunks.stop, IO_NO_INCREMENT, FALSE);
  // The timer thread first: it queues DPCs for the worker.
  if (timerThread != NULL) {
    KeWaitForSingleObject(timerThread, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(timerThread);
    timerThread = NULL;
  }
  if (thunks.worker != NULL) {
    KeWaitForSingleObject(thunks.worker, Executive, KernelMode, FALSE, NULL);
    ObDereferenceObject(thunks.worker);
    thunks.worker = NULL;
  }
  RigLog("thunks: DPC worker stopped after %ld DPCs", (long)thunks.dpcsRun);
}
