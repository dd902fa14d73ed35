// The guard over the log's disk on the fake firmware: nothing of the log is
// written from a notification in the middle of another program's Block I/O
// call on that disk, and what waits is written after it; the driver's own
// calls through the same slots are not another program's; the slots are
// given back at every end of the log, and an unload is refused while
// another patch stands in front of ours.
#include <string>

#include "driver/disk_guard.h"
#include "logger_fixture.h"

namespace fake {
namespace {

constexpr const CHAR16 *kName = u"G.LOG";

EFI_STATUS Print(const char16_t *Text) { return gST->ConOut->OutputString(gST->ConOut, Text); }

int FileCalls(const Firmware &F) { return F.CallCount(Fn::Write) + F.CallCount(Fn::Flush); }

// What a notification does that would write the log at once (Guarded: in
// the middle of another program's read), and what the file holds once it
// did.
struct WRITER {
  const char *Name;
  bool AutoFlush;
  bool Capture;
  const char *Before;  // written from the main flow first, if not null
  std::function<void(Firmware &, bool Guarded)> Inside;
  std::string Logged;
};

std::vector<WRITER> Writers() {
  return {
      {"a WriteLog with auto-flush", true, false, nullptr,
       [](Firmware &, bool) { EXPECT_EQ(gLoggerProtocol.WriteLog("from the timer"), EFI_SUCCESS); },
       "from the timer\n"},
      {"the periodic flush with a text waiting", false, false, "waiting", [](Firmware &F, bool) { F.FireTimers(); },
       "waiting\n"},
      {"a captured console line's drain", true, true, nullptr,
       [](Firmware &, bool) { EXPECT_EQ(Print(u"captured\r\n"), EFI_SUCCESS); }, "[console] captured\n"},
      {"a FlushLog with a text waiting", false, false, "waiting",
       [](Firmware &, bool Guarded) {
         EXPECT_EQ(gLoggerProtocol.FlushLog(), Guarded ? EFI_ACCESS_DENIED : EFI_SUCCESS);
       },
       "waiting\n"},
  };
}

void Arrange(Firmware &F, const WRITER &W) {
  ASSERT_NO_FATAL_FAILURE(StartOn(F));
  ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
  if (W.Capture) {
    ASSERT_EQ(F.InstalledExProtocol()->SetCapture(TRUE), EFI_SUCCESS);
  }
  if (W.AutoFlush) {
    ASSERT_EQ(gLoggerProtocol.SetAutoFlush(TRUE), EFI_SUCCESS);
  }
  if (W.Before != nullptr) {
    ASSERT_EQ(gLoggerProtocol.WriteLog(W.Before), EFI_SUCCESS);
  }
  ASSERT_EQ(F.Vol(0).Files[kName], "");
}

// In the middle of a program's own read of the log's disk (GRUB's, say)
// the notification's write stays queued: no file call, no second request
// to the disk, the text counted as waiting; the next chance after the read
// writes it. The control: the same notification with no read under way
// writes at once.
TEST(DiskGuardTables, NoFileCallInTheMiddleOfAnotherProgramsReadOfTheDisk) {
  for (const WRITER &W : Writers()) {
    SCOPED_TRACE(W.Name);
    {
      ResetDriverState();
      Firmware F;
      ASSERT_NO_FATAL_FAILURE(Arrange(F, W));
      const int Before = FileCalls(F);
      F.DuringDiskRequest = [&F, &W] {
        EXPECT_EQ(gLogger.Guard.Calls, 1u);
        W.Inside(F, true);
      };
      EXPECT_EQ(F.ReadDisk(0), EFI_SUCCESS);
      EXPECT_FALSE(F.DuringDiskRequest) << "the read never reached the disk";
      EXPECT_EQ(FileCalls(F), Before);
      EXPECT_EQ(F.DiskReentries(), 0);
      EXPECT_EQ(Query().Waiting, W.Logged.size());
      EXPECT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);
      EXPECT_EQ(F.Vol(0).Files[kName], W.Logged);
    }
    {
      ResetDriverState();
      Firmware F;
      ASSERT_NO_FATAL_FAILURE(Arrange(F, W));
      const int Before = FileCalls(F);
      F.Tpl = TPL_CALLBACK;  // a timer's notification
      W.Inside(F, false);
      F.Tpl = TPL_APPLICATION;
      EXPECT_EQ(Query().Waiting, 0u);  // its raise and restore run what the level held back
      EXPECT_GT(FileCalls(F), Before);
      EXPECT_EQ(F.Vol(0).Files[kName], W.Logged);
    }
  }
}

// The driver's own file calls reach the disk through the same slots, and
// are not another program's: a reset in the middle of the driver's own
// request flushes the file as it stands, as one that interrupts its file
// work always has; in the middle of another program's read it makes no
// file call at all.
TEST(DiskGuardTables, OwnRequestsAreNotAnotherProgramsAtAReset) {
  for (const bool Own : {true, false}) {
    SCOPED_TRACE(Own ? "the driver's own write" : "another program's read");
    ResetDriverState();
    Firmware F;
    F.InstallResetNotification();
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    ASSERT_EQ(gLoggerProtocol.WriteLog("first"), EFI_SUCCESS);
    ASSERT_FALSE(F.BlockIoAsServed(0));
    int FilesCallsAtReset = -1;
    F.DuringDiskRequest = [&] {
      EXPECT_EQ(gLogger.Guard.Calls, Own ? 0u : 1u);
      const int Before = FileCalls(F);
      F.ResetSystem(EfiResetCold);
      FilesCallsAtReset = FileCalls(F) - Before;
    };
    const int Requests = F.DiskRequests();
    if (Own) {
      EXPECT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);
    } else {
      EXPECT_EQ(F.ReadDisk(0), EFI_SUCCESS);
    }
    EXPECT_GT(F.DiskRequests(), Requests);
    EXPECT_EQ(F.Resets(), 1);
    EXPECT_EQ(FilesCallsAtReset, Own ? 1 : 0);  // the Flush
    EXPECT_EQ(gLogger.Guard.Calls, 0u);
  }
}

