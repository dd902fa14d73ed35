// The network output's hooks where there is none (logger.efi): the row is
// never on, SetSyslog is unsupported and Query tells no network output.
#include "driver/network.h"

bool NetworkOn() { return false; }
void NetworkTake(const CHAR8 *, UINTN, bool) {}
void NetworkDetach() {}
EFI_STATUS NetworkOpen(const CHAR16 *, EFI_STATUS FileStatus) { return FileStatus; }
void NetworkStart() {}
void NetworkFinish(bool) {}
void NetworkStop() {}
void NetworkQuery(LOGGER_LOG_INFO *) {}
EFI_STATUS EFIAPI SetSyslog(const LOGGER_SYSLOG_TARGET *) { return EFI_UNSUPPORTED; }
