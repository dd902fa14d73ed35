// A log whose device fails (a stick pulled out, a disk that stops
// answering): the driver makes no further call on its file, every operation
// that needs the log answers at once with the failure until a new OpenLog,
// Query tells why, and what was lost is counted; a failure that is not the
// device's keeps the log.
#include <cstring>
#include <functional>
#include <string>

#include "logger_fixture.h"

namespace fake {
namespace {

const CHAR16 *const kName = u"test.log";

bool IsFileCall(Fn F) {
  switch (F) {
    case Fn::Open:
    case Fn::Close:
    case Fn::Write:
    case Fn::Flush:
    case Fn::GetInfo:
    case Fn::SetPosition:
    case Fn::GetPosition:
    case Fn::Read: return true;
    default: return false;
  }
}

int FileCallsSince(const Firmware &F, size_t From) {
  int N = 0;
  for (size_t I = From; I < F.Calls().size(); ++I) N += IsFileCall(F.Calls()[I].Which);
  return N;
}

// Every file service fails with Status from now on, as on a pulled stick.
void Pull(Firmware &F, EFI_STATUS Status) {
  for (Fn Which : {Fn::Write, Fn::Flush, Fn::Close, Fn::GetInfo, Fn::SetPosition, Fn::GetPosition, Fn::Read})
    F.FailAlways(Which, Status);
}
void PutBack(Firmware &F) { Pull(F, EFI_SUCCESS); }

// Where the failure meets the log: each way a text reaches the file.
struct WAY {
  const char *Name;
  bool AutoFlush;
  // Writes "two" so that the file's first call after it fails; the status
  // the caller sees.
  std::function<EFI_STATUS(Firmware &)> Write;
};
const WAY kWays[] = {
    {"WriteLog with auto-flush", true, [](Firmware &) { return gLoggerProtocol.WriteLog("two"); }},
    {"FlushLog of a waiting text", false,
     [](Firmware &) {
       EXPECT_EQ(gLoggerProtocol.WriteLog("two"), EFI_SUCCESS);
       return gLoggerProtocol.FlushLog();
     }},
    // The timer's write: nobody to tell but the next caller.
    {"the periodic flush", false,
     [](Firmware &F) {
       EXPECT_EQ(gLoggerProtocol.WriteLog("two"), EFI_SUCCESS);
       F.FireTimers();
       return gLoggerProtocol.FlushLog();
     }},
};

TEST(LostDeviceTables, AfterTheDevicesFailureNothingCallsItAndEveryOperationAnswersAtOnce) {
  for (EFI_STATUS Failure : {EFI_MEDIA_CHANGED, EFI_NO_MEDIA, EFI_DEVICE_ERROR, EFI_TIMEOUT, EFI_VOLUME_CORRUPTED}) {
    for (const WAY &W : kWays) {
      for (bool FlushFails : {false, true}) {
        SCOPED_TRACE(std::string(W.Name) + (FlushFails ? ", its Flush fails" : ", its Write fails") + ", status " +
                     std::to_string(Failure & 0xFF));
        ResetDriverState();
        Firmware F;
        ASSERT_NO_FATAL_FAILURE(StartOn(F));
        ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
        ASSERT_EQ(gLoggerProtocol.SetAutoFlush(W.AutoFlush), EFI_SUCCESS);
        ASSERT_EQ(gLoggerProtocol.WriteLog("one"), EFI_SUCCESS);
        ASSERT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);
        if (FlushFails) F.FailAlways(Fn::Flush, Failure);
        else Pull(F, Failure);
        size_t From = F.Calls().size();
        EXPECT_EQ(W.Write(F), Failure);
        // The failed call was the last on the file.
        EXPECT_EQ(FileCallsSince(F, From), FlushFails ? 2 : 1);
        EXPECT_EQ(LastCallOf(F, {Fn::Write, Fn::Flush}), FlushFails ? Fn::Flush : Fn::Write);

        From = F.Calls().size();
        EXPECT_EQ(gLoggerProtocol.WriteLog("three"), Failure);
        EXPECT_EQ(gLoggerExProtocol.WriteFormatted(0, "four"), Failure);
        EXPECT_EQ(gLoggerProtocol.SetAutoFlush(TRUE), Failure);
        EXPECT_EQ(gLoggerProtocol.FlushLog(), Failure);
        F.FireTimers();
        const LOGGER_LOG_INFO Gone = Query();
        EXPECT_EQ(Gone.Open, 0);
        EXPECT_EQ(Gone.Lost, Failure);
        EXPECT_EQ(Gone.VolumePath, nullptr);  // its volume may be gone too
        EXPECT_EQ(std::u16string(Gone.FileName), kName);
        // "two" did not land, or landed and was never flushed: in doubt either way.
        EXPECT_EQ(Gone.Refused, 1u);
        EXPECT_EQ(Query().Lost, Failure);  // told until the tool closes
        EXPECT_EQ(gLoggerProtocol.CloseLog(), Failure);
        EXPECT_EQ(FileCallsSince(F, From), 0);
        EXPECT_EQ(F.OpenFileHandles(), 2u);  // the root, and the handle left on the failed device
        EXPECT_EQ(Query().Lost, 0u);
        EXPECT_EQ(Query().FileName[0], u'\0');
        EXPECT_EQ(gLoggerProtocol.WriteLog("five"), EFI_NOT_READY);
        EXPECT_EQ(gLoggerProtocol.CloseLog(), EFI_NOT_READY);

        // The device back: the next log appends, after a line feed if a
        // Write stopped inside a line.
        PutBack(F);
        ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
        EXPECT_EQ(Query().Lost, 0u);
        EXPECT_EQ(gLoggerProtocol.WriteLog("six"), EFI_SUCCESS);
        EXPECT_EQ(gLoggerProtocol.CloseLog(), EFI_SUCCESS);
        const std::string &File = F.Vol(0).Files[kName];
        EXPECT_TRUE(File == "one\nsix\n" || File == "one\ntwo\nsix\n") << File;
        EXPECT_EQ(F.BadHandleUses(), 0u);
        EXPECT_EQ(F.Tpl, TPL_APPLICATION);
        EXPECT_EQ(gLogger.Lock.Busy, 0);
      }
    }
  }
}

// The control: a failure of the write that is not the device's (a full
// volume, a read-only file) keeps the log; the next text is written.
TEST(LostDeviceTables, AFailureThatIsNotTheDevicesKeepsTheLog) {
  for (EFI_STATUS Failure : {EFI_VOLUME_FULL, EFI_ACCESS_DENIED, EFI_WRITE_PROTECTED, EFI_OUT_OF_RESOURCES}) {
    SCOPED_TRACE(Failure & 0xFF);
    ResetDriverState();
    Firmware F;
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    ASSERT_EQ(gLoggerProtocol.SetAutoFlush(TRUE), EFI_SUCCESS);
    F.FailNth(Fn::Write, F.CallCount(Fn::Write) + 1, Failure);
    EXPECT_EQ(gLoggerProtocol.WriteLog("refused"), Failure);
    EXPECT_EQ(gLoggerProtocol.WriteLog("kept"), EFI_SUCCESS);
    EXPECT_EQ(Query().Open, 1);
    EXPECT_EQ(Query().Lost, 0u);
    EXPECT_EQ(gLoggerProtocol.CloseLog(), EFI_SUCCESS);
    EXPECT_EQ(F.Vol(0).Files[kName], "kept\n");
  }
}

using LostDeviceTest = LoggerTest;

// Texts a notification queued while the holder wrote are refused with the
// log, and so are the lines written since the last good flush; a
// notification's text after the loss is refused at once, not queued.
TEST_F(LostDeviceTest, WhatWaitedAndWhatWasNeverFlushedIsCountedRefused) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(kName));
  ASSERT_EQ(Api()->WriteLog("flushed"), EFI_SUCCESS);
  ASSERT_EQ(Api()->FlushLog(), EFI_SUCCESS);
  ASSERT_EQ(Api()->WriteLog("written 1"), EFI_SUCCESS);
  ASSERT_EQ(Api()->WriteLog("written 2\nand its second line"), EFI_SUCCESS);
  // The batch lands, and the notification's two behind it; the flush fails.
  NotifyInside(Fw, Fn::Write, TPL_NOTIFY, [] {
    EXPECT_EQ(gLoggerProtocol.WriteLog("queued 1"), EFI_SUCCESS);
    EXPECT_EQ(gLoggerProtocol.WriteLog("queued 2"), EFI_SUCCESS);
  });
  Fw.FailAlways(Fn::Flush, EFI_NO_MEDIA);
  EXPECT_EQ(Api()->FlushLog(), EFI_NO_MEDIA);
  EXPECT_EQ(Query().Refused, 5u);
  EXPECT_EQ(gLogger.Queue.Used, 0u);
  const size_t From = Fw.Calls().size();
  Fw.Tpl = TPL_NOTIFY;
  EXPECT_EQ(Api()->WriteLog("from a notification"), EFI_NO_MEDIA);
  Fw.Tpl = TPL_APPLICATION;
  EXPECT_EQ(gLogger.Queue.Used, 0u);
  EXPECT_EQ(FileCallsSince(Fw, From), 0);
  EXPECT_EQ(Api()->CloseLog(), EFI_NO_MEDIA);
  // Every line after "flushed" reached the fake's file, none its disk.
  EXPECT_EQ(FileOn(0, kName), "flushed\nwritten 1\nwritten 2\nand its second line\nqueued 1\nqueued 2\n");
}

// A reset or the hand-off to an OS after the loss calls nothing on the
// failed device either.
TEST(LostDeviceTables, AResetOrExitBootServicesAfterTheLossCallsNothingOnIt) {
  for (bool Reset : {true, false}) {
    SCOPED_TRACE(Reset ? "reset" : "ExitBootServices");
    ResetDriverState();
    Firmware F;
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    F.InstallResetNotification();
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    ASSERT_EQ(gLoggerProtocol.WriteLog("lost"), EFI_SUCCESS);
    Pull(F, EFI_MEDIA_CHANGED);
    F.FireTimers();
    const size_t From = F.Calls().size();
    if (Reset) F.ResetSystem(EfiResetCold);
    else EXPECT_EQ(F.ExitBootServices(), EFI_SUCCESS);
    EXPECT_EQ(FileCallsSince(F, From), 0);
  }
}

}  // namespace
}  // namespace fake
