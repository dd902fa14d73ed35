// The network output: the backlog, the stages from a NIC to an address, the
// RFC 5424 messages and their sending; the rules are in driver/syslog.h.
#include "driver/syslog.h"

#include "driver/clock.h"
#include "driver/log_file.h"
#include "driver/state.h"
#include "print/console.h"
#include "print/print.h"
#include "uefi/scoped.h"
#include "uefi/services.h"
#include "volume/volume.h"

namespace {

SYSLOG_STATE &S() { return gLogger.Syslog; }

constexpr UINT32 kMask = SYSLOG_BACKLOG_BYTES - 1;
static_assert((SYSLOG_BACKLOG_BYTES & kMask) == 0 && SYSLOG_BACKLOG_BYTES <= 1u << 31,
              "the backlog's size is a power of two, positions 32 bits");

using RECORD = SYSLOG_RECORD;

UINT32 RecordBytes(UINTN Length) { return static_cast<UINT32>((sizeof(RECORD) + Length + 7) & ~UINTN{7}); }

// The record at the head, when its writer finished it.
bool AtHead(RECORD *R) {
  SYSLOG_STATE &St = S();
  if (St.Backlog == nullptr) return false;
  const UINT64 First = __atomic_load_n(reinterpret_cast<UINT64 *>(St.Backlog + (St.Head & kMask)), __ATOMIC_ACQUIRE);
  __builtin_memcpy(R, &First, sizeof First);
  R->Milliseconds = *reinterpret_cast<const UINT64 *>(St.Backlog + ((St.Head + 8) & kMask));
  return R->Whole == 1;
}

// The lines of Size bytes of Text, as the timer splits them.
UINT32 LinesOf(const CHAR8 *Text, UINTN Size) {
  UINT32 Lines = 0;
  for (UINTN I = 0; I < Size; ++I) Lines += Text[I] == '\n' || I + 1 == Size;
  return Lines;
}

// Size bytes at the backlog's position At, in the two runs they may wrap
// into, to or from Bytes.
void Move(CHAR8 *Bytes, UINT32 At, UINTN Size, bool ToBacklog) {
  for (UINTN Done = 0; Done < Size;) {
    const UINTN Offset = (At + Done) & kMask;
    const UINTN Run = Size - Done < SYSLOG_BACKLOG_BYTES - Offset ? Size - Done : SYSLOG_BACKLOG_BYTES - Offset;
    CHAR8 *const Ring = S().Backlog + Offset;
    if (ToBacklog) CopyBytes(Ring, Bytes + Done, Run);
    else CopyBytes(Bytes + Done, Ring, Run);
    Done += Run;
  }
}

void Copy(void *To, UINT32 From, UINTN Size) { Move(static_cast<CHAR8 *>(To), From, Size, false); }
void Store(UINT32 To, const void *From, UINTN Size) {
  Move(const_cast<CHAR8 *>(static_cast<const CHAR8 *>(From)), To, Size, true);
}

// The byte of the backlog at position At.
CHAR8 ByteAt(UINT32 At) { return S().Backlog[At & kMask]; }

// Where the line of the head's text that starts at Offset ends: its line
// feed, or the text's end.
UINT32 LineEnd(UINT32 Offset) {
  SYSLOG_STATE &St = S();
  while (Offset < St.Sending.Length && ByteAt(St.Head + sizeof(RECORD) + Offset) != '\n') ++Offset;
  return Offset;
}

// The head's line at St.Line is done with: sent, or lost. A record whose
// last line it was is zeroed, so that no later record's start reads as
// whole before its writer stores it, and leaves the backlog.
void NextLine(bool Sent) {
  SYSLOG_STATE &St = S();
  const RECORD &R = St.Sending;
  // Lines before a record's first found no room: its sequence number
  // counts them, its message tells them.
  const UINT32 NoRoom = St.Line == 0 ? R.LostBefore - St.LostSeen : 0;
  St.LostSeen = R.LostBefore;
  St.Sequence += NoRoom + 1;
  St.Tries = 0;
  if (Sent) {
    ++St.Sent;
    St.Lost = 0;
  } else {
    ++St.Dropped;
    St.Lost += NoRoom + 1;
  }
  St.Line = LineEnd(St.Line) + 1;
  if (St.Line < R.Length) return;
  St.Line = 0;
  const UINT32 Bytes = RecordBytes(R.Length);
  for (UINT32 I = 0; I < Bytes; I += 8) *reinterpret_cast<UINT64 *>(St.Backlog + ((St.Head + I) & kMask)) = 0;
  __atomic_store_n(&St.Head, St.Head + Bytes, __ATOMIC_RELEASE);
}

// What waits whole is lost; the stage is Stage from here.
void DropWaiting(SYSLOG_STAGE Stage) {
  SYSLOG_STATE &St = S();
  St.Stage = Stage;
  while (AtHead(&St.Sending)) NextLine(false);
}

void Fail(const CHAR8 *Why, EFI_STATUS Status) {
  ConsoleSay("Logger syslog: %a (%r), no network log\n", Why, Status);
  DropWaiting(SYSLOG_STAGE::Failed);
  S().LogOpen = FALSE;  // the log goes on in the file alone
}

// Days in month M of year Y (the Gregorian calendar).
UINT64 DaysIn(UINT64 Y, UINT64 M) {
  if (M == 2) return Y % 4 == 0 && (Y % 100 != 0 || Y % 400 == 0) ? 29 : 28;
  return 30 + ((M + M / 8) & 1);
}

// The firmware's clock at the driver's millisecond Now: its date, and the
// milliseconds of that day in UTC at the driver's start (a zone or the
// time since may put them outside the day). A clock without a time zone is
// taken to be in UTC. Year 0 when it cannot be trusted.
void ReadClock(UINT64 Now) {
  SYSLOG_STATE &St = S();
  St.Year = 0;
  EFI_TIME T;
  if (!Succeeded(gST->RuntimeServices->GetTime(&T, nullptr))) return;
  // A clock never set reads a year long past; a month or day out of range
  // would make no date.
  if (T.Year < 2000 || T.Year > 9999 || T.Month - 1u > 11 || T.Day == 0 || T.Day > DaysIn(T.Year, T.Month)) return;
  const INT64 Zone = T.TimeZone == 0x07FF ? 0 : T.TimeZone;  // local time is UTC - TimeZone minutes
  if (Zone < -1440 || Zone > 1440) return;
  St.Year = T.Year;
  St.Month = T.Month;
  St.Day = T.Day;
  St.DayMs = ((T.Hour * 60 + T.Minute + Zone) * 60 + T.Second) * 1000 + T.Nanosecond / 1000000 -
             static_cast<INT64>(Now);
}

// Format into At: at most Capacity bytes, with the engine's scratch room
// (2 * Capacity + 4 bytes) there. The bytes stored.
UINTN EFIAPI FormatAt(CHAR8 *At, UINTN Capacity, const CHAR8 *Format, ...) {
  VA_LIST Args;
  VA_START(Args, Format);
  const UINTN Stored = FormatLine(At, Capacity, Format, &Args);
  VA_END(Args);
  return Stored;
}

constexpr UINTN kStampBytes = 24;  // 2026-12-24T05:40:07.123Z
constexpr UINTN kHeaderBytes = 192;
constexpr UINTN kLostBytes = 32;
// The header, the lost count and the longest text; and the engine's room
// behind each.
static_assert(kHeaderBytes + kLostBytes + SYSLOG_MESSAGE_MAX <= SYSLOG_DATAGRAM_BYTES &&
                  2 * kHeaderBytes + 4 <= SYSLOG_DATAGRAM_BYTES &&
                  kHeaderBytes + 2 * kLostBytes + 4 <= SYSLOG_DATAGRAM_BYTES,
              "a datagram's room");
static_assert(7 + kStampBytes + 1 + LOGGER_SYSLOG_HOST_MAX + 1 + LOGGER_TAG_MAX + 23 + 10 + 3 <= kHeaderBytes,
              "the longest header");

// RFC 5424's TIMESTAMP of the driver's millisecond Ms into Stamp
// (2 * kStampBytes + 4 bytes): 2026-12-24T05:40:07.123Z, or the nil value.
void PutTimestamp(CHAR8 *Stamp, UINT64 Ms) {
  const SYSLOG_STATE &St = S();
  if (St.Year == 0) {
    Stamp[0] = '-';
    Stamp[1] = '\0';
    return;
  }
  // From the clock's day, a day at a time.
  constexpr INT64 kDay = 86400000;
  UINT64 Y = St.Year, M = St.Month, D = St.Day;
  INT64 T = St.DayMs + static_cast<INT64>(Ms);
  for (; T < 0; T += kDay) {
    if (--D == 0 && --M == 0) M = 12, --Y;
    if (D == 0) D = DaysIn(Y, M);
  }
  for (; T >= kDay; T -= kDay) {
    if (++D > DaysIn(Y, M)) D = 1, ++M;
    if (M > 12) M = 1, ++Y;
  }
  Stamp[FormatAt(Stamp, kStampBytes, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", Y, M, D, T / 3600000, T / 60000 % 60,
                 T / 1000 % 60, T % 1000)] = '\0';
}

// The message of the head's line at St.Line into the datagram.
void BuildDatagram() {
  SYSLOG_STATE &St = S();
  const RECORD &R = St.Sending;
  CHAR8 *const Start = St.Backlog + SYSLOG_BACKLOG_BYTES;
  CHAR8 Stamp[2 * kStampBytes + 4];
  PutTimestamp(Stamp, R.Milliseconds);
  // APP-NAME is printable ASCII: anything else in the tag becomes '_'.
  CHAR8 App[LOGGER_TAG_MAX + 1];
  const CHAR8 *Tag = gLogger.Settings.Tag[0] != '\0' ? gLogger.Settings.Tag : "vuvovuvu";
  UINTN N = 0;
  for (; Tag[N] != '\0'; ++N) App[N] = Tag[N] > ' ' && Tag[N] < 0x7F ? Tag[N] : '_';
  App[N] = '\0';
  const UINT32 NoRoom = St.Line == 0 ? R.LostBefore - St.LostSeen : 0;
  CHAR8 *At = Start + FormatAt(Start, kHeaderBytes, "<%u>1 %a %a %a - - [meta sequenceId=\"%u\"] ",
                               UINTN{St.Facility} * 8 + R.Severity, Stamp, St.Host[0] != '\0' ? St.Host : "-", App,
                               UINTN{St.Sequence + NoRoom + 1});
  // Where the lines lost fell: before this one (no room when they came),
  // or at the head (sent and failed) since the last message went out.
  if (St.Lost + NoRoom != 0) At += FormatAt(At, kLostBytes, "(%u lines lost) ", UINTN{St.Lost + NoRoom});
  const UINT32 End = LineEnd(St.Line);
  UINT32 Size = End - St.Line;
  if (Size > 0 && ByteAt(St.Head + sizeof R + End - 1) == '\r') --Size;
  if (Size > SYSLOG_MESSAGE_MAX) Size = SYSLOG_MESSAGE_MAX;
  Copy(At, St.Head + sizeof R + St.Line, Size);
  St.DatagramLength = static_cast<UINT32>(At + Size - Start);
}

// The UDP4 service of the first NIC that has one, the child and its policy.
void Connect() {
  SYSLOG_STATE &St = S();
  ReadClock(MillisecondsSinceStart());
  HandleBuffer Services;
  // At a boot option's start the firmware has often connected no NIC.
  for (;;) {
    if (SucceededOrWarned(Services.LocateByProtocol(&EFI_UDP4_SERVICE_BINDING_PROTOCOL_GUID)) && Services.Size() > 0)
      break;
    if (St.Connected) return Fail("no network interface", EFI_NOT_FOUND);
    (void)ConnectPciClass(PCI_CLASS_NETWORK);  // the look again tells
    St.Connected = TRUE;
  }
  const EFI_HANDLE Nic = Services[0];
  void *Binding = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(Nic, &EFI_UDP4_SERVICE_BINDING_PROTOCOL_GUID, &Binding);
  if (!Succeeded(Status)) return Fail("no UDP child", Status);
  EFI_IP4_CONFIG2_PROTOCOL *Config = nullptr;
  if (Succeeded(HandleProtocolOf(Nic, &Config))) {
    // Before the first Configure, which starts the address's negotiation
    // with the policy it finds. One that cannot be set may be static and
    // configured already: Configure tells.
    const EFI_IP4_CONFIG2_POLICY Dhcp = Ip4Config2PolicyDhcp;
    (void)Config->SetData(Config, Ip4Config2DataTypePolicy, sizeof Dhcp, &Dhcp);
    EFI_IP4_CONFIG2_INTERFACE_INFO Info;
    UINTN Size = sizeof Info;
    if (St.Host[0] == '\0' && Succeeded(Config->GetData(Config, Ip4Config2DataTypeInterfaceInfo, &Size, &Info)) &&
        Info.HwAddressSize >= 6 && Info.HwAddressSize <= 16) {
      // A stable name for the machine: its MAC, as 52-54-00-12-34-56.
      CHAR8 *At = St.Host;
      for (UINT32 I = 0; I < Info.HwAddressSize; ++I) {
        *At++ = "0123456789abcdef"[Info.HwAddress[I] >> 4];
        *At++ = "0123456789abcdef"[Info.HwAddress[I] & 15];
        *At++ = '-';
      }
      At[-1] = '\0';
    }
  }
  St.Binding = static_cast<EFI_SERVICE_BINDING_PROTOCOL *>(Binding);
  EFI_HANDLE Child = nullptr;
  Status = St.Binding->CreateChild(St.Binding, &Child);
  if (Succeeded(Status)) {
    St.Child = Child;
    Status = HandleProtocolOf(Child, &St.Udp);
  }
  EFI_EVENT Event = nullptr;
  if (Succeeded(Status)) Status = gBS->CreateEvent(0, 0, nullptr, nullptr, &Event);
  if (!Succeeded(Status)) return Fail("no UDP child", Status);
  St.TokenEvent = Event;
  St.Stage = SYSLOG_STAGE::Address;
  St.Since = MillisecondsSinceStart();
}

void ConfigureChild() {
  SYSLOG_STATE &St = S();
  EFI_UDP4_CONFIG_DATA C = {};
  C.TimeToLive = 64;
  C.UseDefaultAddress = TRUE;
  for (UINTN I = 0; I < 4; ++I) C.RemoteAddress.Addr[I] = St.Address[I];
  C.RemotePort = St.Port;
  const EFI_STATUS Status = St.Udp->Configure(St.Udp, &C);
  if (Succeeded(Status)) {
    St.Stage = SYSLOG_STAGE::Up;
  } else if (Status != EFI_NO_MAPPING) {
    Fail("UDP refused the target", Status);
  } else if (MillisecondsSinceStart() - St.Since > SYSLOG_ADDRESS_MS) {
    Fail("no address in time", Status);
  }
}

// Sends while the firmware takes datagrams at once: a datagram costs the
// stack many times what a line costs its writer, so while lines keep coming
// a tick sends a few only, and the backlog drains in the writer's pauses.
void Send() {
  SYSLOG_STATE &St = S();
  const UINTN Most = St.Busy ? SYSLOG_BUSY_BURST : SYSLOG_IDLE_BURST;
  St.Busy = FALSE;
  for (UINTN Burst = 0; Burst < Most; ++Burst) {
    if (St.InFlight) {
      // The stack may complete it only when polled.
      if (!Succeeded(gBS->CheckEvent(St.TokenEvent))) {
        (void)St.Udp->Poll(St.Udp);  // what it found is in the token's event
        if (!Succeeded(gBS->CheckEvent(St.TokenEvent))) return;
      }
      St.InFlight = FALSE;
      const bool Sent = Succeeded(St.Token.Status);
      if (Sent || St.Tries >= SYSLOG_TRIES) NextLine(Sent);
      // A NIC whose queue is full fails the next at once too: the next try
      // waits for the next tick.
      if (!Sent) return;
    }
    if (St.Tries == 0) {
      if (!AtHead(&St.Sending)) return;
      BuildDatagram();
    }
    St.TxData = EFI_UDP4_TRANSMIT_DATA{};
    St.TxData.DataLength = St.TxData.FragmentTable[0].FragmentLength = St.DatagramLength;
    St.TxData.FragmentCount = 1;
    St.TxData.FragmentTable[0].FragmentBuffer = St.Backlog + SYSLOG_BACKLOG_BYTES;
    St.Token = EFI_UDP4_COMPLETION_TOKEN{St.TokenEvent, EFI_NOT_READY, &St.TxData};
    ++St.Tries;
    if (!Succeeded(St.Udp->Transmit(St.Udp, &St.Token))) {
      // Tried again at the next tick, a bounded number of times.
      if (St.Tries >= SYSLOG_TRIES) NextLine(false);
      return;
    }
    St.InFlight = TRUE;
  }
}

void DestroyChild() {
  SYSLOG_STATE &St = S();
  if (St.Udp != nullptr) {
    // A pending transmit is cancelled with the configuration; the child
    // goes whatever it answers.
    (void)St.Udp->Configure(St.Udp, nullptr);
    St.Udp = nullptr;
  }
  // Fails only for a child that is not this service's.
  if (St.Child != nullptr) (void)St.Binding->DestroyChild(St.Binding, St.Child);
  St.Child = nullptr;
  St.InFlight = FALSE;
  if (St.TokenEvent != nullptr) (void)gBS->CloseEvent(St.TokenEvent);  // fails only for no event
  St.TokenEvent = nullptr;
}

void EFIAPI OnSyslogTimer(EFI_EVENT, void *) { SyslogPump(); }

}  // namespace

