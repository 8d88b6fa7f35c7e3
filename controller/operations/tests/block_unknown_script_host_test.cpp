// The operations' script-host question answered from the controller's
// block-unknown settings while they are installed.
#include <gtest/gtest.h>

#include <string_view>

#include "controller/operations/operation_services.h"
#include "controller/rules/block_unknown_settings.h"

namespace {

using namespace Vexo::Controller;

// The fixture saves whatever operation services were installed so TearDown can put them back. It
// parses the built-in block-unknown document into settings_ but does not install it, so each test
// decides when the settings take effect.
class ScriptHostServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    previous_ = InstallOperationServices(nullptr);
    const std::string_view builtIn = BuiltInBlockUnknownDocument();
    // An ASSERT in SetUp stops the test when the built-in document does not parse, so no case runs
    // against half-filled settings.
    ASSERT_TRUE(ParseBlockUnknownSettings(builtIn.data(), builtIn.size(), settings_));
  }
  void TearDown() override {
    // The installed settings are the address of settings_, so they are uninstalled before the
    // fixture and its member are destroyed, and before the saved services return.
    InstallBlockUnknownSettings(nullptr);
    InstallOperationServices(previous_);
  }

  BlockUnknownSettings settings_;
  OperationServices* previous_ = nullptr;
};

TEST_F(ScriptHostServiceTest, TheInstalledSettingsAnswer) {
  struct Case {
    const char* name;
    std::u16string_view path;
    bool scriptHost;
  };
  // The same file name, wscript.exe, is expected to count under the "3|SYSTEM|" prefix and not
  // under "4|" with a share path. An empty path is never a script host.
  const Case cases[] = {
      {"system script host", u"3|SYSTEM|\\wscript.exe", true},
      {"interpreter in its own folder", u"3|\\Python\\python.exe", true},
      {"ordinary program", u"3|SYSTEM|\\notepad.exe", false},
      {"script host on a remote drive", u"4|\\\\Server\\Share\\wscript.exe", false},
      {"empty path", u"", false},
  };
  // Installed once, before the loop; every case asks through the global services and reads the
  // same settings_.
  InstallBlockUnknownSettings(&settings_);
  for (const Case& c : cases) {
    EXPECT_EQ(TheOperationServices().IsBlockUnknownScriptHost(c.path), c.scriptHost) << c.name;
  }
}

TEST_F(ScriptHostServiceTest, NothingIsAScriptHostWithoutSettings) {
  // The order of checks matters: not a script host before the settings are installed, a script
  // host while they are, and not one again once nullptr uninstalls them.
  EXPECT_FALSE(TheOperationServices().IsBlockUnknownScriptHost(u"3|SYSTEM|\\wscript.exe"));
  InstallBlockUnknownSettings(&settings_);
  EXPECT_TRUE(TheOperationServices().IsBlockUnknownScriptHost(u"3|SYSTEM|\\wscript.exe"));
  InstallBlockUnknownSettings(nullptr);
  EXPECT_FALSE(TheOperationServices().IsBlockUnknownScriptHost(u"3|SYSTEM|\\wscript.exe"));
}

}  // namespace
