// Internal interface of the driver module: entry, operations, lock, state.
#pragma once

#include "uefi/firmware.h"

#define LOGGER_CHAR16_TYPE char16_t
#include "vuvovuvu/logger_protocol.h"

static_assert(sizeof(LOGGER_STATUS) == sizeof(EFI_STATUS), "status width");
static_assert(sizeof(LOGGER_GUID) == sizeof(EFI_GUID), "GUID layout");
static_assert(sizeof(LOGGER_PROTOCOL) == 7 * sizeof(void *), "seven pointer-sized fields");
static_assert(__builtin_offsetof(LOGGER_PROTOCOL, Name) == 0, "LOGGER_PROTOCOL layout");
static_assert(__builtin_offsetof(LOGGER_PROTOCOL, Version) == 8, "LOGGER_PROTOCOL layout");
static_assert(__builtin_offsetof(LOGGER_PROTOCOL, OpenLog) == 16, "LOGGER_PROTOCOL layout");
static_assert(__builtin_offsetof(LOGGER_PROTOCOL, SetAutoFlush) == 24, "LOGGER_PROTOCOL layout");
static_assert(__builtin_offsetof(LOGGER_PROTOCOL, WriteLog) == 32, "LOGGER_PROTOCOL layout");
static_assert(__builtin_offsetof(LOGGER_PROTOCOL, FlushLog) == 40, "LOGGER_PROTOCOL layout");
static_assert(__builtin_offsetof(LOGGER_PROTOCOL, CloseLog) == 48, "LOGGER_PROTOCOL layout");

// The GUID as clients see it, checked byte by byte in its in-memory order.
inline constexpr LOGGER_GUID kLoggerGuid = LOGGER_PROTOCOL_GUID_INIT;
constexpr UINT8 GuidByte(const LOGGER_GUID &G, int I) {
  return I < 4   ? static_cast<UINT8>(G.Data1 >> (8 * I))
         : I < 6 ? static_cast<UINT8>(G.Data2 >> (8 * (I - 4)))
         : I < 8 ? static_cast<UINT8>(G.Data3 >> (8 * (I - 6)))
                 : G.Data4[I - 8];
}
constexpr bool GuidBytesAre(const LOGGER_GUID &G, const UINT8 (&B)[16]) {
  for (int I = 0; I < 16; ++I)
    if (GuidByte(G, I) != B[I]) return false;
  return true;
}
inline constexpr UINT8 kLoggerGuidBytes[16] = {0x10, 0x95, 0x54, 0x64, 0x66, 0x6B, 0x26, 0x4B,
                                               0x90, 0xEA, 0x8F, 0xA9, 0x2E, 0x7A, 0x03, 0x54};
static_assert(GuidBytesAre(kLoggerGuid, kLoggerGuidBytes), "logger GUID bytes");

template <>
struct ProtocolGuid<LOGGER_PROTOCOL> {
  static const EFI_GUID *Get() { return reinterpret_cast<const EFI_GUID *>(&gLoggerProtocolGuid); }
};

struct LOG_LOCK {
  volatile UINT8 Busy;  // 0 free, 1 taken; changed only at Tpl
  EFI_TPL Tpl;
};

// Texts accepted while the file could not be written (from above
// TPL_CALLBACK, or during another write), each with its line feed, in the
// order they were accepted. Changed only at TPL_NOTIFY; [Head, Used) is
// what waits.
struct LOG_QUEUE {
  CHAR8 *Bytes;  // pool memory of QUEUE_BYTES, allocated with the log; null if that failed
  volatile UINTN Head;
  volatile UINTN Used;
};

// 25 texts of a full console line (319 bytes and a line feed): far more
// than notifications write between two chances to drain, small enough to
// take from the pool with every log.
constexpr UINTN QUEUE_BYTES = 8192;
// A text up to the console's width goes to the file with its line feed in
// one Write; a longer one takes two.
constexpr UINTN LINE_BUFFER_BYTES = 320;
// Unflushed text reaches the disk within this long anyway.
constexpr UINT64 FLUSH_PERIOD_100NS = EFI_TIMER_TICKS_PER_SECOND;

