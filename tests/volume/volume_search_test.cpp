// The search for a USB volume that takes the log: labels, the order of
// the handles, volumes that fail or lack a path, a handle list that fails,
// comes back odd or must be retried, records at their edges, and sticks the
// firmware did not connect.
#include "logger_fixture.h"
#include "volume/volume.h"

namespace fake {
namespace {

const CHAR16 *const kName = u"diag.log";

TEST(Ucs2Compare, ExactAndCaseSensitive) {
  EXPECT_EQ(Ucs2Compare(u"DIAGLOGS", u"DIAGLOGS"), 0);
  EXPECT_GT(Ucs2Compare(u"DIAGLOGS", u"DIAGLOG"), 0);
  EXPECT_LT(Ucs2Compare(u"DIAGLOGS", u"DIAGLOGS "), 0);
  EXPECT_LT(Ucs2Compare(u"DIAGLOGS", u"diaglogs"), 0);
  EXPECT_EQ(Ucs2Compare(u"", u""), 0);
}

// What OpenLog does with the root the search hands back: the log is
// created there, and the root is closed.
EFI_FILE_PROTOCOL *Log = nullptr;
EFI_STATUS Search(const CHAR16 *Name) {
  ScopedFile Root;
  EFI_STATUS Status = getfsstat(&Root);
  if (Root.Get() != nullptr) {
    Status = Root.Get()->Open(Root.Get(), &Log, Name, EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE,
                              0);
    if (EFI_ERROR(Status)) Log = nullptr;
  }
  return Status;
}
void CloseLogHandle() {
  if (Log != nullptr) (void)Log->Close(Log);
  Log = nullptr;
}

class SearchTest : public LoggerTest {
 protected:
  void SetUp() override { UseFirmware(Fw); }
  void TearDown() override { CloseLogHandle(); }
};

TEST(SearchTables, AcceptsOnlyExactLabelsOnUsb) {
  struct Case {
    std::u16string Label;
    bool Usb;
    bool Accepted;
  };
  const Case Cases[] = {
      {u"DIAGLOGS", true, true}, {u"DOZIZE", true, true},   {u"diaglogs", true, false}, {u"DIAGLOGS ", true, false},
      {u"DIAGLOG", true, false}, {u"DOZIZE", false, false}, {u"", true, false},         {u"XDOZIZE", true, false},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(std::string(C.Label.begin(), C.Label.end()) + (C.Usb ? " usb" : " sata"));
    ResetDriverState();
    Firmware F;
    UseFirmware(F);
    F.AddVolume(C.Label, C.Usb ? UsbPath() : SataPath());
    EXPECT_EQ(Search(kName), EFI_SUCCESS);
    EXPECT_EQ(Log != nullptr, C.Accepted);
    EXPECT_EQ(F.Vol(0).Files.count(kName), C.Accepted ? 1u : 0u);
    EXPECT_EQ(F.Console, u"");
    EXPECT_EQ(F.LivePoolBuffers(), 0u);
    EXPECT_EQ(F.OpenFileHandles(), C.Accepted ? 1u : 0u);  // roots are closed, the log stays
    CloseLogHandle();
  }
}

TEST_F(SearchTest, FirstAcceptedVolumeInHandleOrderWins) {
  Fw.AddVolume(u"DOZIZE", SataPath());
  Fw.AddVolume(u"DIAGLOGS", UsbPath());
  Fw.AddVolume(u"DOZIZE", UsbPath());
  EXPECT_EQ(Search(kName), EFI_SUCCESS);
  EXPECT_EQ(Fw.Vol(1).Files.count(kName), 1u);
  EXPECT_EQ(Fw.Vol(2).Files.count(kName), 0u);
  EXPECT_EQ(Fw.CallCount(Fn::OpenVolume), 2);  // the third is never opened
  ExpectBalanced(1);
}

TEST_F(SearchTest, WriteProtectedAcceptedVolumeEndsTheScan) {
  Fw.AddVolume(u"DIAGLOGS", UsbPath(), /*WriteProtected=*/true);
  Fw.AddVolume(u"DOZIZE", UsbPath());
  EXPECT_EQ(Search(kName), EFI_WRITE_PROTECTED);
  EXPECT_EQ(Log, nullptr);
  EXPECT_EQ(Fw.Vol(1).Files.count(kName), 0u);
  ExpectBalanced(0);
}

struct VolumeFault {
  const char *Name;
  void (*Arrange)(Firmware &);
  EFI_STATUS Result;
  const char16_t *Console;
};

// Two unaccepted volumes: the result is that of the last one examined.
TEST(SearchTables, ResultIsThatOfTheLastVolumeExamined) {
  const VolumeFault Cases[] = {
      {"all readable", [](Firmware &) {}, EFI_SUCCESS, u""},
      {"first unreadable", [](Firmware &F) { F.FailNth(Fn::OpenVolume, 1, EFI_DEVICE_ERROR); }, EFI_SUCCESS,
       u"getfsstat: Couldn't open volume: 0x8000000000000007\r\n"},
      {"last OpenVolume fails", [](Firmware &F) { F.FailNth(Fn::OpenVolume, 2, EFI_NO_MEDIA); }, EFI_NO_MEDIA,
       u"getfsstat: Couldn't open volume: 0x800000000000000C\r\n"},
      {"last HandleProtocol fails", [](Firmware &F) { F.FailNth(Fn::HandleProtocol, 3, EFI_UNSUPPORTED); },
       EFI_UNSUPPORTED, u"getfsstat: HandleProtocol error for Simple Filesystem : 0x8000000000000003\r\n"},
      {"last buffered GetInfo fails", [](Firmware &F) { F.FailNth(Fn::GetInfo, 4, EFI_DEVICE_ERROR); },
       EFI_DEVICE_ERROR, u"getfsstat: buffered GetInfo failed: 0x8000000000000007\r\n"},
      {"last GetInfo warns", [](Firmware &F) { F.FailNth(Fn::GetInfo, 4, EFI_WARN_BUFFER_TOO_SMALL); },
       EFI_WARN_BUFFER_TOO_SMALL, u"getfsstat: buffered GetInfo failed: 0x4\r\n"},
      {"last probe allocation fails", [](Firmware &F) { F.FailNth(Fn::AllocatePool, 3, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, u""},
      {"last sized allocation fails", [](Firmware &F) { F.FailNth(Fn::AllocatePool, 4, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, u""},
  };
  for (const VolumeFault &C : Cases) {
    SCOPED_TRACE(C.Name);
    ResetDriverState();
    Firmware F;
    UseFirmware(F);
    F.AddVolume(u"ESP", SataPath());
    F.AddVolume(u"DATA", UsbPath());
    C.Arrange(F);
    EXPECT_EQ(Search(kName), C.Result);
    EXPECT_EQ(F.Console, C.Console);
    EXPECT_EQ(Log, nullptr);
    EXPECT_EQ(F.LivePoolBuffers(), 0u);
    EXPECT_EQ(F.BadFrees(), 0u);
    EXPECT_EQ(F.BadHandleUses(), 0u);
    EXPECT_EQ(F.OpenFileHandles(), 0u);
  }
}

TEST_F(SearchTest, FailingVolumeIsSkippedAndTheNextOneGetsTheLog) {
  Fw.AddVolume(u"DIAGLOGS", UsbPath());
  Fw.AddVolume(u"DIAGLOGS", UsbPath());
  Fw.FailNth(Fn::GetInfo, 2, EFI_DEVICE_ERROR);
  EXPECT_EQ(Search(kName), EFI_SUCCESS);
  EXPECT_EQ(Fw.Vol(0).Files.count(kName), 0u);
  EXPECT_EQ(Fw.Vol(1).Files.count(kName), 1u);
  ExpectBalanced(1);
}

TEST_F(SearchTest, ProbeThatSucceedsHasNoLabelAndIsNotAccepted) {
  Fw.AddVolume(u"DIAGLOGS", UsbPath()).FirstInfoFits = true;
  EXPECT_EQ(Search(kName), EFI_SUCCESS);
  EXPECT_EQ(Log, nullptr);
  EXPECT_EQ(Fw.CallCount(Fn::GetInfo), 1);
  ExpectBalanced(0);
}

TEST_F(SearchTest, VolumeWithoutDevicePathIsSkippedQuietly) {
  Fw.AddVolume(u"DIAGLOGS", {});
  EXPECT_EQ(Search(kName), EFI_SUCCESS);
  EXPECT_EQ(Log, nullptr);
  EXPECT_EQ(Fw.Console, u"");
  ExpectBalanced(0);
}

TEST_F(SearchTest, HandleListFailingThreeTimesGivesAllOnes) {
  Fw.AddVolume(u"DIAGLOGS", UsbPath());
  Fw.FailAlways(Fn::LocateHandleBuffer, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Search(kName), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(Fw.Stalls, (std::vector<UINTN>{2000000, 2000000, 2000000}));
  EXPECT_EQ(Fw.Console, u"getfsstat: Error locating all available filesystems, 0x8000000000000009\r\n");
  EXPECT_EQ(Log, nullptr);
  ExpectBalanced(0);
}

TEST(SearchTables, HandleListRetries) {
  struct Case {
    const char *Name;
    std::vector<EFI_STATUS> Failures;  // of the first attempts, in order
    EFI_STATUS Result;
    size_t Stalls;
    bool Opened;
  };
  const Case Cases[] = {
      {"second attempt succeeds", {EFI_NOT_FOUND}, EFI_SUCCESS, 1, true},
      {"third attempt succeeds", {EFI_NOT_FOUND, EFI_NOT_FOUND}, EFI_SUCCESS, 2, true},
      // A warning hands over a buffer: the retry must free it.
      {"first attempt warns", {EFI_WARN_UNKNOWN_GLYPH}, EFI_SUCCESS, 1, true},
      // The third result is judged by its error bit: a warning goes on.
      {"third attempt warns", {EFI_NOT_FOUND, EFI_NOT_FOUND, EFI_WARN_UNKNOWN_GLYPH}, EFI_SUCCESS, 3, true},
      // The warned buffer is freed once, and the failures after it hand
      // over nothing; the search after connecting finds the stick.
      {"first attempt warns, the others fail",
       {EFI_WARN_UNKNOWN_GLYPH, EFI_NOT_FOUND, EFI_NOT_FOUND},
       EFI_SUCCESS,
       3,
       true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    ResetDriverState();
    Firmware F;
    UseFirmware(F);
    F.AddVolume(u"DOZIZE", UsbPath());
    for (size_t K = 0; K < C.Failures.size(); ++K) F.FailNth(Fn::LocateHandleBuffer, int(K) + 1, C.Failures[K]);
    EXPECT_EQ(Search(kName), C.Result);
    EXPECT_EQ(F.Stalls.size(), C.Stalls);
    EXPECT_EQ(Log != nullptr, C.Opened);
    EXPECT_EQ(F.LivePoolBuffers(), 0u);
    EXPECT_EQ(F.BadFrees(), 0u);
    CloseLogHandle();
  }
}

// A stick the firmware did not connect: the search that finds nothing
// connects the USB host controllers (not other PCI devices) and the USB
// devices, recursively, and looks once more at the volumes that came.
TEST(SearchTables, StickTheFirmwareDidNotConnectIsFoundAfterConnecting) {
  struct Case {
    const char *Name;
    bool HostConnected;
    bool StickConnected;
    bool Found;
    int Connects;       // ConnectController calls: the FireWire controller beside the USB host is never one
    int ListFails = 0;  // the LocateHandleBuffer that fails: 2 for the PCI devices, 3 for the USB ones
    bool HostPastPciList = false;
  };
  const Case Cases[] = {
      {"stick connected: no connecting at all", true, true, true, 0},
      {"stick below a connected host", true, false, true, 2},
      // Connecting the host made the stick's USB device, connected again.
      {"host not connected either", false, false, true, 2},
      // Either kind of connecting alone is worth a second look.
      {"no PCI list, the stick's USB device connected", true, false, true, 1, 2},
      {"no USB list, the host connected", false, false, true, 1, 3},
      // What lies past the list's end is not in it.
      {"the USB host just past the PCI list", true, false, true, 1, 0, true},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    ResetDriverState();
    Firmware F;
    UseFirmware(F);
    F.AddVolume(u"DATA", SataPath());
    F.AddVolume(u"DIAGLOGS", UsbPath()).Connected = C.StickConnected;
    F.UsbHostConnected = C.HostConnected;
    F.UsbHostPastPciList = C.HostPastPciList;
    if (C.ListFails != 0) F.FailNth(Fn::LocateHandleBuffer, C.ListFails, EFI_NOT_FOUND);
    EXPECT_EQ(Search(kName), EFI_SUCCESS);
    EXPECT_EQ(Log != nullptr, C.Found);
    EXPECT_EQ(F.Vol(1).Files.count(kName), C.Found ? 1u : 0u);
    EXPECT_EQ(F.CallCount(Fn::ConnectController), C.Connects);
    // The volume already looked at is not examined again.
    EXPECT_EQ(F.CallCount(Fn::OpenVolume), 2);
    EXPECT_EQ(F.LivePoolBuffers(), 0u);
    EXPECT_EQ(F.OpenFileHandles(), C.Found ? 1u : 0u);
    CloseLogHandle();
  }
}

TEST(SearchTables, ConnectingFindsNothingNewKeepsTheFirstResult) {
  struct Case {
    const char *Name;
    void (*Arrange)(Firmware &);
    EFI_STATUS Result;
    int Connects;
  };
  const Case Cases[] = {
      // The host controller, then the USB device of the unaccepted stick.
      {"nothing new", [](Firmware &) {}, EFI_SUCCESS, 2},
      {"the last volume unreadable", [](Firmware &F) { F.FailNth(Fn::OpenVolume, 2, EFI_NO_MEDIA); }, EFI_NO_MEDIA, 2},
      // One volume listed before connecting: its result still stands.
      {"the only volume unreadable",
       [](Firmware &F) {
         F.Vol(0).Connected = false;
         F.FailNth(Fn::OpenVolume, 1, EFI_NO_MEDIA);
       },
       EFI_NO_MEDIA, 2},
      // A class code that cannot be read is not a USB host's.
      {"PCI unreadable", [](Firmware &F) { F.FailAlways(Fn::PciRead, EFI_DEVICE_ERROR); }, EFI_SUCCESS, 1},
      // Nor is that of a device whose PCI I/O cannot be had (the FireWire
      // controller's, after the two volumes' and their paths' and the host's).
      {"a PCI I/O unreachable", [](Firmware &F) { F.FailNth(Fn::HandleProtocol, 6, EFI_UNSUPPORTED); }, EFI_SUCCESS, 2},
      {"no PCI, no USB devices", [](Firmware &F) { F.FailAlways(Fn::LocateHandleBuffer, EFI_NOT_FOUND); },
       0xFFFFFFFFFFFFFFFFull, 0},
      {"connecting refused", [](Firmware &F) { F.FailAlways(Fn::ConnectController, EFI_DEVICE_ERROR); }, EFI_SUCCESS,
       2},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    ResetDriverState();
    Firmware F;
    UseFirmware(F);
    F.AddVolume(u"DATA", SataPath());
    F.AddVolume(u"OTHER", UsbPath());
    C.Arrange(F);
    EXPECT_EQ(Search(kName), C.Result);
    EXPECT_EQ(Log, nullptr);
    EXPECT_EQ(F.CallCount(Fn::ConnectController), C.Connects);
    EXPECT_LE(F.CallCount(Fn::OpenVolume), 2);
    EXPECT_EQ(F.LivePoolBuffers(), 0u);
    EXPECT_EQ(F.BadFrees(), 0u);
    EXPECT_EQ(F.OpenFileHandles(), 0u);
  }
}

TEST(SearchTables, LabelCountsOnlyWithItsNulInsideTheRecord) {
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
TEST(SearchTables, SucceedingHandleListWithoutHandlesOpensNoLog) {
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
    EXPECT_EQ(gLogger.LogFile, nullptr);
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
