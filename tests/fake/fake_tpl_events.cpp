// The TPL, events and timers, and a test's actions run as notification
// functions: after a call returns, or on entry to a RaiseTPL. Stall, which
// waits, is here too.
#include "fake_internal.h"

namespace fake {

namespace {

// Models the task priority level and the events whose notifications it holds back. Signal and
// FireTimers only mark events as pending; Dispatch runs those above the current level, highest
// first, and is called again whenever the level drops. A test's own actions run through the same
// level changes, started from Done, RestoreTPL or the entry of RaiseTPL. Closed events stay in the
// list, so a stale handle is recognised and counted.
EFI_TPL EFIAPI FakeRaiseTPL(EFI_TPL New) {
  auto &F = I();
  F.Guard(Fn::RaiseTPL);
  F.EnterRaise();
  if (New < F.Fw.Tpl) Die("RaiseTPL to " + std::to_string(New) + " from " + std::to_string(F.Fw.Tpl));
  const EFI_TPL Old = F.Fw.Tpl;
  F.Fw.Tpl = New;
  F.Record({Fn::RaiseTPL, EFI_SUCCESS, -1, 0, F.NotifyDepth});
  return Old;
}

// The new level is set and recorded before Dispatch, since that level decides which pending events
// may run. A waiting test action comes after them.
void EFIAPI FakeRestoreTPL(EFI_TPL Old) {
  auto &F = I();
  F.Guard(Fn::RestoreTPL);
  if (Old > F.Fw.Tpl) Die("RestoreTPL to " + std::to_string(Old) + " from " + std::to_string(F.Fw.Tpl));
  F.Fw.Tpl = Old;
  F.Record({Fn::RestoreTPL, EFI_SUCCESS, -1, 0, F.NotifyDepth});
  F.Dispatch();
  F.MaybeInterrupt();
}

EFI_STATUS NewEvent(Fn Which, UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, void *Context, const EFI_GUID *Group,
                    EFI_EVENT *Event) {
  EFI_STATUS S;
  // On an injected failure the caller's handle is overwritten with kGarbage, so a driver that uses
  // it despite the error shows up in BadEventUses.
  if (I().Inject(Which, &S)) {
    *Event = kGarbage;
    return I().Done(Which, S);
  }
  // An event that notifies needs a function and one of the two notification levels. Without
  // EVT_NOTIFY_SIGNAL, neither is checked.
  const bool Notifies = (Type & EVT_NOTIFY_SIGNAL) != 0;
  if (Event == nullptr || (Notifies && (Notify == nullptr || (Tpl != TPL_CALLBACK && Tpl != TPL_NOTIFY))) ||
      (Type == EVT_SIGNAL_EXIT_BOOT_SERVICES && Group != nullptr))
    return I().Done(Which, EFI_INVALID_PARAMETER);
  auto Ev = std::make_unique<FakeEvent>();
  Ev->Type = Type;
  Ev->Tpl = Tpl;
  Ev->Notify = Notify;
  Ev->Context = Context;
  if (Group != nullptr) {
    Ev->InGroup = true;
    Ev->Group = *Group;
  }
  *Event = Ev.get();
  I().Events.push_back(std::move(Ev));
  return I().Done(Which, EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeCreateEvent(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, void *Context, EFI_EVENT *Event) {
  return NewEvent(Fn::CreateEvent, Type, Tpl, Notify, Context, nullptr, Event);
}

EFI_STATUS EFIAPI FakeCreateEventEx(UINT32 Type, EFI_TPL Tpl, EFI_EVENT_NOTIFY Notify, const void *Context,
                                    const EFI_GUID *Group, EFI_EVENT *Event) {
  return NewEvent(Fn::CreateEventEx, Type, Tpl, Notify, const_cast<void *>(Context), Group, Event);
}

EFI_STATUS EFIAPI FakeSetTimer(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime) {
  EFI_STATUS S;
  if (I().Inject(Fn::SetTimer, &S)) return I().Done(Fn::SetTimer, S);
  FakeEvent *Ev = I().EventOf(Event);
  if (Ev == nullptr || (Ev->Type & EVT_TIMER) == 0) return I().Done(Fn::SetTimer, EFI_INVALID_PARAMETER);
  // No time is kept: a timer is armed or not, and FireTimers makes it expire. TimerCancel or a
  // trigger time of 0 disarms it.
  Ev->Armed = Type != TimerCancel && TriggerTime != 0;
  return I().Done(Fn::SetTimer, EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeSignalEvent(EFI_EVENT Event) {
  EFI_STATUS S;
  if (I().Inject(Fn::SignalEvent, &S)) return I().Done(Fn::SignalEvent, S);
  FakeEvent *Ev = I().EventOf(Event);
  if (Ev == nullptr) return I().Done(Fn::SignalEvent, EFI_INVALID_PARAMETER);
  I().Signal(Ev);
  // Done comes before Dispatch so that the SignalEvent call is recorded ahead of calls made by the
  // notifications. R keeps the status for the caller meanwhile.
  const EFI_STATUS R = I().Done(Fn::SignalEvent, EFI_SUCCESS);
  I().Dispatch();
  return R;
}

EFI_STATUS EFIAPI FakeCloseEvent(EFI_EVENT Event) {
  EFI_STATUS S = EFI_SUCCESS;
  // The result is only noted here, because the event is closed even when a failure is reported.
  const bool Failed = I().Inject(Fn::CloseEvent, &S);
  FakeEvent *Ev = I().EventOf(Event);
  if (Ev == nullptr) return I().Done(Fn::CloseEvent, EFI_INVALID_PARAMETER);
  // Closing releases the event whatever the status says, as for Close.
  Ev->Closed = true;
  Ev->Pending = false;
  auto &Notifies = I().ProtocolNotifies;
  // Drops protocol registrations tied to this event, so a later installation cannot signal a
  // closed one. erase returns the next element, hence no step in that case.
  for (auto It = Notifies.begin(); It != Notifies.end();) It = It->second == Ev ? Notifies.erase(It) : It + 1;
  return I().Done(Fn::CloseEvent, Failed ? S : EFI_SUCCESS);
}

EFI_STATUS EFIAPI FakeCheckEvent(EFI_EVENT Event) {
  EFI_STATUS S;
  if (I().Inject(Fn::CheckEvent, &S)) return I().Done(Fn::CheckEvent, S);
  FakeEvent *Ev = I().EventOf(Event);
  if (Ev == nullptr || (Ev->Type & EVT_NOTIFY_SIGNAL) != 0) return I().Done(Fn::CheckEvent, EFI_INVALID_PARAMETER);
  // A successful check uses up the signal: the next one returns EFI_NOT_READY until the event is
  // signalled again.
  const bool Signalled = Ev->Pending;
  Ev->Pending = false;
  return I().Done(Fn::CheckEvent, Signalled ? EFI_SUCCESS : EFI_NOT_READY);
}

EFI_STATUS EFIAPI FakeStall(UINTN Microseconds) {
  // Waiting above TPL_CALLBACK holds up everything that could end the wait.
  if (I().Fw.Tpl > TPL_CALLBACK) Die("Stall above TPL_CALLBACK");
  // The wait is noted and a pending token completed before Inject, so both happen even if Stall is
  // made to fail.
  I().Fw.Stalls.push_back(Microseconds);
  CompletePendingToken(I());
  EFI_STATUS S;
  if (I().Inject(Fn::Stall, &S)) return I().Done(Fn::Stall, S);
  return I().Done(Fn::Stall, EFI_SUCCESS);
}

}  // namespace

void ServeTplAndEvents(Firmware::Impl &F) {
  F.Bs.RaiseTPL = FakeRaiseTPL;
  F.Bs.RestoreTPL = FakeRestoreTPL;
  F.Bs.CreateEvent = FakeCreateEvent;
  F.Bs.CreateEventEx = FakeCreateEventEx;
  F.Bs.SetTimer = FakeSetTimer;
  F.Bs.SignalEvent = FakeSignalEvent;
  F.Bs.CloseEvent = FakeCloseEvent;
  F.Bs.Stall = FakeStall;
  F.Bs.CheckEvent = FakeCheckEvent;
}

// Compares addresses without dereferencing E, so a garbage handle is harmless to look up. Unknown
// and closed events both count as bad uses and give null.
FakeEvent *Firmware::Impl::EventOf(EFI_EVENT E) {
  for (auto &Ev : Events)
    if (Ev.get() == E) {
      if (!Ev->Closed) return Ev.get();
      break;
    }
  ++BadEventUses;
  return nullptr;
}

// Picks one event per round and searches again, because a notification may signal, create or close
// others. Equal levels run in creation order: from level 4, pending events at 8, 16 and 8 run as
// 16, first 8, second 8. Floor can hold back more than the current level does.
void Firmware::Impl::Dispatch(EFI_TPL Floor) {
  for (;;) {
    FakeEvent *Next = nullptr;
    for (auto &Ev : Events)
      if (Ev->Pending && !Ev->Closed && Ev->Tpl > Fw.Tpl && Ev->Tpl > Floor && (Next == nullptr || Ev->Tpl > Next->Tpl))
        Next = Ev.get();
    if (Next == nullptr) return;
    // Cleared before the call, so an event signalled again inside its own notification runs once
    // more.
    Next->Pending = false;
    const EFI_TPL Saved = Fw.Tpl;
    Fw.Tpl = Next->Tpl;
    ++NotifyDepth;
    Next->Notify(Next, Next->Context);
    --NotifyDepth;
    if (Fw.Tpl != Next->Tpl) Die("a notification function returned at another TPL than it was called at");
    Fw.Tpl = Saved;
  }
}

void Firmware::Impl::Signal(FakeEvent *Ev) {
  // Signalling one member marks each open event of its group, itself included.
  if (Ev->InGroup) {
    for (auto &Other : Events)
      if (!Other->Closed && Other->InGroup && GuidEqual(Other->Group, Ev->Group)) Other->Pending = true;
  } else {
    Ev->Pending = true;
  }
}

void Firmware::Impl::RunAsNotification(const std::function<void()> &Action, EFI_TPL Tpl) {
  const EFI_TPL Saved = Fw.Tpl;
  Fw.Tpl = Tpl;
  ++NotifyDepth;
  Action();
  --NotifyDepth;
  Fw.Tpl = Saved;
  // Events that the action signalled may have been held back by its level, so they get their turn
  // once the old level is back.
  Dispatch();
}

void Firmware::Impl::MaybeInterrupt() {
  for (Interrupt *Due : {&After, &Waiting}) {
    // After ExitBootServices no timer or event is left to interrupt anything.
    if (!Due->Action || Fw.CallRecord.size() < Due->AfterCall || Fw.Tpl >= Due->Tpl || BootServicesExited) continue;
    // The action is taken out before it runs: its own calls come back here and would start it
    // again. It may also set a new interrupt, which then survives.
    std::function<void()> Action = std::move(Due->Action);
    Due->Action = nullptr;
    RunAsNotification(Action, Due->Tpl);
  }
}

// Runs before RaiseTPL changes the level, so the action lands just ahead of the Nth raise.
void Firmware::Impl::EnterRaise() {
  ++RaisesEntered;
  if (RaisesEntered != BeforeRaiseNth || !BeforeRaise.Action) return;
  Interrupt Due = std::move(BeforeRaise);
  BeforeRaise = Interrupt{};
  BeforeRaiseNth = 0;
  if (Fw.Tpl < Due.Tpl) {
    RunAsNotification(Due.Action, Due.Tpl);
  } else {
    // At this level the action cannot interrupt, so it waits with no call limit. An action for 16
    // that falls due at 16 runs after a call that finds the level below 16.
    Due.AfterCall = 0;
    Waiting = std::move(Due);
  }
}

void Firmware::InterruptAfter(size_t Call, std::function<void()> Action, EFI_TPL Tpl) {
  // Call is compared with the length of the call record, so Calls().size() + 1 means after the
  // next recorded call. An earlier pending action is replaced.
  P->After = Interrupt{std::move(Action), Tpl, Call};
}

void Firmware::InterruptBeforeRaise(int Nth, std::function<void()> Action, EFI_TPL Tpl) {
  P->BeforeRaise = Interrupt{std::move(Action), Tpl, 0};
  // Nth counts from the first raise: with RaisesEntered() at 5, the next one is 6. A number
  // already passed never matches.
  P->BeforeRaiseNth = Nth;
}

int Firmware::RaisesEntered() const { return P->RaisesEntered; }
unsigned Firmware::NotifyDepth() const { return P->NotifyDepth; }

size_t Firmware::LiveEvents() const {
  size_t N = 0;
  for (const auto &Ev : P->Events) N += !Ev->Closed;
  return N;
}

size_t Firmware::ArmedTimers() const {
  size_t N = 0;
  for (const auto &Ev : P->Events) N += !Ev->Closed && Ev->Armed;
  return N;
}

void Firmware::FireTimers() {
  // All armed timers are marked before the first notification runs, so level decides the order.
  // Armed stays set, and the next call fires them again.
  for (auto &Ev : P->Events)
    if (!Ev->Closed && Ev->Armed) Ev->Pending = true;
  P->Dispatch();
}

size_t Firmware::BadEventUses() const { return P->BadEventUses; }

}  // namespace fake
