// The driver's interface inside the image: the protocol record and its
// operations, the entry point and unload handler, and what the life cycle
// shares with the operations.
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
inline constexpr UINT8 LOGGER_GUID_BYTES[16] = {0x10, 0x95, 0x54, 0x64, 0x66, 0x6B, 0x26, 0x4B,
                                                0x90, 0xEA, 0x8F, 0xA9, 0x2E, 0x7A, 0x03, 0x54};
inline constexpr LOGGER_GUID LOGGER_GUID_VALUE = LOGGER_PROTOCOL_GUID_INIT;
static_assert(GuidBytesAre(LOGGER_GUID_VALUE, LOGGER_GUID_BYTES), "logger GUID bytes");

template <>
struct ProtocolGuid<LOGGER_PROTOCOL> {
  static const EFI_GUID *Get() { return reinterpret_cast<const EFI_GUID *>(&gLoggerProtocolGuid); }
};

template <>
struct ProtocolGuid<LOGGER_EX_PROTOCOL> {
  static const EFI_GUID *Get() { return reinterpret_cast<const EFI_GUID *>(&gLoggerExProtocolGuid); }
};
static_assert(sizeof(LOGGER_EX_PROTOCOL) == 8 * 8, "LOGGER_EX_PROTOCOL: a revision and seven operations");
static_assert(__builtin_offsetof(LOGGER_EX_PROTOCOL, WriteFormatted) == 8, "LOGGER_EX_PROTOCOL layout");
static_assert(__builtin_offsetof(LOGGER_EX_PROTOCOL, Query) == 32, "LOGGER_EX_PROTOCOL layout");
static_assert(__builtin_offsetof(LOGGER_EX_PROTOCOL, SetLogLimit) == 40, "LOGGER_EX_PROTOCOL layout");
static_assert(__builtin_offsetof(LOGGER_EX_PROTOCOL, SetCapture) == 48, "LOGGER_EX_PROTOCOL layout");
static_assert(__builtin_offsetof(LOGGER_LOG_INFO, VolumePath) == 8, "LOGGER_LOG_INFO layout");
static_assert(__builtin_offsetof(LOGGER_LOG_INFO, Written) == 16, "LOGGER_LOG_INFO layout");
static_assert(__builtin_offsetof(LOGGER_LOG_INFO, FileName) == 40, "LOGGER_LOG_INFO layout");
static_assert(LOGGER_LOG_INFO_REVISION_1_SIZE == 40 + 2 * LOGGER_FILE_NAME_CHARS, "LOGGER_LOG_INFO of revision 1");
static_assert(__builtin_offsetof(LOGGER_LOG_INFO, Lost) == LOGGER_LOG_INFO_REVISION_1_SIZE,
              "LOGGER_LOG_INFO: the fields of revision 2 after the revision 1 record");
static_assert(__builtin_offsetof(LOGGER_LOG_INFO, Left) == 312, "LOGGER_LOG_INFO layout");
static_assert(__builtin_offsetof(LOGGER_LOG_INFO, Capturing) == 320, "LOGGER_LOG_INFO layout");
static_assert(__builtin_offsetof(LOGGER_LOG_INFO, Captured) == 328, "LOGGER_LOG_INFO layout");
static_assert(__builtin_offsetof(LOGGER_EX_PROTOCOL, SetSyslog) == 56, "LOGGER_EX_PROTOCOL layout");
static_assert(__builtin_offsetof(LOGGER_LOG_INFO, Outputs) == 352, "LOGGER_LOG_INFO layout");
static_assert(__builtin_offsetof(LOGGER_LOG_INFO, SyslogPort) == 354, "LOGGER_LOG_INFO layout");
static_assert(__builtin_offsetof(LOGGER_LOG_INFO, SyslogAddress) == 356, "LOGGER_LOG_INFO layout");
static_assert(__builtin_offsetof(LOGGER_LOG_INFO, SyslogSent) == 360, "LOGGER_LOG_INFO layout");
static_assert(sizeof(LOGGER_LOG_INFO) == 384, "LOGGER_LOG_INFO size");
static_assert(sizeof(LOGGER_SYSLOG_TARGET) == 60, "LOGGER_SYSLOG_TARGET size");
static_assert(__builtin_offsetof(LOGGER_SYSLOG_TARGET, Port) == 8, "LOGGER_SYSLOG_TARGET layout");
static_assert(__builtin_offsetof(LOGGER_SYSLOG_TARGET, HostName) == 11, "LOGGER_SYSLOG_TARGET layout");

extern const LOGGER_PROTOCOL gLoggerProtocol;
extern const LOGGER_EX_PROTOCOL gLoggerExProtocol;

[[nodiscard]] EFI_STATUS EFIAPI WriteFormatted(UINT32 Flags, const CHAR8 *Format, ...);
[[nodiscard]] EFI_STATUS EFIAPI SetPrefixes(UINT32 Prefixes, const CHAR8 *Tag);
[[nodiscard]] EFI_STATUS EFIAPI SetEcho(UINT32 Mode);
[[nodiscard]] EFI_STATUS EFIAPI Query(UINT64 *InfoSize, LOGGER_LOG_INFO *Info);
[[nodiscard]] EFI_STATUS EFIAPI SetLogLimit(UINT64 LimitBytes, UINT32 Keep);
[[nodiscard]] EFI_STATUS EFIAPI SetCapture(BOOLEAN Enable);
[[nodiscard]] EFI_STATUS EFIAPI SetSyslog(const LOGGER_SYSLOG_TARGET *Target);
// The line of the wall-clock time, where the prefixes ask for it; from
// TPL_CALLBACK or below.
void WriteWallClock();

extern "C" [[nodiscard]] EFI_STATUS EFIAPI LoggerDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
[[nodiscard]] EFI_STATUS EFIAPI LoggerUnload(EFI_HANDLE ImageHandle);

[[nodiscard]] EFI_STATUS EFIAPI OpenLog(const CHAR16 *FileName);
[[nodiscard]] EFI_STATUS EFIAPI SetAutoFlush(BOOLEAN Enable);
[[nodiscard]] EFI_STATUS EFIAPI WriteLog(const CHAR8 *Text);
[[nodiscard]] EFI_STATUS EFIAPI FlushLog();
[[nodiscard]] EFI_STATUS EFIAPI CloseLog();

[[nodiscard]] EFI_STATUS OpenBootVolumeRoot(EFI_HANDLE ImageHandle, EFI_FILE_PROTOCOL **Root);

// Stands in the boot services table for the firmware's ExitBootServices.
EFI_STATUS EFIAPI ExitBootServicesHook(EFI_HANDLE ImageHandle, UINTN MapKey);
// A loader that gave up after a failed ExitBootServices: the driver takes
// up the work the hand-off withdrew.
void ResumeAfterHandOff();

// Whether the echo mode shows a client's line, important or not.
bool EchoShows(bool Important);
// A text as WriteLog writes it, the caller's TPL looked at first
// (EFI_UNSUPPORTED above TPL_NOTIFY), then the text (EFI_INVALID_PARAMETER
// for none or an empty one): queued for the log, echoed when Echo, handed
// to the network's backlog, written when due.
[[nodiscard]] EFI_STATUS LogText(const CHAR8 *Text, bool Echo, bool Important = false);

// The state as a fresh image load leaves it.
void ResetLoggerState();
