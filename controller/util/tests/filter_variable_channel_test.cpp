// The filter-variable channel: the exact bytes of each message, the
// channel's states, the built-in process variables and the device-type
// filter.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "controller/util/channels/device_type_filter.h"
#include "controller/util/channels/filter_variable_channel.h"
#include "controller/util/tests/fake_config_store.h"
#include "controller/util/tests/filter_service_host.h"
#include "controller/util/channels/utility_hooks.h"
#include "managers/controller_hooks.h"
#include "platform/os/machine.h"

namespace {

using namespace Vexo::Controller;
using UtilTest::FakeConfigStore;
using Bytes = std::vector<uint8_t>;

// One message as the filter reads it.
struct Message {
  // The name is read up to its first zero unit; operation, type and value follow it in the
  // message.
  std::u16string name;
  uint32_t operation;
  uint32_t type;
  Bytes value;
  bool operator==(const Message&) const = default;
};

// Little-endian; the last byte is cast first because a uint8_t promotes to int, and shifting 0x80
// left by 24 would overflow a signed int.
uint32_t U32At(const Bytes& bytes, size_t offset) {
  return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
         static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

// Walks the name two bytes at a time up to a zero unit, then reads three little-endian fields:
// operation, type and value size. The value is every remaining byte, and its count must equal the
// size field exactly. For the name "X", the bytes 58 00 00 00 end the name at offset 4, and the
// fixed fields occupy offsets 4 to 15.
Message Decode(const Bytes& bytes) {
  Message message{};
  size_t offset = 0;
  for (; bytes[offset] != 0 || bytes[offset + 1] != 0; offset += 2) {
    message.name += static_cast<char16_t>(bytes[offset] | bytes[offset + 1] << 8);
  }
  offset += 2;
  message.operation = U32At(bytes, offset);
  message.type = U32At(bytes, offset + 4);
  const uint32_t size = U32At(bytes, offset + 8);
  EXPECT_EQ(bytes.size(), offset + 12 + size);
  message.value.assign(bytes.begin() + static_cast<std::ptrdiff_t>(offset + 12), bytes.end());
  return message;
}

// Low byte first for each unit, then a zero unit, so "ab" becomes the six bytes 61 00 62 00 00 00.
Bytes Utf16WithZero(std::u16string_view text) {
  Bytes bytes;
  for (const char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// Each value becomes four little-endian bytes, so {1, 4, 12} gives twelve bytes.
Bytes U32Bytes(std::initializer_list<uint32_t> values) {
  Bytes bytes;
  for (const uint32_t value : values) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
  }
  return bytes;
}

// Expected-message builders: every one except Clear uses the add operation, and Clear carries no
// value bytes.
Message Text(std::u16string name, std::u16string_view text) {
  return {std::move(name), kFilterOperationAdd, kFilterValueText, Utf16WithZero(text)};
}
Message Pair(std::u16string name, uint32_t a, uint32_t b) {
  return {std::move(name), kFilterOperationAdd, kFilterValuePair, U32Bytes({a, b})};
}
Message Number(std::u16string name, uint32_t value) {
  return {std::move(name), kFilterOperationAdd, kFilterValueNumber, U32Bytes({value})};
}
Message Clear(std::u16string name, uint32_t type) { return {std::move(name), kFilterOperationClear, type, {}}; }

class FilterChannelTest : public ::testing::Test {
 protected:
  // The channel is static: opening it here over the fake host gives each test a ready channel, and
  // closing it in the destructor keeps it from outliving m_host and m_service.
  FilterChannelTest() { FilterVariableChannel::Open(&m_host); }
  ~FilterChannelTest() override { FilterVariableChannel::Close(); }

  // Every message sent so far, checking that each went to the item as a
  // binary value at scope 0.
  std::vector<Message> Sent() {
    std::vector<Message> messages;
    for (const FakeConfigStore::Write& write : m_service->Writes()) {
      EXPECT_EQ(write.item, kFilterVariableItem);
      EXPECT_EQ(write.scope, 0);
      // Every write must use the same item, scope and value type; the check runs on each one.
      EXPECT_EQ(write.type, 6u);
      messages.push_back(Decode(write.bytes));
    }
    return messages;
  }

  // Adopt takes over the first reference, so the test holds one and the channel takes a second
  // when the host's QueryInterface calls AddRef.
  VexoPtr<FakeConfigStore> m_service = VexoPtr<FakeConfigStore>::Adopt(new FakeConfigStore());
  // Declared after m_service, so the host is built with a valid pointer.
  UtilTest::FilterServiceHost m_host{m_service.get()};
};

TEST_F(FilterChannelTest, TextMessageLayout) {
  ASSERT_EQ(SetFilterVariableString(u"MONITORED_PATHS", u"C:\\ab"), VEXO_OK);
  ASSERT_EQ(m_service->Writes().size(), 1u);
  // N = 32 (15 units and a zero unit), 12 fixed bytes, S = 12 (5 units and a
  // zero unit).
  Bytes expected = Utf16WithZero(u"MONITORED_PATHS");
  // 1 and 4 are the add operation and the text type, as Text() encodes them, and 12 is the value's
  // byte count.
  const Bytes fixed = U32Bytes({1, 4, 12});
  expected.insert(expected.end(), fixed.begin(), fixed.end());
  const Bytes value = Utf16WithZero(u"C:\\ab");
  expected.insert(expected.end(), value.begin(), value.end());
  // 32 + 12 + 12 = 56 bytes in all.
  EXPECT_EQ(expected.size(), 32u + 12u + 12u);
  EXPECT_EQ(m_service->Writes()[0].bytes, expected);
}

TEST_F(FilterChannelTest, EachSendsOwnMessage) {
  // Values with distinct bytes in every position check both the order of the two halves and the
  // byte order inside each half.
  EXPECT_EQ(SetFilterVariablePair(u"PROCESSES_INSTALLER_PIDS", 0x89ABCDEF, 0x01234567), VEXO_OK);
  EXPECT_EQ(SetFilterVariableU32(u"DC_DEVICE_TYPE", 7), VEXO_OK);
  EXPECT_EQ(ClearFilterVariable(u"MONITORED_REG_KEYS", kFilterValueText), VEXO_OK);
  EXPECT_EQ(SetFilterVariableString(u"CHECK_FOR_NE_PROCESS", u""), VEXO_OK);
  EXPECT_EQ(Sent(), (std::vector<Message>{
                        Pair(u"PROCESSES_INSTALLER_PIDS", 0x89ABCDEF, 0x01234567),
                        Number(u"DC_DEVICE_TYPE", 7),
                        Clear(u"MONITORED_REG_KEYS", 4),
                        Text(u"CHECK_FOR_NE_PROCESS", u""),
                    }));
  // A clear is the name and the three fixed fields, no value bytes.
  EXPECT_EQ(m_service->Writes()[2].bytes.size(), 2u * 19 + 12);
  // The size field sits 8 bytes past the name, at offset 46, and must be zero.
  EXPECT_EQ(U32At(m_service->Writes()[2].bytes, 2 * 19 + 8), 0u);
}

TEST_F(FilterChannelTest, NamesAndTextsEndAtTheirZeroUnitAndNamesAtTheLimit) {
  // Both strings contain a zero unit: only the part before it is sent, so the message is "NAME"
  // with "ab".
  SetFilterVariableString(std::u16string(u"NAME\0junk", 9), std::u16string(u"ab\0cd", 5));
  const std::u16string longName(3000, u'N');
  SetFilterVariableU32(longName, 1);
  const std::vector<Message> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], Text(u"NAME", u"ab"));
  // A 3000-unit name is cut to 2048 units rather than refused.
  EXPECT_EQ(sent[1].name, std::u16string(2048, u'N'));
}

TEST_F(FilterChannelTest, ExtensionsLoseOneLeadingDot) {
  // Only the first dot is removed: ".exe" becomes "exe", "..x" becomes ".x", "." becomes an empty
  // text, and "dll" stays as it is. Each extension is its own message.
  SetFilterVariableExtensions(u"IC_EXTENSIONS", {u".exe", u"dll", u"..x", u"."});
  EXPECT_EQ(Sent(), (std::vector<Message>{Text(u"IC_EXTENSIONS", u"exe"), Text(u"IC_EXTENSIONS", u"dll"),
                                          Text(u"IC_EXTENSIONS", u".x"), Text(u"IC_EXTENSIONS", u"")}));
}

TEST_F(FilterChannelTest, TheHostsRefusalComesBack) {
  // The status the host's item write returns is handed back to the caller unchanged.
  m_service->setItemStatus = 0x80000104;
  EXPECT_EQ(SetFilterVariableU32(u"DC_DEVICE_TYPE", 1), 0x80000104u);
}

TEST_F(FilterChannelTest, NothingFlowsWithoutAReadyChannel) {
  // After Close the instance is gone, and sends report not-ready instead of failing on a null
  // channel.
  FilterVariableChannel::Close();
  EXPECT_EQ(FilterVariableChannel::Instance(), nullptr);
  EXPECT_EQ(SetFilterVariableString(u"MONITORED_PATHS", u"x"), VEXO_E_NOT_READY);
  // A host without the service leaves the channel not ready and without a
  // holder.
  UtilTest::FilterServiceHost withoutService(nullptr);
  // A host without the service still yields an instance, but one without a holder and not ready.
  FilterVariableChannel::Open(&withoutService);
  ASSERT_NE(FilterVariableChannel::Instance(), nullptr);
  EXPECT_FALSE(FilterVariableChannel::Instance()->IsReady());
  EXPECT_EQ(FilterVariableChannel::Instance()->Holder(), nullptr);
  EXPECT_EQ(SetFilterVariablePair(u"OPEN_PROCESS_PID", 1, 0), VEXO_E_NOT_READY);
  EXPECT_EQ(ClearFilterVariable(u"OPEN_PROCESS_PID", kFilterValuePair), VEXO_E_NOT_READY);
  // A null host leaves the channel not ready too, and the fake service saw no write through any of
  // these attempts.
  FilterVariableChannel::Open(nullptr);
  EXPECT_EQ(SetFilterVariableU32(u"DC_DEVICE_TYPE", 1), VEXO_E_NOT_READY);
  EXPECT_TRUE(m_service->Writes().empty());
  // An empty holder.
  FilterConfigHolder empty;
  // An empty or null holder reports not-ready even though the output pointer is null.
  EXPECT_EQ(BuildNamedValueBlob(&empty, u"X", kFilterOperationAdd, kFilterValueNumber, 0, nullptr), VEXO_E_NOT_READY);
  EXPECT_EQ(BuildNamedValueBlob(nullptr, u"X", kFilterOperationAdd, kFilterValueNumber, 0, nullptr), VEXO_E_NOT_READY);
}

TEST_F(FilterChannelTest, ClosingGivesTheServiceBack) {
  // One reference belongs to m_service; the other was taken by Open through the host.
  EXPECT_EQ(m_service->RefCountForTesting(), 2u);  // ours and the channel's
  FilterVariableChannel::Close();
  EXPECT_EQ(m_service->RefCountForTesting(), 1u);
}

// The fake lookup of running processes.
std::vector<Message> ScriptExtensionMessages() {
  std::vector<Message> messages;
  // Fifteen extensions in the order the publisher is expected to send them, each as a separate add
  // under the same name.
  for (const char16_t* extension : {u"au3", u"bat", u"class", u"jar", u"cmd", u"com", u"js", u"jse", u"ps1", u"py",
                                    u"rb", u"reg", u"vbe", u"vbs", u"war"}) {
    messages.push_back(Text(u"NOPE_SCRIPT_EXTENSIONS", extension));
  }
  return messages;
}

TEST_F(FilterChannelTest, ProcessVariablesWithoutLsassAreOnlyTheExtensions) {
  // A machine with no processes has no lsass.exe, so only the extension messages go out.
  auto machine = Vexo::Os::SimMachineBuilder().Install();
  PublishProcessFilterVariables(true);
  EXPECT_EQ(Sent(), ScriptExtensionMessages());
}

TEST_F(FilterChannelTest, ProcessVariablesWithLsassAndTheirClear) {
  auto machine =
      Vexo::Os::SimMachineBuilder().Process({.id = 612, .imagePath = u"C:\\Windows\\System32\\lsass.exe"}).Install();
  PublishProcessFilterVariables(true);
  std::vector<Message> expected = ScriptExtensionMessages();
  expected.push_back(Pair(u"OPEN_PROCESS_PID", 612, 0));
  expected.push_back(Pair(u"FATHER_OPEN_PROCESS_PID_DISCARD", 4, 0));
  EXPECT_EQ(Sent(), expected);
  m_service->ClearWrites();
  // Publishing with false sends clears in this order: both pair variables first, then the
  // extension list.
  PublishProcessFilterVariables(false);
  EXPECT_EQ(Sent(), (std::vector<Message>{Clear(u"OPEN_PROCESS_PID", 6), Clear(u"FATHER_OPEN_PROCESS_PID_DISCARD", 6),
                                          Clear(u"NOPE_SCRIPT_EXTENSIONS", 4)}));
}

// The device-type filter reads protection through the log object's
// configuration service.
class DeviceTypeFilterTest : public FilterChannelTest, public Vexo::LogObjectHooks {
 protected:
  // The filter's state is reset before the hooks are installed, and this fixture goes in as the
  // log-object hooks so that GetConfigService answers from m_configuration; the destructor puts
  // the previous hooks back.
  DeviceTypeFilterTest() {
    ResetDeviceTypeFilter();
    m_previousHooks = Vexo::InstallControllerHooks(Vexo::ControllerHookSet{nullptr, nullptr, this, nullptr});
  }
  ~DeviceTypeFilterTest() override {
    Vexo::InstallControllerHooks(m_previousHooks);
    ResetDeviceTypeFilter();
  }

