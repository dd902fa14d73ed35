// A started driver on fake firmware, with the checks every test ends with.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "driver.h"
#include "fake_firmware.h"

namespace fake {

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetDriverState(); }

  // Own volume writable and the driver started; the console is cleared.
  void Start() {
    Fw.AddVolume(u"ESP", SataPath());
    Fw.SetImageVolume(0);
    ASSERT_EQ(StartDriver(Fw), EFI_SUCCESS);
    Fw.Console.clear();
  }

  std::string FileOn(size_t Volume, const std::u16string &Name) {
    auto &Files = Fw.Vol(Volume).Files;
    auto It = Files.find(Name);
    return It == Files.end() ? std::string("<missing>") : It->second;
  }

  // Nothing leaked or misused; Handles is what may legitimately stay open.
  void ExpectBalanced(size_t Handles) {
    EXPECT_EQ(Fw.LivePoolBuffers(), 0u);
    EXPECT_EQ(Fw.BadFrees, 0u);
    EXPECT_EQ(Fw.BadHandleUses, 0u);
    EXPECT_EQ(Fw.OpenFileHandles(), Handles);
    EXPECT_EQ(Fw.Tpl, TPL_APPLICATION);
    EXPECT_EQ(gLogLock.Busy, 0);
  }

  Firmware Fw;
};

inline std::u16string U16(const std::string &S) { return std::u16string(S.begin(), S.end()); }

}  // namespace fake
