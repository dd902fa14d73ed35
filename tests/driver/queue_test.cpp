// The queue of texts that could not be written at once: its room, the
// drain event that writes it, and a failed queued write reported later.
#include "logger_fixture.h"

namespace fake {
namespace {

const CHAR16 *const kName = u"test.log";

class QueueTest : public LoggerTest {
 protected:
  void QueueAtNotify(const std::string &Text, EFI_STATUS Want) {
    Fw.Tpl = TPL_NOTIFY;
    EXPECT_EQ(gLoggerProtocol.WriteLog(Text.c_str()), Want);
    Fw.Tpl = TPL_APPLICATION;
  }
};

// The last text may fill the queue to its last byte, its line feed added
// or its own; under AddressSanitizer a byte stored past the queue ends the
// test.
TEST(QueueTables, TextThatDoesNotFitIsRefusedWholeAndTheQueueKept) {
  const std::pair<const char *, std::string> Fillers[] = {
      {"line feed added", std::string(191, 'y')},
      {"its own line feed", std::string(191, 'y') + "\n"},
  };
  for (const auto &[Name, Filler] : Fillers) {
    SCOPED_TRACE(Name);
    ResetDriverState();
    Firmware F;
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    auto QueueAtNotify = [&F](const std::string &Text, EFI_STATUS Want) {
      F.Tpl = TPL_NOTIFY;
      EXPECT_EQ(gLoggerProtocol.WriteLog(Text.c_str()), Want);
      F.Tpl = TPL_APPLICATION;
    };
    // 25 texts of 319 bytes and their line feeds leave 192 bytes free.
    std::string Expected;
    for (int I = 0; I < 25; ++I) {
      const std::string T(319, static_cast<char>('a' + I));
      QueueAtNotify(T, EFI_SUCCESS);
      Expected += T + "\n";
    }
    ASSERT_EQ(Expected.size(), QUEUE_BYTES - 192);
    F.Console.clear();
    QueueAtNotify(std::string(192, 'z'), EFI_OUT_OF_RESOURCES);  // with its line feed, one too many
    EXPECT_EQ(F.Console, std::u16string(192, u'z') + u"\r\n");   // echoed all the same
    QueueAtNotify(Filler, EFI_SUCCESS);                          // exactly fills it
    Expected += std::string(191, 'y') + "\n";
    QueueAtNotify("full", EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(F.Vol(0).Files[kName], "");
    EXPECT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);
    EXPECT_EQ(F.Vol(0).Files[kName], Expected);
    // Written out, the queue takes texts again. A batch that lands whole
    // refuses nothing, though the first batch's first line feed lies just
    // past it.
    QueueAtNotify("again", EFI_SUCCESS);
    const std::string UpToTheOldLineFeed(312, 'u');
    QueueAtNotify(UpToTheOldLineFeed, EFI_SUCCESS);
    EXPECT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);
    LOGGER_LOG_INFO Info{};
    UINT64 Size = sizeof Info;
    ASSERT_EQ(gLoggerExProtocol.Query(&Size, &Info), EFI_SUCCESS);
    EXPECT_EQ(Info.Refused, 2u);  // the two texts that did not fit
    EXPECT_EQ(gLoggerProtocol.CloseLog(), EFI_SUCCESS);
    EXPECT_EQ(F.Vol(0).Files[kName], Expected + "again\n" + UpToTheOldLineFeed + "\n");
    EXPECT_EQ(F.LivePoolBuffers(), 1u);  // the queue, kept for the next log
    EXPECT_EQ(F.BadFrees(), 0u);
    EXPECT_EQ(F.BadHandleUses(), 0u);
    EXPECT_EQ(F.OpenFileHandles(), 1u);
    EXPECT_EQ(F.Tpl, TPL_APPLICATION);
    EXPECT_EQ(gLogger.Lock.Busy, 0);
  }
}

TEST_F(QueueTest, DrainEventWritesTheQueueAtCallbackAndAutoFlushApplies) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
  ASSERT_EQ(gLoggerProtocol.SetAutoFlush(TRUE), EFI_SUCCESS);
  // The queuing call signals the drain event; it runs as soon as the TPL
  // drops below TPL_CALLBACK.
  Fw.Tpl = TPL_NOTIFY;
  ASSERT_EQ(gLoggerProtocol.WriteLog("from a notification"), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), "");
  Fw.BootServices()->RestoreTPL(TPL_APPLICATION);
  EXPECT_EQ(FileOn(0, kName), "from a notification\n");
  EXPECT_EQ(Fw.CallCount(Fn::Flush), 1);
  ExpectBalanced(2);
}

TEST_F(QueueTest, AFailedQueuedWriteIsReportedOnceByTheNextOperation) {
  struct Case {
    const char *Name;
    EFI_STATUS (*Next)();
  };
  const Case Cases[] = {
      // One too long to gather: written at once, behind what waits.
      {"WriteLog", [] { return gLoggerProtocol.WriteLog(std::string(QUEUE_BYTES, 'n').c_str()); }},
      {"FlushLog", [] { return gLoggerProtocol.FlushLog(); }},
      {"CloseLog", [] { return gLoggerProtocol.CloseLog(); }},
  };
  ASSERT_NO_FATAL_FAILURE(Start());
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    if (gLogger.LogFile == nullptr) {
      ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    }
    QueueAtNotify("lost", EFI_SUCCESS);
    Fw.FailNth(Fn::Write, Fw.CallCount(Fn::Write) + 1, EFI_VOLUME_FULL);
    EXPECT_EQ(C.Next(), EFI_VOLUME_FULL);
    if (gLogger.LogFile != nullptr) {
      EXPECT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);  // reported once
    }
  }
}

