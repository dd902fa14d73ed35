// Finding an accepted USB volume for the log when the driver's own volume
// cannot take it.
#pragma once

#include "uefi/efi.h"
#include "uefi/scoped.h"

constexpr UINTN DEVICE_CLASS_FLOPPY = 1;
constexpr UINTN DEVICE_CLASS_USB = 2;
constexpr UINTN DEVICE_CLASS_1394 = 4;
constexpr UINTN DEVICE_CLASS_HARD_DISK = 8;
constexpr UINTN DEVICE_CLASS_CDROM = 16;
constexpr UINTN DEVICE_CLASS_OTHER = 32;

// Finds the first USB volume labelled "DOZIZE" or "DIAGLOGS" and hands its
// open root to *Root (and its handle to *Volume, when asked); when none
// is found, connects the USB devices and looks once more. Without a root the
// result is EFI_SUCCESS (or the warning of the last listing) when every
// volume examined could be read, the failure of the last volume examined, or
// all ones when the volumes cannot be listed. *Root is set only with
// EFI_SUCCESS.
[[nodiscard]] EFI_STATUS getfsstat(ScopedFile *Root, EFI_HANDLE *Volume = nullptr);

// The root of the file system on Handle, for *Root: HandleProtocol, then
// OpenVolume. *HasFileSystem tells whether the first step succeeded. A
// warning is returned with the root adopted, for *Root to close.
[[nodiscard]] EFI_STATUS OpenVolumeRoot(EFI_HANDLE Handle, ScopedFile *Root, bool *HasFileSystem);

// Connects USB host controllers and devices, recursively; false when there
// was none to connect.
bool ConnectUsbControllers();
// Connects the PCI functions of a class and subclass (0xFF: any),
// recursively; false when there was none.
bool ConnectPciClass(UINT8 Class, UINT8 SubClass = 0xFF);

UINTN ClassifyDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path);
const EFI_DEVICE_PATH_PROTOCOL *GetHandleDevicePath(EFI_HANDLE Handle);
INTN Ucs2Compare(const CHAR16 *A, const CHAR16 *B);
