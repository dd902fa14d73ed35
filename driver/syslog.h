// The network output: every line of the log as one RFC 5424 message over
// UDP to a syslog server. Lines wait in a backlog of its own and go out in
// the background, from its own timer at TPL_CALLBACK, once the NIC is
// connected and has its address; nothing a client calls waits for that.
//
// - Its stages: Off (no target), Connect (find the UDP4 service, connecting
//   the network controllers when there is none: at the entry for a target
//   of the load options, else at the first tick), Address
//   (UDP4 Configure answers EFI_NO_MAPPING while DHCP runs), Up (sending),
//   Failed (no interface, no address within SYSLOG_ADDRESS_MS: a console
//   line once; the file log goes on).
// - The backlog takes lines at any TPL up to TPL_NOTIFY. When it is full
//   the newest line is dropped (the start of a run tells most); the
//   sequence number still counts it, and the next message says how many
//   were lost before it: "(N lines lost) text".
// - A writer raises no TPL and sends nothing: a text claims its room and
//   its place in the order at once (one compare-and-swap), is copied,
//   then marked whole; the timer splits it into lines and sends them, a
//   few datagrams a tick while texts keep coming, more once they pause.
// - One datagram is with the firmware at a time, so the server gets them
//   in order; one whose token ends in an error is sent again at the next
//   tick, up to SYSLOG_TRIES sends in all, then counted lost.
// - Before the hand-off to an OS, at a reset and at unload, what waits is
//   sent for at most SYSLOG_FINISH_MS, the NIC given SYSLOG_SETTLE_MS more
//   to send what it took, then the UDP child is destroyed.
// - The driver listens for nothing: no Receive is ever posted.
#pragma once

#include "uefi/network.h"

// A power of two: 1700 texts of 60 bytes, a burst of a second at full
// speed, or half a minute at 50 lines a second.
constexpr UINTN SYSLOG_BACKLOG_BYTES = 131072;
constexpr UINTN SYSLOG_MESSAGE_MAX = 1024;       // bytes of a line's text in a message; the rest is cut
constexpr UINTN SYSLOG_RECORD_TEXT_MAX = 16384;  // bytes of a text in one record: a longer one takes more
constexpr UINTN SYSLOG_DATAGRAM_BYTES = 1280;    // the header, a lost count and the longest text
constexpr UINTN SYSLOG_TRIES = 5;                // a tick apart
// Datagrams a tick sends at most: while lines came since the last tick
// (about 2 % of the processor in OVMF under TCG, where one costs some 50 us),
// and otherwise.
constexpr UINTN SYSLOG_BUSY_BURST = 4;
constexpr UINTN SYSLOG_IDLE_BURST = 64;
constexpr UINT64 SYSLOG_TICK_100NS = 100000;  // 10 ms
constexpr UINT64 SYSLOG_ADDRESS_MS = 15000;
constexpr UINT64 SYSLOG_FINISH_MS = 5000;  // time enough for DHCP, when the address is not up yet
constexpr UINTN SYSLOG_SETTLE_MS = 20;     // then for the NIC's queue, once something was sent
constexpr UINT8 SYSLOG_SEVERITY_INFO = 6;
constexpr UINT8 SYSLOG_SEVERITY_NOTICE = 5;  // a line written with LOGGER_LINE_IMPORTANT

enum class SYSLOG_STAGE : UINT8 { Off, Connect, Address, Up, Failed };

// What stands before each text in the backlog, at a multiple of 8 bytes:
// its first word, stored last and at once, says the record is whole.
struct SYSLOG_RECORD {
  UINT16 Length;  // of the text, at most SYSLOG_RECORD_TEXT_MAX
  UINT8 Severity;
  UINT8 Whole;          // 1 once written; 0 where no writer finished one
  UINT32 LostBefore;    // lines lost for want of room before it since the target was set
  UINT64 Milliseconds;  // the driver's clock when it was accepted
};
static_assert(sizeof(SYSLOG_RECORD) == 16, "a record's head");

struct SYSLOG_STATE {
  SYSLOG_STAGE Stage;
  BOOLEAN LogOpen;    // the open log goes to the network
  BOOLEAN Pumping;    // a pump is under way: the timer does not start another
  BOOLEAN InFlight;   // the token is with the firmware
  BOOLEAN Connected;  // the network controllers were connected once
  BOOLEAN Busy;       // a text came since the last tick
  UINT8 Tries;        // sends of the message at the backlog's head
  UINT8 Address[4];
  UINT16 Port;
  UINT8 Facility;
  CHAR8 Host[49];   // as given, else the NIC's MAC once known; empty: the nil value
  UINT32 Sequence;  // of the last line sent or lost at the head
  UINT32 LostSeen;  // the LostBefore of the record whose first line was done with last
  UINT32 Line;      // where the head record's next line starts in its text
  UINT32 Lost;      // lines lost at the head (every send failed) since the last message sent
  UINT64 Sent;      // lines the server was sent
  UINT64 Dropped;   // lines lost at the head: every try failed, no address in time
  UINT16 Year;      // of the firmware's clock when it was read; 0: it cannot be trusted
  UINT8 Month;
  UINT8 Day;
  INT64 DayMs;     // that day's milliseconds in UTC at the driver's start
  UINT64 Since;    // the driver's milliseconds when the stage began
  CHAR8 *Backlog;  // pool: SYSLOG_BACKLOG_BYTES, then the datagram
  // The writers': (position << 32) | the lines lost for want of room, both
  // claimed at once.
  volatile UINT64 Claim;
  volatile UINT32 Head;   // position in the backlog, modulo its size; [Head, Claim's) waits
  SYSLOG_RECORD Sending;  // the head's, while its lines are sent
  UINT32 DatagramLength;
  EFI_EVENT Timer;
  EFI_EVENT TokenEvent;  // signalled by the firmware, no notification: looked at
  EFI_SERVICE_BINDING_PROTOCOL *Binding;
  EFI_HANDLE Child;
  EFI_UDP4_PROTOCOL *Udp;
  EFI_UDP4_COMPLETION_TOKEN Token;
  EFI_UDP4_TRANSMIT_DATA TxData;
};

// From TPL_CALLBACK or below: the target (Address of all zeros: none), the
// backlog and the timer; the stage starts anew. EFI_OUT_OF_RESOURCES when
// the backlog or the timer could not be had: the target stays off.
[[nodiscard]] EFI_STATUS SyslogSetTarget(const UINT8 Address[4], UINT16 Port, UINT8 Facility, const CHAR8 *Host);
// Lines accepted and not yet sent or lost.
UINT64 SyslogWaiting();
// Whether a target is set that may still take lines.
bool SyslogCanTake();
// Any TPL up to TPL_NOTIFY: the lines of Text (Length bytes) into the
// backlog, stamped now, each one message.
void SyslogAccept(const CHAR8 *Text, UINTN Length, bool Important);
// The timer's work, from TPL_CALLBACK or below.
void SyslogPump();
// From TPL_CALLBACK or below: sends what waits for at most Milliseconds,
// destroys the UDP child; the target stays, the log is no longer sent.
void SyslogFinish(UINT64 Milliseconds);
// Finish, then the timer and the backlog go too.
void SyslogStop();
