// Finding an accepted USB volume for the log when the driver's own volume
// cannot take it.
#pragma once

#include "context.h"

constexpr UINTN DEVICE_CLASS_FLOPPY = 1;
constexpr UINTN DEVICE_CLASS_USB = 2;
constexpr UINTN DEVICE_CLASS_1394 = 4;
constexpr UINTN DEVICE_CLASS_HARD_DISK = 8;
constexpr UINTN DEVICE_CLASS_CDROM = 16;
constexpr UINTN DEVICE_CLASS_OTHER = 32;

// Creates FileName on the first USB volume labelled "DOZIZE" or "DIAGLOGS"
// and publishes it in gLogFile. EFI_SUCCESS alone does not mean a log was
// opened: gLogFile tells.
EFI_STATUS getfsstat(const CHAR16 *FileName);

UINTN ClassifyDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path);
const EFI_DEVICE_PATH_PROTOCOL *GetHandleDevicePath(EFI_HANDLE Handle);
void *AllocateBootPool(UINTN Size);
INTN Ucs2Compare(const CHAR16 *A, const CHAR16 *B);
void StallSeconds(INT32 Seconds);
