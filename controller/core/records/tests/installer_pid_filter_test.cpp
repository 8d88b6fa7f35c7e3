// The installer-created extensions the host filter reports: published once
// however often the service start and protection ask, withdrawn once, and
// published again when protection comes back on.
#include "controller/core/records/installer_pid_filter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "controller/core/dispatch/controller_object.h"
#include "controller/operations/tests/operations_test_support.h"
#include "controller/rules/monitoring_rules.h"
#include "controller/util/channels/filter_variable_channel.h"
#include "controller/util/tests/config_manager_scope.h"
#include "controller/util/tests/fake_config_store.h"
#include "controller/util/tests/filter_service_host.h"

namespace Vexo::Controller {
namespace {

// The protection item that SetProtection writes to the item store before telling the controller.
constexpr uint32_t kMsiItemProtection = 0x01012011;

class MsiCreateExtensionsTest : public OperationsTest::OperationsTestBase {
 protected:
  void SetUp() override {
    OperationsTestBase::SetUp();
    scope = std::make_unique<UtilTest::ConfigManagerScope>(store.get());
    FilterVariableChannel::Open(&filterHost);
    controller = std::make_unique<COrlendaControllerR15>();
    // Another test of the process may have left the extensions published.
    controller->ClearMsiCreateExtensions();
    // The writes from the clear just made are dropped, so the test sees only its own messages.
    filterService->ClearWrites();
  }
  void TearDown() override {
    // Clearing before the controller goes leaves the shared filter unpublished for the next test.
    controller->ClearMsiCreateExtensions();
    controller.reset();
    FilterVariableChannel::Close();
    scope.reset();
    OperationsTestBase::TearDown();
  }

  // The messages sent for the variable since the last call: "clear" or the
  // text added.
  std::vector<std::u16string> TakeMessages() {
    // Each write is read as a UTF-16LE variable name up to a zero unit, then a byte giving the
    // operation, then the text 12 bytes after it.
    std::vector<std::u16string> messages;
    for (const UtilTest::FakeConfigStore::Write& write : filterService->Writes()) {
      const std::vector<uint8_t>& bytes = write.bytes;
      std::u16string name;
      size_t at = 0;
      for (; at + 1 < bytes.size() && (bytes[at] != 0 || bytes[at + 1] != 0); at += 2) {
        name += static_cast<char16_t>(bytes[at] | bytes[at + 1] << 8);
      }
      // Writes to other variables are skipped.
      if (name != u"MSI_CREATE_EXTENSION") continue;
      // Skips the name's two-byte terminator: for MSI_CREATE_EXTENSION the 20 units take bytes 0
      // to 39, the terminator 40 and 41, the operation byte is at 42 and the text starts at 54.
      at += 2;
      // Only the low byte of the operation is compared.
      const uint32_t operation = bytes[at];
      if (operation == kFilterOperationClear) {
        messages.push_back(u"clear");
        continue;
      }
      std::u16string text;
      for (size_t unit = at + 12; unit + 1 < bytes.size() && (bytes[unit] != 0 || bytes[unit + 1] != 0); unit += 2) {
        text += static_cast<char16_t>(bytes[unit] | bytes[unit + 1] << 8);
      }
      messages.push_back(text);
    }
    // The writes are dropped once read, so each call answers only what was sent since the one
    // before.
    filterService->ClearWrites();
    return messages;
  }

  void SetProtection(bool on) {
    store->Set<bool>(kMsiItemProtection, on);
    // The changed item is passed to the controller, which reacts to it as to a configuration
    // change.
    controller->OnConfigChanged(0, kMsiItemProtection);
  }

  VexoPtr<UtilTest::ItemStore> store = VexoPtr<UtilTest::ItemStore>::Adopt(new UtilTest::ItemStore());
  VexoPtr<UtilTest::FakeConfigStore> filterService =
      VexoPtr<UtilTest::FakeConfigStore>::Adopt(new UtilTest::FakeConfigStore());
  UtilTest::FilterServiceHost filterHost{filterService.get()};
  std::unique_ptr<UtilTest::ConfigManagerScope> scope;
  std::unique_ptr<COrlendaController> controller;
};

TEST_F(MsiCreateExtensionsTest, PublishedOnceClearedOnceAndPublishedAgain) {
  // A publication is a clear followed by each extension: 22 messages are one clear and 21
  // extensions, from au3 to MSI.
  std::vector<std::u16string> published = {u"clear"};
  for (const std::u16string& extension : MsiCreateExtensions()) published.push_back(extension);
  ASSERT_EQ(published.size(), 22u);
  EXPECT_EQ(published[1], u"au3");
  EXPECT_EQ(published.back(), u"MSI");

  // Each step drives either protection or a direct start or stop, then checks the messages sent
  // and the shared published flag.
  const struct {
    const char* step;
    int protection;  // -1: the service's start or stop itself
    bool start;
    std::vector<std::u16string> sent;
  } steps[] = {
      {"the service's start", -1, true, published},
      {"protection on", 1, true, {}},
      {"the start again", -1, true, {}},
      {"protection off", 0, false, {u"clear"}},
      {"the pre-stop", -1, false, {}},
      {"protection on again", 1, true, published},
      {"the pre-stop", -1, false, {u"clear"}},
  };
  // The steps show that once published, another start or protection-on sends nothing, and once
  // cleared, another stop sends nothing; only a change of state sends messages.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    if (s.protection >= 0) {
      SetProtection(s.protection == 1);
    } else if (s.start) {
      controller->PublishMsiCreateExtensions();
    } else {
      controller->ClearMsiCreateExtensions();
    }
    EXPECT_EQ(TakeMessages(), s.sent);
    // The shared filter's flag follows the start column: true after a publication, false after a
    // clear.
    EXPECT_EQ(TheInstallerPidFilter().extensionsPublished.load(), s.start);
  }
}

// The library stays loaded across a finalisation. A controller finalised
// without a stop withdrew nothing; the one made after it knows no installer
// and publishes the extensions at its own start.
TEST_F(MsiCreateExtensionsTest, AControllerMadeAgainStartsWithoutTheLastOnesInstallerOrPublication) {
  std::vector<std::u16string> published = {u"clear"};
  for (const std::u16string& extension : MsiCreateExtensions()) published.push_back(extension);
  controller->PublishMsiCreateExtensions();
  EXPECT_EQ(TakeMessages(), published);
  // Any nonzero installer value serves to show that the next controller starts without it.
  TheInstallerPidFilter().installerProcess.store(0x0000000C00000BB8ull);

  // The first controller is destroyed without a clear, so its publication is never withdrawn.
  controller.reset();
  controller = std::make_unique<COrlendaControllerR15>();
  // Making a controller resets the shared filter's installer and published flag, so its own start
  // publishes the full set again.
  EXPECT_EQ(TheInstallerPidFilter().installerProcess.load(), 0u);
  EXPECT_FALSE(TheInstallerPidFilter().extensionsPublished.load());
  controller->PublishMsiCreateExtensions();
  EXPECT_EQ(TakeMessages(), published);
}

}  // namespace
}  // namespace Vexo::Controller
