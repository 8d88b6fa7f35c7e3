// The kind-40 line of a discarded sample, the DNS lines of kinds 46 and 48
// and the network-attack tracker's stored intrusion line (the minimal
// kind-99 line), through the log object to the agent's log sink.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "controller/events/dns_records.h"
#include "controller/log/analysis_hash_line.h"
#include "controller/log/dns_lines.h"
#include "controller/log/stored_intrusion_line.h"
#include "controller/operations/operation_info.h"
#include "controller/util/text/text_encoding.h"
#include "controller/log/tests/log_test_support.h"

namespace {

using namespace Vexo::Controller;

// Splits on every ';', keeping empty fields, and strips one trailing newline from the last field
// only. For "40;a;;\n" the splits are "40", "a", "" and "\n", which becomes "", giving four
// fields; so a line that ends ";\n" counts an empty last field.
std::vector<std::string> HashLineFields(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    const size_t end = line.find(';', start);
    fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!fields.empty() && !fields.back().empty() && fields.back().back() == '\n') fields.back().pop_back();
  return fields;
}

class AnalysisDnsIntrusionLinesTest : public LogTest::LogTestBase {
 protected:
  // Removes the tracker before releasing the operation, so the next test starts with no stored
  // intrusion line installed.
  void TearDown() override {
    InstallStoredIntrusionLine(nullptr);
    if (operation != nullptr) operation->Release();
    LogTestBase::TearDown();
  }
  // On no lines it returns an empty vector, so the callers' ASSERT on the field count fails
  // instead of indexing past the end.
  std::vector<std::string> OnlyLineFields() {
    const auto lines = Lines();
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? std::vector<std::string>{} : HashLineFields(lines.back().text);
  }

  COperationInfoBase* operation = new COperationInfoBase(0, false, true);
};