EFI_STATUS SyslogSetTarget(const UINT8 Address[4], UINT16 Port, UINT8 Facility, const CHAR8 *Host) {
  SYSLOG_STATE &St = S();
  SyslogFinish(0);
  const bool On = (Address[0] | Address[1] | Address[2] | Address[3]) != 0;
  if (On && St.Backlog == nullptr) {
    St.Backlog = static_cast<CHAR8 *>(AllocateBootPool(SYSLOG_BACKLOG_BYTES + SYSLOG_DATAGRAM_BYTES));
    // No record in it is whole; positions go on from here for good.
    if (St.Backlog != nullptr) __builtin_memset(St.Backlog, 0, SYSLOG_BACKLOG_BYTES);
    St.Head = static_cast<UINT32>(St.Claim >> 32);
  }
  if (On && St.Timer == nullptr) {
    // A warning still made the event; it is closed like any other.
    if (!SucceededOrWarned(
            gBS->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnSyslogTimer, nullptr, &St.Timer)))
      St.Timer = nullptr;
    else if (!SucceededOrWarned(gBS->SetTimer(St.Timer, TimerPeriodic, SYSLOG_TICK_100NS))) SyslogStop();
  }
  RaisedTpl Raised(TPL_NOTIFY);
  St.Stage = SYSLOG_STAGE::Off;
  if (!On) return EFI_SUCCESS;
  if (St.Backlog == nullptr || St.Timer == nullptr) return EFI_OUT_OF_RESOURCES;
  for (UINTN I = 0; I < 4; ++I) St.Address[I] = Address[I];
  St.Port = Port;
  St.Facility = Facility;
  UINTN I = 0;
  for (; Host != nullptr && Host[I] != '\0' && I < sizeof St.Host - 1; ++I) St.Host[I] = Host[I];
  St.Host[I] = '\0';
  St.Stage = SYSLOG_STAGE::Connect;
  St.Connected = FALSE;
  // The count of lines lost for want of room starts again; a writer in the
  // middle of a text keeps the position it claimed.
  (void)__atomic_fetch_and(&St.Claim, ~UINT64{0xFFFFFFFF}, __ATOMIC_SEQ_CST);  // what it was is not wanted
  St.Sequence = St.Lost = St.LostSeen = 0;
  St.Sent = St.Dropped = 0;
  return EFI_SUCCESS;
}

