// Module state and services shared by every part of the driver.
#pragma once

#include "efi.h"

extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
// The open log file, null when none. Owned by the driver; the volume search
// publishes it when it creates the log on an accepted volume.
extern EFI_FILE_PROTOCOL *gLogFile;

// Formats into a 320-character stack buffer and writes it to ConOut.
// Returns the characters stored, NUL included.
UINTN ConsolePrint(const CHAR16 *Format, ...);

// Creates or opens FileName under Root for reading and writing, positioned
// at its end so an existing log is appended to. *File is written only on
// success.
EFI_STATUS OpenLogFileForAppend(EFI_FILE_PROTOCOL *Root, const CHAR16 *FileName, EFI_FILE_PROTOCOL **File);
// Makes File the log unless a notification function opened one while File
// was being opened; then File is closed and false returned.
bool PublishLogFile(EFI_FILE_PROTOCOL *File);
