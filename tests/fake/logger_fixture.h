// A started driver on fake firmware, with the checks every test ends with.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "driver/driver.h"
#include "driver/lifecycle.h"
#include "driver/serializer.h"
#include "fake_firmware.h"

namespace fake {

// Fresh driver state reaching F's tables, as at the start of the entry point.
inline void UseFirmware(Firmware &F) {
  ResetDriverState();
  gST = F.SystemTable();
  gBS = F.BootServices();
}

// Fresh driver state, the own volume (index 0) and the driver started; the
// console is cleared. Further volumes may be added afterwards.
inline void StartOn(Firmware &F, bool OwnVolumeWriteProtected = false) {
  ResetDriverState();
  F.AddVolume(u"ESP", SataPath(), OwnVolumeWriteProtected);
  F.SetImageVolume(0);
  ASSERT_EQ(StartDriver(F), EFI_SUCCESS);
  F.Console.clear();
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetDriverState(); }

  // Own volume writable and the driver started; the console is cleared.
  void Start() { StartOn(Fw); }

  std::string FileOn(size_t Volume, const std::u16string &Name) {
    auto &Files = Fw.Vol(Volume).Files;
    auto It = Files.find(Name);
    return It == Files.end() ? std::string("<missing>") : It->second;
  }

  // Nothing leaked or misused; Handles is what may legitimately stay open.
  // An open log holds its queue.
  void ExpectBalanced(size_t Handles) {
    EXPECT_EQ(Fw.LivePoolBuffers(), gLogQueue.Bytes != nullptr ? 1u : 0u);
    EXPECT_EQ(Fw.BadFrees(), 0u);
    EXPECT_EQ(Fw.BadHandleUses(), 0u);
    EXPECT_EQ(Fw.OpenFileHandles(), Handles);
    EXPECT_EQ(Fw.Tpl, TPL_APPLICATION);
    EXPECT_EQ(gLogLock.Busy, 0);
  }

  Firmware Fw;
};

inline std::u16string U16(const std::string &S) { return std::u16string(S.begin(), S.end()); }

}  // namespace fake