// The slots hold ours while a log is open, on the record of the disk the
// volume lies on (the volume's own when it is the whole disk), and the
// firmware's again after every end of the log.
TEST(DiskGuardTables, SlotsGivenBackAtEveryEndOfTheLog) {
  struct END {
    const char *Name;
    std::function<void(Firmware &)> Do;
  };
  const END Ends[] = {
      {"CloseLog", [](Firmware &) { EXPECT_EQ(gLoggerProtocol.CloseLog(), EFI_SUCCESS); }},
      {"unload", [](Firmware &F) { EXPECT_EQ(F.LoadedImage().Unload(F.ImageHandle()), EFI_SUCCESS); }},
      {"the hand-off", [](Firmware &F) { EXPECT_EQ(F.ExitBootServices(), EFI_SUCCESS); }},
      {"a reset", [](Firmware &F) { F.ResetSystem(EfiResetCold); }},
      {"the device lost",
       [](Firmware &F) {
         F.FailAlways(Fn::Write, EFI_MEDIA_CHANGED);
         EXPECT_EQ(gLoggerProtocol.FlushLog(), EFI_MEDIA_CHANGED);
       }},
  };
  for (const bool Partition : {true, false}) {
    for (const END &E : Ends) {
      SCOPED_TRACE(std::string(E.Name) + (Partition ? ", on a partition" : ", on a whole disk"));
      ResetDriverState();
      Firmware F;
      F.InstallResetNotification();
      F.AddVolume(u"ESP", Partition ? SataPath() : WholeUsbDiskPath());
      F.SetImageVolume(0);
      ASSERT_EQ(StartDriver(F), EFI_SUCCESS);
      ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
      ASSERT_EQ(gLoggerProtocol.WriteLog("text"), EFI_SUCCESS);
      EXPECT_FALSE(F.BlockIoAsServed(0));
      EXPECT_EQ(F.DiskBlockIo(0)->ReadBlocks == F.VolumeBlockIo(0)->ReadBlocks, !Partition);
      E.Do(F);
      EXPECT_TRUE(F.BlockIoAsServed(0));
    }
  }
}

// A disk that went (a stick pulled out) took its record with it: that
// memory is not touched when the log goes, and as the driver cannot tell
// whether a caller still reaches ours through it, the image stays.
TEST(DiskGuardTest, ARecordItsDiskTookBackIsNotTouched) {
  ResetDriverState();
  Firmware F;
  ASSERT_NO_FATAL_FAILURE(StartOn(F));
  ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
  F.TakeDiskAway(0);
  EXPECT_EQ(gLoggerProtocol.CloseLog(), EFI_SUCCESS);
  const auto *Bytes = reinterpret_cast<const UINT8 *>(F.DiskBlockIo(0));
  for (size_t I = 0; I < sizeof(EFI_BLOCK_IO_PROTOCOL); ++I) EXPECT_EQ(Bytes[I], 0xA5) << "byte " << I;
  EXPECT_EQ(F.LoadedImage().Unload(F.ImageHandle()), EFI_ACCESS_DENIED);
}

// Another program's patch in front of ours calls ours: the log still
// closes, ours stay in the path passing calls on, and the image stays
// loaded until that program's patch is gone.
TEST(DiskGuardTest, UnloadRefusedWhileAnotherPatchStandsInFront) {
  ResetDriverState();
  Firmware F;
  ASSERT_NO_FATAL_FAILURE(StartOn(F));
  ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
  EFI_BLOCK_IO_PROTOCOL *const Disk = F.DiskBlockIo(0);
  static EFI_BLOCK_READ Ours;
  static int TheirCalls;
  Ours = Disk->ReadBlocks;
  TheirCalls = 0;
  Disk->ReadBlocks = [](EFI_BLOCK_IO_PROTOCOL *This, UINT32 MediaId, EFI_LBA Lba, UINTN Size, void *Buffer) EFIAPI {
    ++TheirCalls;
    return Ours(This, MediaId, Lba, Size, Buffer);
  };
  EXPECT_EQ(gLoggerProtocol.CloseLog(), EFI_SUCCESS);
  EXPECT_EQ(F.LoadedImage().Unload(F.ImageHandle()), EFI_ACCESS_DENIED);
  EXPECT_TRUE(F.ProtocolInstalled());
  const int Requests = F.DiskRequests();
  EXPECT_EQ(F.ReadDisk(0), EFI_SUCCESS);  // through theirs and ours to the disk
  EXPECT_EQ(TheirCalls, 1);
  EXPECT_EQ(F.DiskRequests(), Requests + 1);
  Disk->ReadBlocks = Ours;  // their patch gone
  EXPECT_EQ(F.LoadedImage().Unload(F.ImageHandle()), EFI_SUCCESS);
  EXPECT_TRUE(F.BlockIoAsServed(0));
}

}  // namespace
}  // namespace fake