  VexoPtr<IConfigurable> GetConfigService() override {
    // A null answer stands for a log object that has no configuration service.
    return m_hasConfiguration ? VexoPtr<IConfigurable>(m_configuration.get()) : nullptr;
  }

  void SetProtection(bool on) { m_configuration->Set(kProtectionItem, on); }

  // A publish is expected as a clear of the variable followed by adds of the numbers 1 to 9, ten
  // messages in all.
  static std::vector<Message> Published() {
    std::vector<Message> messages{Clear(u"DC_DEVICE_TYPE", 0)};
    for (uint32_t type = 1; type <= 9; ++type) messages.push_back(Number(u"DC_DEVICE_TYPE", type));
    return messages;
  }

  bool m_hasConfiguration = true;
  VexoPtr<FakeConfigStore> m_configuration = VexoPtr<FakeConfigStore>::Adopt(new FakeConfigStore());
  Vexo::ControllerHookSet m_previousHooks;
};

TEST_F(DeviceTypeFilterTest, PublishesOnceWhileProtectionIsOn) {
  SetProtection(true);
  PublishDeviceTypeFilter();
  // The second publish sends nothing, and the second clear sends nothing either.
  PublishDeviceTypeFilter();
  EXPECT_EQ(Sent(), Published());
  m_service->ClearWrites();
  ClearDeviceTypeFilter();
  ClearDeviceTypeFilter();
  EXPECT_EQ(Sent(), (std::vector<Message>{Clear(u"DC_DEVICE_TYPE", 0)}));
}

TEST_F(DeviceTypeFilterTest, ProtectionOffOrUnreadablePublishesNothing) {
  SetProtection(false);
  PublishDeviceTypeFilter();
  // A failed read of the protection item counts the same as protection off.
  m_configuration->Fail(kProtectionItem, 0x80000406);
  PublishDeviceTypeFilter();
  m_hasConfiguration = false;
  SetProtection(true);
  PublishDeviceTypeFilter();
  ClearDeviceTypeFilter();  // nothing published, nothing to clear
  EXPECT_TRUE(Sent().empty());
  m_hasConfiguration = true;
  // None of the refused attempts marked the filter as published, so the first readable "on" still
  // publishes all ten messages.
  PublishDeviceTypeFilter();  // the state stayed "not published"
  EXPECT_EQ(Sent(), Published());
}

TEST_F(DeviceTypeFilterTest, StateCountsAsPublishedWhateverTheSendsAnswered) {
  SetProtection(true);
  // Every send is refused, yet all ten are attempted and the state becomes published, so the next
  // call sends nothing.
  m_service->setItemStatus = 0x80000104;
  PublishDeviceTypeFilter();
  EXPECT_EQ(Sent().size(), 10u);
  m_service->ClearWrites();
  PublishDeviceTypeFilter();
  EXPECT_TRUE(Sent().empty());
}

}  // namespace

namespace {

TEST_F(FilterChannelTest, TheFrameworksSeamsReachTheChannel) {
  // The framework's seams forward to the channel functions, and the extension seam strips the
  // leading dot as the direct call does.
  Vexo::Controller::UtilityLayerHooks& hooks = Vexo::Controller::TheUtilityLayerHooks();
  hooks.ClearFilterVariable(u"IC_EXTENSIONS", kFilterValueText);
  hooks.SetFilterVariableExtensions(u"IC_EXTENSIONS", {u".doc"});
  EXPECT_EQ(Sent(), (std::vector<Message>{Clear(u"IC_EXTENSIONS", 4), Text(u"IC_EXTENSIONS", u"doc")}));
}

}  // namespace