TEST_F(QueueTest, WithoutAQueueOnlyTextsThatCannotWaitAreRefused) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Fw.FailNth(Fn::AllocatePool, Fw.CallCount(Fn::AllocatePool) + 1, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
  QueueAtNotify("no room", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(gLoggerProtocol.WriteLog("direct"), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), "direct\n");
  ExpectBalanced(2);
}

// Of two failures queued writes left, the next operation reports the
// first; a batch of which nothing landed is not flushed.
TEST_F(QueueTest, OfTwoFailedQueuedWritesTheFirstIsReported) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(kName));
  const std::pair<const char *, EFI_STATUS> Batches[] = {{"one", EFI_VOLUME_FULL}, {"two", EFI_ACCESS_DENIED}};
  for (const auto &[Text, Status] : Batches) {
    QueueAtNotify(Text, EFI_SUCCESS);
    Fw.FailNth(Fn::Write, Fw.CallCount(Fn::Write) + 1, Status);
    Fw.FireTimers();  // the periodic flush writes the batch
  }
  EXPECT_EQ(Fw.CallCount(Fn::Write), 2);
  EXPECT_EQ(Fw.CallCount(Fn::Flush), 0);
  EXPECT_EQ(gLoggerProtocol.FlushLog(), EFI_VOLUME_FULL);
  EXPECT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), "");
  EXPECT_EQ(gLogger.FileCounters.Refused, 2u);
}

// A text that fails is its caller's failure; the texts a notification
// queued behind it, due at once and failing too, are reported next.
TEST_F(QueueTest, AFailureBehindTheCallersOwnIsReportedNext) {
  ASSERT_NO_FATAL_FAILURE(StartAndOpen(kName));
  ASSERT_EQ(gLoggerProtocol.SetAutoFlush(TRUE), EFI_SUCCESS);
  const std::string Long(QUEUE_BYTES, 'L');  // written at once
  const int Writes = Fw.CallCount(Fn::Write);
  Fw.FailNth(Fn::Write, Writes + 1, EFI_VOLUME_FULL);
  Fw.FailNth(Fn::Write, Writes + 2, EFI_ACCESS_DENIED);
  NotifyInside(Fw, Fn::Write, TPL_NOTIFY, [] { EXPECT_EQ(gLoggerProtocol.WriteLog("behind"), EFI_SUCCESS); });
  EXPECT_EQ(gLoggerProtocol.WriteLog(Long.c_str()), EFI_VOLUME_FULL);
  EXPECT_EQ(Fw.CallCount(Fn::Write), Writes + 2);
  EXPECT_EQ(gLoggerProtocol.FlushLog(), EFI_ACCESS_DENIED);
  EXPECT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), "");
}

// A failure of a log that ended before anyone could hear of it (a reset,
// an unload that went wrong later, a Close that failed) is not the next
// log's to report.
TEST(QueueTables, AFailureTheLastLogLeftIsNotTheNextLogs) {
  struct Case {
    const char *Name;
    EFI_STATUS (*End)(Firmware &);
    EFI_STATUS Ended;  // what ending it returned
  };
  const Case Cases[] = {
      {"a reset",
       [](Firmware &F) {
         F.ResetSystem(EfiResetWarm);
         return EFI_SUCCESS;
       },
       EFI_SUCCESS},
      {"an unload refused after the log was closed",
       [](Firmware &F) {
         F.FailNth(Fn::UninstallProtocolInterface, 1, EFI_ACCESS_DENIED);
         return LoggerUnload(F.ImageHandle());
       },
       EFI_ACCESS_DENIED},
      {"a failed Close",
       [](Firmware &F) {
         F.FailNth(Fn::Close, F.CallCount(Fn::Close) + 1, EFI_DEVICE_ERROR);
         return gLoggerProtocol.CloseLog();
       },
       EFI_DEVICE_ERROR},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    ResetDriverState();
    Firmware F;
    F.InstallResetNotification();
    ASSERT_NO_FATAL_FAILURE(StartOn(F));
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    F.Tpl = TPL_NOTIFY;
    ASSERT_EQ(gLoggerProtocol.WriteLog("lost"), EFI_SUCCESS);
    F.Tpl = TPL_APPLICATION;
    F.FailNth(Fn::Write, F.CallCount(Fn::Write) + 1, EFI_VOLUME_FULL);
    EXPECT_EQ(C.End(F), C.Ended);
    ASSERT_EQ(gLogger.LogFile, nullptr);
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    EXPECT_EQ(gLoggerProtocol.WriteLog("next"), EFI_SUCCESS);
    EXPECT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);
    EXPECT_EQ(F.Vol(0).Files[kName], "next\n");
  }
}

}  // namespace
}  // namespace fake
