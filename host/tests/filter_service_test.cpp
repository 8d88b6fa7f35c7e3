// The host's filter-configuration service: the messages of the
// filter-variable channel decoded, kept per variable, and shown in the main
// job's output.
#include <gtest/gtest.h>

#include <sstream>

#include "framework/basic_serializable.h"
#include "host/filter_service.h"
#include "host/output_writer.h"

namespace Vexo::Host {
namespace {

// Message builds one filter-variable message: the name as little-endian UTF-16 units closed by a
// zero unit, then operation, type and value size as little-endian 32-bit words, then the value
// bytes. For example, Message(u"K", 3, 4, {}) gives 2+2+4+4+4 = 16 bytes.
std::vector<uint8_t> Message(std::u16string_view name, uint32_t operation, uint32_t type,
                             const std::vector<uint8_t>& value) {
  std::vector<uint8_t> bytes;
  auto unit = [&](char16_t c) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  };
  // Writes the low byte first, so 0x1234 becomes 34 12 00 00.
  auto u32 = [&](uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(v >> shift));
  };
  for (char16_t c : name) unit(c);
  unit(0);
  u32(operation);
  u32(type);
  u32(static_cast<uint32_t>(value.size()));
  bytes.insert(bytes.end(), value.begin(), value.end());
  return bytes;
}

// A text value is its UTF-16 units plus a closing zero unit. The service refuses a text without
// that unit, as the malformed cases below show.
std::vector<uint8_t> TextValue(std::u16string_view text) {
  std::vector<uint8_t> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// Wraps the message as a binary value and hands it to SetItem under item 0x0200B003 unless another
// is given, returning SetItem's status.
uint32_t Send(FilterService& service, const std::vector<uint8_t>& message, uint32_t item = 0x0200B003) {
  VexoPtr<CBasicSerializable> value = VexoPtr<CBasicSerializable>::Adopt(new CBasicSerializable());
  value->SetValue(CBasicSerializable::kTypeBinary, message.data(), static_cast<uint32_t>(message.size()));
  return service.SetItem(0, 0, item, value.get(), 0);
}

TEST(FilterService, DecodesKeepsAndShowsEachMessage) {
  auto log = std::make_shared<CallLog>();
  VexoPtr<FilterService> service = FilterService::Create(log);
  // Operation 1 is written out as add and operation 3 as clear. Type 4 shows as text, 0 as number
  // and 6 as pair, as the expected output below spells out.
  EXPECT_EQ(Send(*service, Message(u"KEYS", 1, 4, TextValue(u"HKLM\\Old"))), 0u);
  EXPECT_EQ(Send(*service, Message(u"KEYS", 3, 4, {})), 0u);
  EXPECT_EQ(Send(*service, Message(u"KEYS", 1, 4, TextValue(u"HKLM\\Run"))), 0u);
  // The bytes 34 12 00 00 read little-endian give 0x1234, which is the 4660 expected in the
  // output.
  EXPECT_EQ(Send(*service, Message(u"PID", 1, 0, {0x34, 0x12, 0, 0})), 0u);
  EXPECT_EQ(Send(*service, Message(u"PAIR", 1, 6, {1, 0, 0, 0, 4, 0, 0, 0})), 0u);
  // The clear between the two adds drops HKLM\Old, so only HKLM\Run is kept for KEYS.
  EXPECT_EQ(service->Texts(u"KEYS"), std::vector<std::u16string>{u"HKLM\\Run"});

  std::ostringstream out;
  OutputWriter writer(out);
  VexoPtr<ConfigService> config = ConfigService::Create(log);
  // Each logged call becomes one JSON line carrying the given step and deliverable, so all five
  // lines repeat step 2 and KVXIOAPLG.
  for (const HostCall& call : log->Calls()) writer.HostCallLine({2, {}}, "KVXIOAPLG", call, *config);
  EXPECT_EQ(out.str(),
            "{\"kind\":\"host_call\",\"step\":2,\"deliverable\":\"KVXIOAPLG\",\"call\":\"HostFilterConfigService::"
            "SetItem\",\"variable\":\"KEYS\",\"operation\":\"add\",\"type\":\"text\",\"value\":\"HKLM\\\\Old\"}\n"
            "{\"kind\":\"host_call\",\"step\":2,\"deliverable\":\"KVXIOAPLG\",\"call\":\"HostFilterConfigService::"
            "SetItem\",\"variable\":\"KEYS\",\"operation\":\"clear\",\"type\":\"text\"}\n"
            "{\"kind\":\"host_call\",\"step\":2,\"deliverable\":\"KVXIOAPLG\",\"call\":\"HostFilterConfigService::"
            "SetItem\",\"variable\":\"KEYS\",\"operation\":\"add\",\"type\":\"text\",\"value\":\"HKLM\\\\Run\"}\n"
            "{\"kind\":\"host_call\",\"step\":2,\"deliverable\":\"KVXIOAPLG\",\"call\":\"HostFilterConfigService::"
            "SetItem\",\"variable\":\"PID\",\"operation\":\"add\",\"type\":\"number\",\"value\":4660}\n"
            "{\"kind\":\"host_call\",\"step\":2,\"deliverable\":\"KVXIOAPLG\",\"call\":\"HostFilterConfigService::"
            "SetItem\",\"variable\":\"PAIR\",\"operation\":\"add\",\"type\":\"pair\",\"value\":[1,4]}\n");
}

TEST(FilterService, RefusesMalformedMessages) {
  auto log = std::make_shared<CallLog>();
  VexoPtr<FilterService> service = FilterService::Create(log);
  const std::vector<std::vector<uint8_t>> malformed = {
      // clang-format off
      {},                                                      // nothing
      {'K', 0},                                                // a name without its end
      Message(u"K", 1, 4, {'a', 0}),                           // a text without its zero unit
      Message(u"K", 1, 0, {1, 2}),                             // a number of 2 bytes
      Message(u"K", 1, 9, {1, 2, 3, 4}),                       // an unknown type
      // clang-format on
  };
  // Every one of these is refused with the same status 0x80000101.
  for (const auto& message : malformed) EXPECT_EQ(Send(*service, message), 0x80000101u);
  std::vector<uint8_t> sizeBeyond = Message(u"K", 1, 4, TextValue(u"x"));
  // TextValue(u"x") is 4 bytes and the header announces 4, so dropping one byte leaves 3 where 4
  // are promised.
  sizeBeyond.pop_back();  // the announced size runs past the message
  EXPECT_EQ(Send(*service, sizeBeyond), 0x80000101u);
  // This message is well formed, yet it is refused because it is sent under item 0x0200B004.
  EXPECT_EQ(Send(*service, Message(u"K", 3, 4, {}), 0x0200B004), 0x80000101u);  // another item
  EXPECT_TRUE(service->Messages().empty());
  // Nothing is kept, but all 7 refused calls are still logged: 5 malformed, the short one and the
  // one under another item.
  EXPECT_EQ(log->Count("HostFilterConfigService::SetItem"), 7u);
}

}  // namespace
}  // namespace Vexo::Host
