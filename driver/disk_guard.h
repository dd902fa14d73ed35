// The guard over the log's disk: the Block I/O record of the disk the
// log's volume lies on (the handle of the shortest device path that begins
// the volume's own: the whole disk, or the volume when it is one) has its
// ReadBlocks, WriteBlocks and FlushBlocks slots patched with forwarders
// that count the calls of other programs under way. A partition's calls
// reach its disk's record, so every request to the disk is seen there.
// While one is under way the flag is not taken (TryAcquireLogLock):
// nothing of the log is written from a notification in the middle of
// another caller's request, which OVMF's disk driver does not survive.
// Its state is gLogger.Guard.
#pragma once

#include "driver/state.h"

// The handle of the disk Volume lies on; null when none is found. Below
// TPL_NOTIFY.
EFI_HANDLE FindLogDisk(EFI_HANDLE Volume);
// At TPL_NOTIFY, as the log is published: the slots of Disk's Block I/O
// patched, unless Disk is null or ours stand still where an earlier log's
// were overtaken.
void GuardLogDisk(EFI_HANDLE Disk);
// At TPL_NOTIFY, or at TPL_CALLBACK with no Block I/O call under way: the
// slots given back where ours are in front and the disk still carries the
// record; else ours stay in the path, passing calls on, the image must
// stay and later logs go unguarded. Whether no slot holds ours any more.
bool LogDiskReleased();
// Another program's Block I/O call on the log's disk is under way: the
// code running now interrupted it, or was called from it.
inline bool LogDiskBusy() { return gLogger.Guard.Calls != 0; }