// The driver's events, by their place in LOGGER_STATE::Events.
enum LOGGER_EVENT : UINTN {
  DRAIN_EVENT,           // writes the queue at TPL_CALLBACK
  FLUSH_TIMER,           // the periodic flush
  BEFORE_EXIT_EVENT,     // the before-ExitBootServices group, where signalled
  EXIT_EVENT,            // ExitBootServices itself, at TPL_NOTIFY
  RESET_PROTOCOL_EVENT,  // the reset notification protocol appearing late
  EVENT_COUNT
};

// Everything the driver keeps between calls, in one place, so that a fresh
// image load (and a test's reset) clears all of it.
struct LOGGER_STATE {
  EFI_FILE_PROTOCOL *BootRoot;  // root of the driver's own volume, for the life of the image
  EFI_FILE_PROTOCOL *LogFile;   // the open log, null when none
  BOOLEAN AutoFlush;            // flush after every successful write; outlives a log
  LOG_LOCK Lock;                // the busy lock around file calls
  LOG_QUEUE Queue;
  EFI_STATUS Deferred;                      // first failure of a queued write, not yet reported
  BOOLEAN Unflushed;                        // written since the last flush
  BOOLEAN LineOpen;                         // a Write stopped inside a line: the next text must not join it
  BOOLEAN HandingOff;                       // an OS loader's ExitBootServices has begun: the log is closed for it
  BOOLEAN BootServicesGone;                 // ExitBootServices has run: no firmware call any more
  EFI_EXIT_BOOT_SERVICES ExitBootServices;  // the firmware's own, while ours stands in front of it
  EFI_EVENT Events[EVENT_COUNT];            // null where one could not be made
  void *ResetProtocolRegistration;
  EFI_RESET_NOTIFICATION_PROTOCOL *ResetNotify;  // where OnReset is registered
};
extern LOGGER_STATE gLogger;

// The names the code and its messages use for the state's parts.
inline EFI_FILE_PROTOCOL *&gBootRoot = gLogger.BootRoot;
inline EFI_FILE_PROTOCOL *&gLogFile = gLogger.LogFile;
inline BOOLEAN &gAutoFlush = gLogger.AutoFlush;
inline LOG_LOCK &gLogLock = gLogger.Lock;

// The state as a fresh image load leaves it.
inline void ResetLoggerState() { gLogger = LOGGER_STATE{}; }

extern const LOGGER_PROTOCOL gLoggerProtocol;

extern "C" [[nodiscard]] EFI_STATUS EFIAPI LoggerDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
[[nodiscard]] EFI_STATUS EFIAPI LoggerUnload(EFI_HANDLE ImageHandle);

[[nodiscard]] EFI_STATUS EFIAPI OpenLog(const CHAR16 *FileName);
[[nodiscard]] EFI_STATUS EFIAPI SetAutoFlush(BOOLEAN Enable);
[[nodiscard]] EFI_STATUS EFIAPI WriteLog(const CHAR8 *Text);
[[nodiscard]] EFI_STATUS EFIAPI FlushLog();
[[nodiscard]] EFI_STATUS EFIAPI CloseLog();

[[nodiscard]] EFI_STATUS OpenBootVolumeRoot(EFI_HANDLE ImageHandle, EFI_FILE_PROTOCOL **Root);
void InitLogLock(LOG_LOCK *Lock, EFI_TPL Tpl);
// The flag guards file calls, so it is never taken above TPL_CALLBACK: such
// a caller gets EFI_UNSUPPORTED.
[[nodiscard]] EFI_STATUS TryAcquireLogLock(LOG_LOCK *Lock);
void ReleaseLogLock(LOG_LOCK *Lock);
UINTN AsciiLength(const CHAR8 *Text);

// Stands in the boot services table for the firmware's ExitBootServices.
EFI_STATUS EFIAPI ExitBootServicesHook(EFI_HANDLE ImageHandle, UINTN MapKey);

// The driver's notification functions.
void EFIAPI OnDrainEvent(EFI_EVENT Event, void *Context);
void EFIAPI OnFlushTimer(EFI_EVENT Event, void *Context);
void EFIAPI OnBeforeExitBootServices(EFI_EVENT Event, void *Context);
void EFIAPI OnExitBootServices(EFI_EVENT Event, void *Context);
void EFIAPI OnResetProtocolInstalled(EFI_EVENT Event, void *Context);
void EFIAPI OnReset(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, void *ResetData);
