// The volume search given records and lists at their edges: a label whose
// NUL lies past the record GetInfo returned, and handle lists that are
// empty or missing although LocateHandleBuffer succeeded.
#include "logger_fixture.h"
#include "volume/volume.h"

namespace fake {
namespace {

TEST(SearchEdges, LabelCountsOnlyWithItsNulInsideTheRecord) {
  struct Case {
    std::u16string Label;
    bool WithoutNul;      // the record ends with the label's last character
    std::u16string Past;  // and these characters and a NUL follow it in the buffer
    bool Accepted;
  };
  const Case Cases[] = {
      {u"DOZIZ", true, u"E", false},
      {u"DOZIZE", true, u"", false},
      {u"DIAGLOGS", true, u"", false},
      // Room to spare past a whole record takes nothing away.
      {u"DOZIZE", false, u"XY", true},
      {u"DIAGLOGS", false, u"", true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::string(C.Label.begin(), C.Label.end()) + (C.WithoutNul ? " without NUL" : "") + ", then '" +
                 std::string(C.Past.begin(), C.Past.end()) + "'");
    Firmware F;
    UseFirmware(F);
    Volume &V = F.AddVolume(C.Label, UsbPath());
    V.LabelWithoutNul = C.WithoutNul;
    V.PastRecord = C.Past;
    {
      ScopedFile Root;
      EXPECT_EQ(getfsstat(&Root), EFI_SUCCESS);
      EXPECT_EQ(Root.Get() != nullptr, C.Accepted);
    }
    EXPECT_EQ(F.CallCount(Fn::GetInfo), 2);  // the probe and the sized read
    EXPECT_EQ(F.Console, u"");
    EXPECT_EQ(F.LivePoolBuffers(), 0u);
    EXPECT_EQ(F.OpenFileHandles(), 0u);
  }
}

// Through OpenLog, with the own volume read-only and an accepted stick
// present: the list handed back decides that there is nothing to search.
TEST(SearchEdges, SucceedingHandleListWithoutHandlesOpensNoLog) {
  struct Case {
    const char *Name;
    bool NullBuffer;
    UINTN Count;
  };
  const Case Cases[] = {
      {"no buffer, no handles", true, 0},
      {"no buffer, two handles", true, 2},
      {"a buffer, no handles", false, 0},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Firmware F;
    ASSERT_NO_FATAL_FAILURE(StartOn(F, /*OwnVolumeWriteProtected=*/true));
    F.AddVolume(u"DIAGLOGS", UsbPath());
    F.OddHandleList(C.NullBuffer, C.Count);
    const int Volumes = F.CallCount(Fn::OpenVolume);
    EXPECT_EQ(gLoggerProtocol.OpenLog(u"diag.log"), EFI_NOT_FOUND);
    EXPECT_EQ(F.Console, u"OpenLog 800000000000000E\r\n");
    EXPECT_EQ(gLogFile, nullptr);
    // The volumes, the PCI and USB devices to connect, the volumes again:
    // a success is not retried.
    EXPECT_EQ(F.CallCount(Fn::LocateHandleBuffer), 4);
    EXPECT_TRUE(F.Stalls.empty());
    EXPECT_EQ(F.CallCount(Fn::OpenVolume), Volumes);
    EXPECT_EQ(F.Vol(1).Files.count(u"diag.log"), 0u);
    EXPECT_EQ(F.LivePoolBuffers(), 0u);  // a buffer handed back is freed
    EXPECT_EQ(F.BadFrees(), 0u);         // and no null one
    EXPECT_EQ(F.OpenFileHandles(), 1u);  // the own root
    EXPECT_EQ(gLoggerProtocol.WriteLog("x"), EFI_NOT_READY);
  }
}

}  // namespace
}  // namespace fake