UINT64 SyslogWaiting() {
  SYSLOG_STATE &St = S();
  if (St.Backlog == nullptr) return 0;
  // The lines of the whole records from the head on, less those of the
  // head's sent already.
  UINT64 Lines = 0;
  UINT32 At = St.Head;
  for (UINT32 Left = SYSLOG_BACKLOG_BYTES; Left > 0;) {
    RECORD R;
    Copy(&R, At, sizeof R);
    if (R.Whole != 1) break;
    // Its last line whether a line feed ends it or not, and one for each
    // line feed before its last byte.
    UINT32 I = At == St.Head ? St.Line : 0;
    Lines += I < R.Length;
    for (; I + 1 < R.Length; ++I) Lines += ByteAt(At + sizeof R + I) == '\n';
    const UINT32 Bytes = RecordBytes(R.Length);
    if (Bytes > Left) break;
    Left -= Bytes;
    At += Bytes;
  }
  return Lines;
}

bool SyslogCanTake() { return S().Stage != SYSLOG_STAGE::Off && S().Stage != SYSLOG_STAGE::Failed; }

void SyslogAccept(const CHAR8 *Text, UINTN Length, bool Important) {
  SYSLOG_STATE &St = S();
  if (!St.LogOpen || !SyslogCanTake()) return;
  // No TPL is raised, no line feed looked for and nothing sent here, so
  // that a text costs its writer a copy: it claims its room at once, is
  // copied, then marked whole; the timer splits it into lines. A writer at
  // a higher TPL that interrupts one claims the room after it; the timer
  // sends in the order claimed, and waits at a record not yet whole.
  const UINT64 Now = MillisecondsSinceStart();
  while (Length > 0) {
    UINTN Size = Length;
    if (Size > SYSLOG_RECORD_TEXT_MAX) {
      // The rest of a longer text goes in records of its own, from a line's
      // start; a line longer than that is cut.
      Size = SYSLOG_RECORD_TEXT_MAX;
      while (Size > 0 && Text[Size - 1] != '\n') --Size;
      if (Size == 0) {
        Size = SYSLOG_RECORD_TEXT_MAX;
        while (Size < Length && Text[Size] != '\n') ++Size;
      }
    }
    const UINT32 Bytes = RecordBytes(Size < SYSLOG_RECORD_TEXT_MAX ? Size : SYSLOG_RECORD_TEXT_MAX);
    UINT64 Claim = St.Claim, Next;
    bool Room;
    do {
      const UINT32 At = static_cast<UINT32>(Claim >> 32);
      Room = SYSLOG_BACKLOG_BYTES - (At - __atomic_load_n(&St.Head, __ATOMIC_ACQUIRE)) >= Bytes;
      Next = Room ? Claim + (UINT64{Bytes} << 32) : Claim + LinesOf(Text, Size);
    } while (!__atomic_compare_exchange_n(&St.Claim, &Claim, Next, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST));
    if (Room) {
      St.Busy = TRUE;
      const UINT32 At = static_cast<UINT32>(Claim >> 32);
      const RECORD R = {static_cast<UINT16>(Bytes - sizeof(RECORD) < Size ? Bytes - sizeof(RECORD) : Size),
                        Important ? SYSLOG_SEVERITY_NOTICE : SYSLOG_SEVERITY_INFO, 1, static_cast<UINT32>(Claim), Now};
      *reinterpret_cast<UINT64 *>(St.Backlog + ((At + 8) & kMask)) = Now;  // 8-aligned: never wraps
      Store(At + sizeof R, Text, R.Length);
      UINT64 First;
      __builtin_memcpy(&First, &R, sizeof First);
      __atomic_store_n(reinterpret_cast<UINT64 *>(St.Backlog + (At & kMask)), First, __ATOMIC_RELEASE);
    }
    Text += Size;
    Length -= Size;
  }
}

