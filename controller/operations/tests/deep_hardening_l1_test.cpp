// The deep-hardening L1 folder test of a remote thread's acting image, as
// the operations' default services answer it from the controller's
// configuration.
#include <gtest/gtest.h>

#include "controller/operations/operation_services.h"
#include "controller/rules/deep_hardening_config.h"

namespace OperationsTest {
namespace {

using namespace Vexo::Controller;

TEST(DeepHardeningL1Test, TheImagesFolderIsAnEntryOfTheList) {
  DeepHardeningConfig config;
  config.L1 = {u"C:\\Tools\\", u"D:\\Portable\\Bin\\"};
  struct Case {
    const char16_t* image;
    bool installed;
    bool listed;
  };
  const Case cases[] = {
      {u"C:\\tools\\inject.exe", true, true},
      {u"D:\\PORTABLE\\bin\\x.exe", true, true},
      {u"C:\\Tools\\sub\\inject.exe", true, false},
      {u"C:\\inject.exe", true, false},
      {u"inject.exe", true, false},
      {u"", true, false},
      {u"C:\\Tools\\inject.exe", false, false},
  };
  OperationServices defaults;
  for (const Case& c : cases) {
    InstallDeepHardeningConfig(c.installed ? &config : nullptr);
    EXPECT_EQ(defaults.IsParentFolderInDeepHardeningL1(c.image), c.listed)
        << testing::PrintToString(std::u16string(c.image)) << " installed " << c.installed;
  }
  InstallDeepHardeningConfig(nullptr);
}

}  // namespace
}  // namespace OperationsTest
