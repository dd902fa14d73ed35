// The network output as the rest of the driver reaches it: a row of the
// output table (driver/outputs.h) and the few calls of the lifecycle and
// the second interface. Each image links one file that defines them:
// driver/network.cpp over the syslog sink (logger-net.efi), or
// driver/no_network.cpp, where there is no network (logger.efi).
#pragma once

#include "uefi/efi.h"
#define LOGGER_CHAR16_TYPE char16_t  // the driver's CHAR16
#include "vuvovuvu/logger_protocol.h"

// The row's On: the open log goes to the network.
bool NetworkOn();
// The row's Take: the lines of Text, accepted now, any TPL up to TPL_NOTIFY.
void NetworkTake(const CHAR8 *Text, UINTN Length, bool Important);
// The row's Detach: the log is taken away; what waits is still sent.
void NetworkDetach();
// OpenLog's last step, at TPL_CALLBACK or below with no log of ours
// taken meanwhile: with a target the network takes the log too, or alone
// when the volumes failed with FileStatus. The status OpenLog returns.
EFI_STATUS NetworkOpen(const CHAR16 *FileName, EFI_STATUS FileStatus);
// The entry, after the load options: their target, if any.
void NetworkStart();
// Before the hand-off or a reset: what waits, sent for a bounded time.
void NetworkFinish(bool Reset);
// Unload: the network's resources go.
void NetworkStop();
// Query's network fields and bit of Outputs.
void NetworkQuery(LOGGER_LOG_INFO *Info);
[[nodiscard]] EFI_STATUS EFIAPI SetSyslog(const LOGGER_SYSLOG_TARGET *Target);
