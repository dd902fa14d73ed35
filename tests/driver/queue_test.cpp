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

TEST_F(QueueTest, TextThatDoesNotFitIsRefusedWholeAndTheQueueKept) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
  // 25 texts of 319 bytes and their line feeds leave 192 bytes free.
  std::string Expected;
  for (int I = 0; I < 25; ++I) {
    const std::string T(319, static_cast<char>('a' + I));
    QueueAtNotify(T, EFI_SUCCESS);
    Expected += T + "\n";
  }
  ASSERT_EQ(Expected.size(), QUEUE_BYTES - 192);
  Fw.Console.clear();
  QueueAtNotify(std::string(192, 'z'), EFI_OUT_OF_RESOURCES);  // with its line feed, one too many
  EXPECT_EQ(Fw.Console, std::u16string(192, u'z') + u"\r\n");  // echoed all the same
  QueueAtNotify(std::string(191, 'y'), EFI_SUCCESS);           // exactly fills it
  Expected += std::string(191, 'y') + "\n";
  QueueAtNotify("full", EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(FileOn(0, kName), "");
  EXPECT_EQ(gLoggerProtocol.FlushLog(), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), Expected);
  // Written out, the queue takes texts again.
  QueueAtNotify("again", EFI_SUCCESS);
  EXPECT_EQ(gLoggerProtocol.CloseLog(), EFI_SUCCESS);
  EXPECT_EQ(FileOn(0, kName), Expected + "again\n");
  ExpectBalanced(1);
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
      {"WriteLog", [] { return gLoggerProtocol.WriteLog("next"); }},
      {"FlushLog", [] { return gLoggerProtocol.FlushLog(); }},
      {"CloseLog", [] { return gLoggerProtocol.CloseLog(); }},
  };
  ASSERT_NO_FATAL_FAILURE(Start());
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    if (gLogFile == nullptr) {
      ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);
    }
    QueueAtNotify("lost", EFI_SUCCESS);
    Fw.FailNth(Fn::Write, Fw.CallCount(Fn::Write) + 1, EFI_VOLUME_FULL);
    EXPECT_EQ(C.Next(), EFI_VOLUME_FULL);
    if (gLogFile != nullptr) {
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

}  // namespace
}  // namespace fake
