// The file knowledge record read from a host analysis result whose answers
// about a value's size may be anything: the texts and the confidential-data
// block are read only into room of what such a value can really be, and an
// answer that does not fit leaves its field empty.
#include "controller/operations/file_knowledge_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/vexo_ptr.h"
#include "framework/vexo_result.h"
#include "host/analysis_objects_service.h"
#include "host/notification_object.h"
#include "hostapi/analysis_objects.h"

namespace {

using namespace Vexo::Controller;
using Vexo::Analysis::AnalysisResultSummary;

// One named value of a result: its bytes, and optionally the size the
// reader states when asked for it and the count it says it wrote. (Built
// by a constructor: GCC 12's optimiser takes the aggregate's tables of cases
// below for used uninitialized when it destroys them, a false positive.)
struct Value {
  // Without the optional arguments, the stated size and the written count both default to the true
  // length. Giving either one lets a case misreport it.
  Value(std::vector<uint8_t> bytes, std::optional<uint32_t> statedSize = std::nullopt,
        std::optional<uint32_t> claimedRead = std::nullopt)
      : bytes(std::move(bytes)), statedSize(statedSize), claimedRead(claimedRead) {}
  std::vector<uint8_t> bytes;
  std::optional<uint32_t> statedSize;
  std::optional<uint32_t> claimedRead;
};

class Reader final : public Vexo::VexoObject<Reader, Vexo::Analysis::IResultPropertyReader> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<>;
  explicit Reader(std::map<std::u16string, Value> values) : m_values(std::move(values)) {}
  // Copies the two-call size protocol. An unknown name returns VEXO_E_FAIL. A null buffer, or a
  // *size below the real length, reports the stated size and returns VEXO_E_MORE_DATA. Otherwise
  // all bytes are copied and the claimed count is reported.
  uint32_t GetValue(const char16_t* name, void* buffer, uint32_t* size) override {
    const auto found = m_values.find(name);
    if (found == m_values.end()) return VEXO_E_FAIL;
    const Value& value = found->second;
    const auto length = static_cast<uint32_t>(value.bytes.size());
    // The check uses the real length, not the stated size, so a caller whose buffer follows a
    // stated size smaller than the value gets VEXO_E_MORE_DATA again.
    if (buffer == nullptr || *size < length) {
      *size = value.statedSize.value_or(length);
      return VEXO_E_MORE_DATA;
    }
    std::memcpy(buffer, value.bytes.data(), length);
    *size = value.claimedRead.value_or(length);
    return VEXO_OK;
  }

 private:
  std::map<std::u16string, Value> m_values;
};

// Exposes no items, only a summary that hands out the Reader. m_reader keeps the Reader alive as
// long as the event lives.
class ResultEvent final : public Vexo::VexoObject<ResultEvent, Vexo::Analysis::IAnalysisResultView> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<Vexo::Analysis::IAnalysisResultView>>;
  explicit ResultEvent(std::map<std::u16string, Value> values)
      : m_reader(VexoPtr<Reader>::Adopt(new Reader(std::move(values)))) {}
  uint32_t GetItemCount() override { return 0; }
  IVexoInterface* GetItem(uint32_t) override { return nullptr; }
  void GetSummary(AnalysisResultSummary* summary) override { summary->reader = m_reader.get(); }

 private:
  VexoPtr<Reader> m_reader;
};

