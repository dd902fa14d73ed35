// The driver's life in the firmware: entry and unload, the events that keep
// the log safe (the drain, the periodic flush, the reset and the hand-off
// to an OS), and what they hold.
#pragma once

#include "uefi/efi.h"

// Unflushed text reaches the disk within this long anyway.
constexpr UINT64 FLUSH_PERIOD_100NS = EFI_TIMER_TICKS_PER_SECOND;

// Null where one could not be made; the drain event is the serializer's.
extern EFI_EVENT gFlushTimer;          // the periodic flush
extern EFI_EVENT gBeforeExitEvent;     // the before-ExitBootServices group, where the firmware signals it
extern EFI_EVENT gExitEvent;           // ExitBootServices itself
extern EFI_EVENT gResetProtocolEvent;  // the reset notification protocol appearing late
extern void *gResetProtocolRegistration;
extern EFI_RESET_NOTIFICATION_PROTOCOL *gResetNotify;  // where OnReset is registered
// The firmware's own ExitBootServices, while ours stands in front of it.
extern EFI_EXIT_BOOT_SERVICES gFirmwareExitBootServices;

void EFIAPI OnDrainEvent(EFI_EVENT Event, void *Context);
void EFIAPI OnFlushTimer(EFI_EVENT Event, void *Context);
void EFIAPI OnBeforeExitBootServices(EFI_EVENT Event, void *Context);
void EFIAPI OnExitBootServices(EFI_EVENT Event, void *Context);
void EFIAPI OnResetProtocolInstalled(EFI_EVENT Event, void *Context);
void EFIAPI OnReset(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, void *ResetData);
