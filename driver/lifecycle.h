// The driver's life in the firmware: entry and unload, the events that keep
// the log safe (the drain, the periodic flush, the reset and the hand-off
// to an OS); what they hold is in the driver's state (driver/state.h).
#pragma once

#include "uefi/efi.h"

// Unflushed text reaches the disk within this long anyway.
constexpr UINT64 FLUSH_PERIOD_100NS = EFI_TIMER_TICKS_PER_SECOND;

void EFIAPI OnDrainEvent(EFI_EVENT Event, void *Context);
void EFIAPI OnFlushTimer(EFI_EVENT Event, void *Context);
void EFIAPI OnBeforeExitBootServices(EFI_EVENT Event, void *Context);
void EFIAPI OnExitBootServices(EFI_EVENT Event, void *Context);
void EFIAPI OnResetProtocolInstalled(EFI_EVENT Event, void *Context);
void EFIAPI OnReset(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, void *ResetData);
