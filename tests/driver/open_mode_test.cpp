// The log file is opened to be created, read and written, with no
// attributes: a log created read-only, hidden or as a system file would be
// one the next run or the user cannot use.
#include "logger_fixture.h"

namespace fake {
namespace {

const CHAR16 *const kName = u"test.log";

TEST(OpenMode, LogIsOpenedForCreateReadWriteWithNoAttributes) {
  struct Case {
    const char *Name;
    bool OwnVolumeWriteProtected;  // the log goes to the stick through the search
    bool Exists;                   // the own volume holds a log of an earlier run
    std::vector<int> Volumes;      // of the log's Opens, in order
    size_t LogVolume;
  };
  const Case Cases[] = {
      {"own volume", false, false, {0}, 0},
      {"own volume, existing log", false, true, {0}, 0},
      {"through the search", true, false, {0, 1}, 1},
  };
  constexpr UINT64 kMode = EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;
  static_assert(kMode == 0x8000000000000003ull, "create, read and write");
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Firmware F;
    ASSERT_NO_FATAL_FAILURE(StartOn(F, C.OwnVolumeWriteProtected));
    F.AddVolume(u"DIAGLOGS", UsbPath());
    if (C.Exists) F.Vol(0).Files[kName] = "old\n";
    ASSERT_EQ(gLoggerProtocol.OpenLog(kName), EFI_SUCCESS);

    ASSERT_EQ(F.Opens().size(), C.Volumes.size());
    for (size_t K = 0; K < F.Opens().size(); ++K) {
      SCOPED_TRACE("Open " + std::to_string(K + 1));
      EXPECT_EQ(F.Opens()[K].Volume, C.Volumes[K]);
      EXPECT_EQ(F.Opens()[K].Name, kName);
      EXPECT_EQ(F.Opens()[K].Mode, kMode);
      EXPECT_EQ(F.Opens()[K].Attributes, 0u);
    }
    EXPECT_EQ(F.Opens().back().Result, EFI_SUCCESS);
    // The fake refuses Writes to a handle or file that is not writable.
    EXPECT_EQ(gLoggerProtocol.WriteLog("x"), EFI_SUCCESS);
    EXPECT_EQ(F.Vol(C.LogVolume).Files[kName], C.Exists ? "old\nx\n" : "x\n");
  }
}

}  // namespace
}  // namespace fake