// Detections 0 and 0xFFFFFFFF are both written as the same text; any other detection is written in
// decimal, e.g. 0x01234567 as 19088743.
TEST_F(AnalysisDnsIntrusionLinesTest, AnalysisHashLineCarriesTheMd5TheBlockAndTheDetection) {
  struct Case {
    const char* what;
    uint32_t detection;
    const char* written;
    uint8_t md5Byte;
    const char* md5;
  };
  const Case cases[] = {
      {"detection 0", 0, "21944604", 0, "00000000000000000000000000000000"},
      {"detection all ones", 0xFFFFFFFF, "21944604", 0, "00000000000000000000000000000000"},
      {"other detection", 0x01234567, "19088743", 0xAB, "abababababababababababababababab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case resets the agent and makes a new log, so only that case's line is counted.
    Vexo::Agent::ResetAgentForTesting();
    log = CreateLogObject(true, LogTest::AgentSink());
    // The record carries its values at offsets 8 and 16 and its MD5 at 20 to 35; these are the
    // bytes the expected block below is built from.
    std::array<uint8_t, kSampleDiscardRecordSize> record{};
    record[8] = 0x11;
    record[16] = 0x22;
    for (size_t index = 20; index < 36; ++index) record[index] = c.md5Byte;
    WriteAnalysisHashLine(*log, record, -3, c.detection, 77);
    const std::vector<std::string> fields = OnlyLineFields();
    ASSERT_EQ(fields.size(), 8u);
    EXPECT_EQ(fields[0], "40");
    EXPECT_EQ(fields[2], c.md5);
    // The block begins with the little-endian word 28, its own length, then record byte 8 at
    // offset 4, record byte 16 at offset 8 and the MD5 at 12 to 27.
    std::array<uint8_t, 28> block{28, 0, 0, 0, 0x11, 0, 0, 0, 0x22};
    for (size_t index = 12; index < 28; ++index) block[index] = c.md5Byte;
    EXPECT_EQ(fields[3], Base64Encode(block.data(), 28));
    EXPECT_EQ(fields[4], "-3");
    EXPECT_EQ(fields[5], c.written);
  }
  // A record of another size writes nothing.
  Vexo::Agent::ResetAgentForTesting();
  // 39 bytes is not kSampleDiscardRecordSize, so the size check rejects it before anything is
  // written.
  std::array<uint8_t, 39> shortRecord{};
  WriteAnalysisHashLine(*log, shortRecord, 0, 0, 0);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(AnalysisDnsIntrusionLinesTest, DnsLineWritesTheDomainsOfTheGroup) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::u16string, uint32_t>> domains;
    const char* count;
    const char* field;
  };
  const Case cases[] = {
      {"no domains", {}, "0", "{}"},
      {"two domains", {{u"a.example", 3}, {u"b.example", 1}}, "2", "{a.example,3#b.example,1}"},
      {"a name with ';'", {{u"x;y.example", 2}}, "1", "[ESC]{x%3By.example,2}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Vexo::Agent::ResetAgentForTesting();
    DnsLogGroup group;
    group.processKey = 4242;
    for (const auto& [name, count] : c.domains) {
      auto domain = std::make_shared<CLogDomain>();
      domain->name = name;
      domain->count = count;
      group.domains.push_back(domain);
      // Field 6 is this sum and field 7 the number of domains: for the two-domain case 3 + 1 = 4
      // and "2".
      group.totalCount += count;
    }
    WriteDnsLine(*log, 0x666, 3, group, u"3|SYSTEM|\\svc.exe", *operation);
    const std::vector<std::string> fields = OnlyLineFields();
    ASSERT_EQ(fields.size(), 17u);
    EXPECT_EQ(fields[0], "46");
    EXPECT_EQ(fields[2], "3");
    EXPECT_EQ(fields[3], "00000000000000000000000000000000");
    EXPECT_EQ(fields[5], "3|SYSTEM|\\svc.exe");
    EXPECT_EQ(fields[6], std::to_string(group.totalCount));
    EXPECT_EQ(fields[7], c.count);
    EXPECT_EQ(fields[8], c.field);
  }
}

TEST_F(AnalysisDnsIntrusionLinesTest, TunnelingLineWritesItsServersAndTheZeroAfterThem) {
  CProcessTunnelingItem item;
  item.processId = 77;
  item.baseDomain = u"tunnel.example";
  // A byte count above 32 bits, written whole in field 11.
  item.bytesReceived = 5000000000ull;
  WriteDnsTunnelingLine(*log, 0x666, item, u"0|UNKNOWN", *operation);
  std::vector<std::string> fields = OnlyLineFields();
  ASSERT_EQ(fields.size(), 33u);
  EXPECT_EQ(fields[0], "48");
  EXPECT_EQ(fields[4], "0|UNKNOWN");
  EXPECT_EQ(fields[9], "tunnel.example");
  EXPECT_EQ(fields[11], "5000000000");
  EXPECT_EQ(fields[23], "{}");
  EXPECT_EQ(fields[24], "0");

  Vexo::Agent::ResetAgentForTesting();
  auto server = std::make_shared<CServerTunnelingItem>();
  server->serverAddress = u"198.51.100.53";
  server->baseDomain = u"base;x";
  server->serverType = 7;
  // The same server twice gives two entries joined by '#'; the ';' in its base domain is escaped,
  // so the line keeps 33 fields.
  item.servers = {server, server};
  WriteDnsTunnelingLine(*log, 0x666, item, u"0|UNKNOWN", *operation);
  fields = OnlyLineFields();
  ASSERT_EQ(fields.size(), 33u);
  const std::string one = "198.51.100.53,7,0,0,0,[ESC]base%3Bx,0,0,0,0,0,0,0,0,0,0,0,0";
  EXPECT_EQ(fields[23], "{" + one + "#" + one + "}");
}

TEST_F(AnalysisDnsIntrusionLinesTest, StoredIntrusionLineIsKeptOnceAndWrittenAgainUntilCleared) {
  const std::string middle = ";5;TENANT;03.19.00.0000";
  // Without a tracker nothing is stored or written.
  EXPECT_FALSE(WriteMinimalProcessLine(*log, &middle, true));
  EXPECT_FALSE(WriteMinimalProcessLine(*log, nullptr, false));

  auto stored = std::make_shared<StoredIntrusionLine>();
  InstallStoredIntrusionLine(stored);
  EXPECT_FALSE(WriteMinimalProcessLine(*log, nullptr, false));
  // Storing answers false: the middle is kept but no line is sent yet.
  EXPECT_FALSE(WriteMinimalProcessLine(*log, &middle, true));
  const std::string later = ";5;OTHER";
  // A second middle does not replace the first; field 3 below is still TENANT.
  WriteMinimalProcessLine(*log, &later, true);
  EXPECT_TRUE(stored->IsStored());
  EXPECT_TRUE(Lines().empty());

  // Each call without a middle writes the stored line again, so two calls give two lines.
  EXPECT_TRUE(WriteMinimalProcessLine(*log, nullptr, false));
  EXPECT_TRUE(WriteMinimalProcessLine(*log, nullptr, false));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Only the low 12 bits of the record type are compared.
  EXPECT_EQ(lines[0].recordType & 0xFFF, 0x666u);
  const std::vector<std::string> fields = HashLineFields(lines[0].text);
  // The line has the stored middle's three fields, two fields before it, two after it and a fixed
  // tail of twenty.
  ASSERT_EQ(fields.size(), 2u + 3u + 2u + 20u);
  EXPECT_EQ(fields[0], "99");
  EXPECT_EQ(fields[3], "TENANT");
  const std::vector<std::string> tail(fields.end() - 20, fields.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"0", "", "", "0", "", "0", "0", "1", "0", "",
                                            "",  "", "", "",  "", "0", "0", "0", "",  ""}));
  EXPECT_EQ(HashLineFields(lines[1].text).size(), fields.size());

  // After Clear nothing is stored, so the call writes nothing and answers false.
  stored->Clear();
  EXPECT_FALSE(WriteMinimalProcessLine(*log, nullptr, false));
  EXPECT_EQ(Lines().size(), 2u);
}

}  // namespace