// Copies the value in host byte order, so U32(0) is four zero bytes.
std::vector<uint8_t> U32(uint32_t value) {
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

// A text with its NUL, as the host gives it, little-endian.
std::vector<uint8_t> TextBytes(const std::u16string& text) {
  std::vector<uint8_t> bytes;
  for (char16_t unit : text + u'\0') {
    bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return bytes;
}

// Reads the record of a result that holds the required values and `values`.
FileKnowledgeRecord Read(std::map<std::u16string, Value> values) {
  // emplace does not overwrite a value the case already supplied. The required names therefore get
  // 4 zero bytes only when they are absent.
  for (const char16_t* required : {u"ANALYSIS_RESULT_FINALTECH", u"MWClass", u"DetectionID", u"MalwareID", u"MWType"}) {
    values.emplace(required, Value{U32(0)});
  }
  const auto service = Vexo::Host::AnalysisObjectsService::Create(std::make_shared<Vexo::Host::CallLog>());
  auto holder = std::make_shared<AnalysisServiceHolder>();
  holder->Bind(service.get());
  auto behaviour = VexoPtr<CAnalysisBehaviourGoodware2>::Adopt(new CAnalysisBehaviourGoodware2(holder));
  auto event = VexoPtr<ResultEvent>::Adopt(new ResultEvent(std::move(values)));
  behaviour->LoadAnalysisResult(static_cast<Vexo::Analysis::IAnalysisResultView*>(event.get()), 0);
  FileKnowledgeRecord record;
  InitFileKnowledgeRecord(record);
  // The read must return 0 even when a field is refused. This shows that a size that does not fit
  // empties the field instead of failing the record.
  EXPECT_EQ(ReadFileKnowledgeRecord(holder, behaviour.get(), record), 0u);
  return record;
}

TEST(FileKnowledgeRecordTest, TextsAreReadOnlyWithinTheRoomOfAText) {
  const std::u16string longestPath(32767, u'p');
  struct Case {
    const char* what;
    Value value;
    std::u16string expected;
  };
  // The longest path is 32767 units; with its NUL that is 65536 bytes, and it is accepted, while
  // one unit more is refused. A stated 0xFFFFFFFF plus 2 bytes for the NUL wraps to 1, and a
  // stated 0xFFFFFFFE wraps to 0. A claimed count of 4096 exceeds the 14 bytes that were actually
  // written. Each of these cases must leave the text empty.
  const Case cases[] = {
      {"as stated", {TextBytes(u"Signer")}, u"Signer"},
      {"no NUL", {{'A', 0, 'B', 0}}, u"AB"},
      {"the longest path", {TextBytes(longestPath)}, longestPath},
      {"one unit longer", {TextBytes(longestPath + u'p')}, u""},
      {"a size of 4 GiB - 1 (wraps to one byte with the NUL's room)", {TextBytes(u"Signer"), 0xFFFFFFFFu}, u""},
      {"a size of 4 GiB - 2 (wraps to none)", {TextBytes(u"Signer"), 0xFFFFFFFEu}, u""},
      {"a read that says it wrote more than the buffer holds", {TextBytes(u"Signer"), std::nullopt, 4096}, u""},
  };
  for (const Case& c : cases) {
    const FileKnowledgeRecord record = Read({{u"Publisher", c.value}, {u"SuspiciousPath", c.value}});
    EXPECT_EQ(record.publisher, c.expected) << c.what;
    EXPECT_EQ(record.suspiciousPath, c.expected) << c.what;
    // mwClass comes from the required zero values, so it shows the read went on past the text
    // fields.
    EXPECT_EQ(record.mwClass, 0u) << c.what;  // the rest of the record is read
  }
}

TEST(FileKnowledgeRecordTest, TheConfidentialBlockIsReadOnlyWithinItsRoom) {
  // A 2354-byte block whose first byte is 4 is the known layout. Blocks up to 64 KiB are accepted,
  // and 64 KiB plus 1 byte is refused.
  std::vector<uint8_t> known(2354, 0);
  known[0] = 4;
  const std::vector<uint8_t> largest(64 * 1024, 7);
  const std::vector<uint8_t> larger(64 * 1024 + 1, 7);
  struct Case {
    const char* what;
    Value value;
    std::vector<uint8_t> expected;
  };
  const Case cases[] = {
      {"the known layout", {known}, known},
      {"64 KiB", {largest}, largest},
      {"one byte more", {larger}, {}},
      {"a size of 4 GiB - 1", {known, 0xFFFFFFFFu}, {}},
      {"a read that says it wrote more than the block holds", {known, std::nullopt, 4096}, {}},
  };
  for (const Case& c : cases) {
    const FileKnowledgeRecord record = Read({{u"ConfidentialInfoData", c.value}});
    EXPECT_EQ(record.confidentialData, c.expected) << c.what;
  }
}

// The analysis values of a notification: each value is taken only with
// its own width and type; a short, oversized or mistyped value is left out
// and the rest of the record is still read.
TEST(FileKnowledgeRecordTest, NotificationValuesAreTakenOnlyWithTheirWidthAndType) {
  using Vexo::Host::NotificationObject;
  const std::vector<uint8_t> md5(16, 0xA5);
  const std::vector<uint8_t> sha(32, 0x5A);
  struct Case {
    const char* what;
    void (*stage)(NotificationObject&);
    bool md5Read, sha256Read, detectionRead, serializerRead;
  };
  // Static pointers can be used inside the captureless lambdas, which must convert to the plain
  // function pointer held in `stage`.
  static const std::vector<uint8_t>* md5Bytes = &md5;
  static const std::vector<uint8_t>* shaBytes = &sha;
  // Md5 must be 16 bytes, SHA256 32 bytes, DetectionID a 32-bit number and ISSERIALIZER a single
  // byte. A value that is shorter, longer, 64-bit, wider or of another type is dropped, and the
  // other values are still read.
  const Case cases[] = {
      {"well formed",
       [](NotificationObject& n) {
         n.SetBytes(u"Md5", *md5Bytes);
         n.SetBytes(u"SHA256", *shaBytes);
         n.SetNumber(u"DetectionID", 77);
         n.SetByte(u"ISSERIALIZER", 1);
       },
       true, true, true, true},
      {"short hashes",
       [](NotificationObject& n) {
         n.SetBytes(u"Md5", std::vector<uint8_t>(15, 0xA5));
         n.SetBytes(u"SHA256", std::vector<uint8_t>(31, 0x5A));
         n.SetNumber(u"DetectionID", 77);
       },
       false, false, true, false},
      {"oversized values",
       [](NotificationObject& n) {
         n.SetBytes(u"Md5", std::vector<uint8_t>(17, 0xA5));
         n.SetBytes(u"SHA256", std::vector<uint8_t>(4096, 0x5A));
         n.SetNumber64(u"DetectionID", 77);
         n.SetNumber(u"ISSERIALIZER", 1);
       },
       false, false, false, false},
      {"mistyped values",
       [](NotificationObject& n) {
         n.SetText(u"Md5", u"a5a5a5a5a5a5a5");
         n.SetNumber(u"SHA256", 1);
         n.SetText(u"DetectionID", u"77");
         n.SetBytes(u"ISSERIALIZER", {1, 0});
       },
       false, false, false, false},
  };
  for (const Case& c : cases) {
    auto notification = NotificationObject::Make(0x200001);
    c.stage(*notification);
    FileKnowledgeRecord record;
    InitFileKnowledgeRecord(record);
    EXPECT_EQ(ReadFileKnowledgeFromNotification(notification.get(), record), 0u) << c.what;
    // The first Md5 byte and the last SHA256 byte are enough to tell a copied hash from the
    // record's initial zeros.
    EXPECT_EQ(record.md5[0], c.md5Read ? 0xA5 : 0) << c.what;
    EXPECT_EQ(record.sha256[31], c.sha256Read ? 0x5A : 0) << c.what;
    EXPECT_EQ(record.detectionId, c.detectionRead ? 77u : 0u) << c.what;
    EXPECT_EQ(record.flags & 0x100000, c.serializerRead ? 0x100000u : 0u) << c.what;
    // cloudResultCode keeps -1 in every case, because no notification value sets it.
    EXPECT_EQ(record.cloudResultCode, -1) << c.what;
  }
}

// Without ANALYSIS_RESULT_FINALTECH, MWClass is ignored. ANALYSIS_RESULT_RECOMMENDED 9 sets bit
// 0x4 of extraFlags but not bit 0x40 of flags, and Publisher is still read. Once FINALTECH 3 is
// present, MWClass 5 is taken.
TEST(FileKnowledgeRecordTest, NotificationMalwareClassNeedsTheClassificationAndRecommendedNineIsExtra) {
  using Vexo::Host::NotificationObject;
  auto without = NotificationObject::Make(0x200001);
  without->SetNumber(u"MWClass", 5);
  without->SetNumber(u"ANALYSIS_RESULT_RECOMMENDED", 9);
  without->SetText(u"Publisher", u"Contoso");
  FileKnowledgeRecord record;
  InitFileKnowledgeRecord(record);
  ReadFileKnowledgeFromNotification(without.get(), record);
  EXPECT_EQ(record.mwClass, 0u);
  EXPECT_EQ(record.extraFlags & 0x4, 0x4u);
  EXPECT_EQ(record.flags & 0x40, 0u);
  EXPECT_EQ(record.publisher, u"Contoso");
  auto with = NotificationObject::Make(0x200001);
  with->SetNumber(u"ANALYSIS_RESULT_FINALTECH", 3);
  with->SetNumber(u"MWClass", 5);
  // Re-initialising resets the reused record, so nothing carries over from the first notification.
  InitFileKnowledgeRecord(record);
  ReadFileKnowledgeFromNotification(with.get(), record);
  EXPECT_EQ(record.mwClass, 5u);
  EXPECT_EQ(record.finalTech, 3u);
}

}  // namespace
