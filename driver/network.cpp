// The network output's hooks over the syslog sink (driver/syslog.cpp), and
// SetSyslog: what logger-net.efi links where logger.efi has
// driver/no_network.cpp.
#include "driver/network.h"

#include "driver/driver.h"
#include "driver/options.h"
#include "driver/outputs.h"
#include "driver/serializer.h"
#include "driver/syslog.h"
#include "print/console.h"
#include "uefi/firmware.h"
#include "uefi/scoped.h"

bool NetworkOn() { return gLogger.Syslog.LogOpen != FALSE; }

void NetworkTake(const CHAR8 *Text, UINTN Length, bool Important) { SyslogAccept(Text, Length, Important); }

void NetworkDetach() { gLogger.Syslog.LogOpen = FALSE; }

EFI_STATUS NetworkOpen(const CHAR16 *FileName, EFI_STATUS FileStatus) {
  if (!SyslogCanTake() || FileStatus == EFI_ALREADY_STARTED) return FileStatus;
  RaisedTpl Raised(TPL_NOTIFY);
  if (!Succeeded(FileStatus)) {
    // On the network alone the log's name is what Query tells of it.
    if (LogIsOpen()) return EFI_ALREADY_STARTED;  // a notification opened one meanwhile
    ForEachOutput<FEED::Drained>([](const LOG_OUTPUT &O) { *O.Counters = OUTPUT_COUNTERS{}; });
    gLogger.Log = LOGGER_LOG_INFO{};
    gLogger.Log.Open = TRUE;
    gLogger.LogVolume = nullptr;
    for (UINTN I = 0; I + 1 < LOGGER_FILE_NAME_CHARS && FileName[I] != u'\0'; ++I)
      gLogger.Log.FileName[I] = FileName[I];
  }
  gLogger.Syslog.LogOpen = TRUE;
  return EFI_SUCCESS;
}

void NetworkStart() {
  if (!gOptions.SyslogOn) return;
  if (Succeeded(
          SyslogSetTarget(gOptions.SyslogAddress, gOptions.SyslogPort, gOptions.SyslogFacility, gOptions.SyslogHost)))
    SyslogPump();  // the NIC connected now, not in the middle of a tool
  else ConsoleSay("Logger syslog: no memory, no network log\n");
}

void NetworkFinish(bool Reset) {
  // A reset is waiting: what the network can take, briefly. Before the
  // hand-off the OS cannot have the NIC yet.
  if (gLogger.Syslog.Stage != SYSLOG_STAGE::Off && !gLogger.BootServicesGone && CallerTpl() <= TPL_CALLBACK)
    SyslogFinish(Reset ? SYSLOG_FINISH_MS / 5 : SYSLOG_FINISH_MS);
}

void NetworkStop() { SyslogStop(); }

void NetworkQuery(LOGGER_LOG_INFO *Info) {
  const SYSLOG_STATE &St = gLogger.Syslog;
  if (St.LogOpen) Info->Outputs |= LOGGER_OUTPUT_NETWORK;
  if (St.Stage != SYSLOG_STAGE::Off) {
    Info->NetworkUp = St.Stage == SYSLOG_STAGE::Up;
    Info->SyslogPort = St.Port;
    for (UINTN I = 0; I < 4; ++I) Info->SyslogAddress[I] = St.Address[I];
  }
  Info->SyslogSent = St.Sent;
  Info->SyslogWaiting = SyslogWaiting();
  Info->SyslogDropped = St.Dropped + static_cast<UINT32>(St.Claim);
}

EFI_STATUS EFIAPI SetSyslog(const LOGGER_SYSLOG_TARGET *Target) {
  if (Withdrawn() || gLogger.HandingOff || CallerTpl() > TPL_CALLBACK) return EFI_UNSUPPORTED;
  // No target: an address of zeros turns the output off.
  static constexpr UINT8 kNone[4] = {};
  const UINT8 *Address = kNone;
  UINT16 Port = 514;
  UINT8 Facility = 0;
  const CHAR8 *Host = nullptr;
  if (Target != nullptr) {
    if (Target->Revision != LOGGER_SYSLOG_TARGET_REVISION || Target->Facility > 23) return EFI_INVALID_PARAMETER;
    UINTN Length = 0;
    for (; Length <= LOGGER_SYSLOG_HOST_MAX && Target->HostName[Length] != '\0'; ++Length)
      if (Target->HostName[Length] <= ' ' || Target->HostName[Length] >= 0x7F) return EFI_INVALID_PARAMETER;
    if (Length > LOGGER_SYSLOG_HOST_MAX) return EFI_INVALID_PARAMETER;
    Address = Target->Address;
    if (Target->Port != 0) Port = Target->Port;
    Facility = Target->Facility;
    Host = Target->HostName;
  }
  // A log open now goes to the new target too; one on the old alone ends.
  const bool Open = LogIsOpen();
  const EFI_STATUS Status = SyslogSetTarget(Address, Port, Facility, Host);
  if (Succeeded(Status) && Open && SyslogCanTake()) gLogger.Syslog.LogOpen = TRUE;
  return Status;
}