void SyslogPump() {
  SYSLOG_STATE &St = S();
  // A timer tick inside a pump under way (the hand-off's) waits its turn.
  if (St.Pumping) return;
  St.Pumping = TRUE;
  if (St.Stage == SYSLOG_STAGE::Connect) Connect();
  else if (St.Stage == SYSLOG_STAGE::Address) ConfigureChild();
  if (St.Stage == SYSLOG_STAGE::Up) Send();
  St.Pumping = FALSE;
}

void SyslogFinish(UINT64 Milliseconds) {
  SYSLOG_STATE &St = S();
  St.LogOpen = FALSE;
  const UINT64 Start = MillisecondsSinceStart();
  // The stack's own timers (DHCP's among them) run meanwhile: this waits
  // at the caller's level. Bounded by the count of waits too, should the
  // clock stand still.
  for (UINT64 Waited = 0; SyslogCanTake() && (SyslogWaiting() > 0 || St.InFlight) && Waited < Milliseconds &&
                          MillisecondsSinceStart() - Start < Milliseconds;
       ++Waited) {
    SyslogPump();
    (void)gBS->Stall(1000);  // a short one only shortens the wait
  }
  // A token ends when the stack has handed the datagram to the NIC, which
  // may not have sent it yet; the firmware resets the NIC at the hand-off,
  // and what is still in its queue then is lost: time for it to go out.
  for (UINTN Waited = 0; St.Udp != nullptr && St.Sent != 0 && Waited < SYSLOG_SETTLE_MS; ++Waited) {
    (void)St.Udp->Poll(St.Udp);  // what it finds is the NIC's business now
    (void)gBS->Stall(1000);      // a short one only shortens the wait
  }
  DestroyChild();
  // Nothing of the network is called again: the OS may own the NIC next.
  if (St.Stage != SYSLOG_STAGE::Failed) DropWaiting(SYSLOG_STAGE::Off);
}

void SyslogStop() {
  SYSLOG_STATE &St = S();
  SyslogFinish(SYSLOG_FINISH_MS);
  St.Stage = SYSLOG_STAGE::Off;
  if (St.Timer != nullptr) (void)gBS->CloseEvent(St.Timer);  // fails only for no event
  St.Timer = nullptr;
  PoolBuffer Backlog(St.Backlog);
  St.Backlog = nullptr;
}
