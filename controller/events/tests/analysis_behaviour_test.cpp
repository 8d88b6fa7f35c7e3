// The analysis behaviour as a result record: what a result's values fill,
// what stays absent, the buffer property, the named reads through the kept
// reader and the delivery of the result items to the sink.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller/events/analysis_behaviour.h"
#include "controller/events/tests/analysis_test_support.h"

namespace Vexo::Controller {
namespace {

using AnalysisTest::Bytes;
using ::testing::ElementsAre;

// Each test builds its own behaviour, so a result loaded in one test never carries over into
// another.
VexoPtr<CAnalysisBehaviourBase> NewBehaviour() {
  return VexoPtr<CAnalysisBehaviourBase>::Adopt(new CAnalysisBehaviourBase());
}

// The event has no values and asks for two result items. Loading still reports success, every
// getter answers its default, and the two items plus the closing "end" still reach the sink.
TEST(AnalysisBehaviourTest, AResultWithoutValuesLeavesEverythingAbsentAndStillDeliversItems) {
  auto behaviour = NewBehaviour();
  auto sink = VexoPtr<AnalysisTest::Sink>::Adopt(new AnalysisTest::Sink());
  behaviour->SetResultSink(sink.get());
  auto event = VexoPtr<AnalysisTest::ResultEvent>::Adopt(new AnalysisTest::ResultEvent({}, 2));
  EXPECT_TRUE(behaviour->LoadAnalysisResult(event->AsEvent(), 0));
  // Only the first byte is preset. A failing hash getter must write nothing, so that byte still
  // reads 0xEE after all three calls.
  uint8_t hash[32] = {0xEE};
  EXPECT_FALSE(behaviour->GetMd5(hash));
  EXPECT_FALSE(behaviour->GetBlake2s(hash));
  EXPECT_FALSE(behaviour->GetSha256(hash));
  EXPECT_EQ(hash[0], 0xEE);
  EXPECT_EQ(behaviour->GetMWClass(), 0u);
  EXPECT_EQ(behaviour->GetDetectionID(), 0u);
  EXPECT_EQ(behaviour->GetMalwareID(), 0u);
  // An absent recommendation reads as all bits set, not as 0.
  EXPECT_EQ(behaviour->GetRecommended(), 0xFFFFFFFFu);
  EXPECT_EQ(behaviour->IsMWClass30(), 0);
  EXPECT_EQ(behaviour->IsCertified(), 0);
  uint32_t number = 0;
  uint8_t flag = 0;
  // Ids 0 to 39 cover every property id the next test fills. Nothing answers as a number or as a
  // flag until a result supplies it.
  for (uint32_t id = 0; id < 40; ++id) {
    EXPECT_FALSE(behaviour->GetUIntProperty(id, &number)) << id;
    EXPECT_FALSE(behaviour->GetBoolProperty(id, &flag)) << id;
  }
  EXPECT_THAT(sink->Calls(), ElementsAre("item 0 7", "item 1 7", "end"));
}

// Every key goes into one result. Each one is then read back through its getter or its numbered
// property, so a key that fills the wrong id shows up.
TEST(AnalysisBehaviourTest, EveryKeyFillsItsFieldOrProperty) {
  std::map<std::u16string, std::vector<uint8_t>> values = {
      {u"MWClass", Bytes<uint32_t>(30)},
      {u"ANALYSIS_RESULT_CERTIFIED_BY_TARSK", Bytes<uint8_t>(1)},
      {u"MalwareID", Bytes<uint32_t>(0x1234)},
      {u"DetectionID", Bytes<uint32_t>(0x99)},
      {u"ANALYSIS_RESULT_RECOMMENDED", Bytes<uint32_t>(5)},
      {u"DetEvenDiscard", Bytes<uint8_t>(1)},
  };
  // u32 properties by key, then bool properties by key.
  const std::pair<const char16_t*, uint32_t> uintKeys[] = {// clang-format off
      {u"SAMPLE_NOTIFICATION_PESUBSYSTEM", 6}, {u"SAMPLE_NOTIFICATION_PEISRESOURCESDLL", 7},
      {u"SAMPLE_NOTIFICATION_PEISNETNATIVE", 8}, {u"ANALYSIS_RESULT_FINALTECH", 9},
      {u"ANALYSIS_RESULT_SUBTECHNOLOGY", 13}, {u"MWType", 14}, {u"CloudExtendedInfo", 15},
      {u"ANALYSIS_RESULT_VORMEL_RESULTCODE", 19}, {u"ANALYSIS_RESULT_VORMEL_COMMTIME", 21}, {u"SFXType", 23},
                                                           // clang-format on
                                                           {u"ZT_SCORE_1", 28},
                                                           {u"ZT_SCORE_2", 29},
                                                           {u"ZT_SCORE_3", 30},
                                                           {u"ZT_MULTIPLIER", 31},
                                                           {u"ZT_VERSION", 32}};
  const std::pair<const char16_t*, uint32_t> boolKeys[] = {{u"ISSERIALIZER", 12},
                                                           {u"HasMacros", 22},
                                                           {u"INDEXED_RESULT", 20},
                                                           {u"SAMPLE_NOTIFICATION_PEARM", 25},
                                                           {u"IsExePacker", 26}};
  // Each number property gets 1000 plus its own id, so a read that lands on another key's id
  // returns a wrong value. For example, MWType (14) must read 1014.
  for (const auto& [key, id] : uintKeys) values[key] = Bytes<uint32_t>(1000 + id);
  for (const auto& [key, id] : boolKeys) values[key] = Bytes<uint8_t>(1);
  std::vector<uint8_t> md5(16), blake(32), sha(32);
  // The three hashes get different byte ranges: MD5 1 to 16, BLAKE2s from 0x40 and SHA-256 from
  // 0x80. A hash copied into the wrong getter would not compare equal.
  for (size_t i = 0; i < 32; ++i) {
    if (i < 16) md5[i] = static_cast<uint8_t>(i + 1);
    blake[i] = static_cast<uint8_t>(0x40 + i);
    sha[i] = static_cast<uint8_t>(0x80 + i);
  }
  values[u"Md5"] = md5;
  values[u"BLAKE2S"] = blake;
  values[u"SHA256"] = sha;

  auto behaviour = NewBehaviour();
  auto event = VexoPtr<AnalysisTest::ResultEvent>::Adopt(new AnalysisTest::ResultEvent(values, 0));
  EXPECT_TRUE(behaviour->LoadAnalysisResult(event->AsEvent(), 0));

  // One 32-byte buffer holds the largest hash. For MD5 only the first 16 bytes are compared.
  uint8_t out[32] = {};
  ASSERT_TRUE(behaviour->GetMd5(out));
  EXPECT_EQ(std::vector<uint8_t>(out, out + 16), md5);
  ASSERT_TRUE(behaviour->GetBlake2s(out));
  EXPECT_EQ(std::vector<uint8_t>(out, out + 32), blake);
  ASSERT_TRUE(behaviour->GetSha256(out));
  EXPECT_EQ(std::vector<uint8_t>(out, out + 32), sha);
  EXPECT_EQ(behaviour->IsMWClass30(), 1);
  EXPECT_EQ(behaviour->IsCertified(), 1);
  EXPECT_EQ(behaviour->GetMalwareID(), 0x1234u);
  EXPECT_EQ(behaviour->GetDetectionID(), 0x99u);
  EXPECT_EQ(behaviour->GetRecommended(), 5u);
  EXPECT_EQ(behaviour->GetDetEvenDiscard(), 1);
  uint32_t number = 0;
  uint8_t flag = 0;
  for (const auto& [key, id] : uintKeys) {
    ASSERT_TRUE(behaviour->GetUIntProperty(id, &number)) << id;
    EXPECT_EQ(number, 1000 + id);
    // Ids are filled per kind: an id set from a number key does not also answer as a flag.
    EXPECT_FALSE(behaviour->GetBoolProperty(id, &flag)) << "kinds are kept apart: " << id;
  }
  for (const auto& [key, id] : boolKeys) {
    ASSERT_TRUE(behaviour->GetBoolProperty(id, &flag)) << id;
    EXPECT_EQ(flag, 1);
  }
  // Id 16 reads 5, the same value given to ANALYSIS_RESULT_RECOMMENDED, although no key in the two
  // lists names 16.
  EXPECT_TRUE(behaviour->GetUIntProperty(16, &number));
  EXPECT_EQ(number, 5u);
  // Flags 17 and 27 are named by neither list, so they come from the keys set at the top with the
  // value 1.
  EXPECT_TRUE(behaviour->GetBoolProperty(17, &flag));
  EXPECT_TRUE(behaviour->GetBoolProperty(27, &flag));
}

// The first result sets MWClass 30 and MWType 4. The second carries only MWClass 31. Class 30 is
// then reported false, while property 14 still holds the 4 that the second result did not replace.
TEST(AnalysisBehaviourTest, MWClassOtherThan30IsNotClass30AndASecondResultKeepsUnreadProperties) {
  auto behaviour = NewBehaviour();
  auto first = VexoPtr<AnalysisTest::ResultEvent>::Adopt(
      new AnalysisTest::ResultEvent({{u"MWClass", Bytes<uint32_t>(30)}, {u"MWType", Bytes<uint32_t>(4)}}, 0));
  behaviour->LoadAnalysisResult(first->AsEvent(), 0);
  auto second =
      VexoPtr<AnalysisTest::ResultEvent>::Adopt(new AnalysisTest::ResultEvent({{u"MWClass", Bytes<uint32_t>(31)}}, 0));
  behaviour->LoadAnalysisResult(second->AsEvent(), 0);
  EXPECT_EQ(behaviour->IsMWClass30(), 0);
  uint32_t number = 0;
  EXPECT_TRUE(behaviour->GetUIntProperty(14, &number));
  EXPECT_EQ(number, 4u);
}

// The sizes 0, 1 and 37 check that the empty case gives no buffer and that any other case gives a
// buffer with exactly as many bytes as the vector.
TEST(AnalysisBehaviourTest, CiVectorBecomesABufferOfExactlyItsBytesAndAnEmptyOneNone) {
  for (const size_t size : {size_t{0}, size_t{1}, size_t{37}}) {
    auto behaviour = NewBehaviour();
    std::vector<uint8_t> vector(size, 0x5A);
    auto event = VexoPtr<AnalysisTest::ResultEvent>::Adopt(
        new AnalysisTest::ResultEvent({{u"SAMPLE_NOTIFICATION_CIVECTOR", vector}}, 0));
    behaviour->LoadAnalysisResult(event->AsEvent(), 0);
    IVexoBuffer* buffer = nullptr;
    if (size == 0) {
      EXPECT_FALSE(behaviour->GetBufferProperty(10, &buffer));
      continue;
    }
    ASSERT_TRUE(behaviour->GetBufferProperty(10, &buffer));
    // The buffer handed out is wrapped by Adopt and so released when the loop pass ends.
    const auto held = VexoPtr<IVexoBuffer>::Adopt(buffer);
    EXPECT_EQ(held->GetSize(), size);
  }
}

// The three bytes are accepted under id 4. The following call with null bytes fails, and
// afterwards id 4 reads back no buffer.
TEST(AnalysisBehaviourTest, SetBufferPropertyReplacesAndFailsWithoutBytes) {
  auto behaviour = NewBehaviour();
  const uint8_t bytes[3] = {1, 2, 3};
  EXPECT_TRUE(behaviour->SetBufferProperty(4, bytes, 3));
  EXPECT_FALSE(behaviour->SetBufferProperty(4, nullptr, 3));
  IVexoBuffer* buffer = nullptr;
  EXPECT_FALSE(behaviour->GetBufferProperty(4, &buffer));
}

// Before any result is loaded there is no reader, so the read fails and leaves the size at 4.
TEST(AnalysisBehaviourTest, NamedReadsGoToTheKeptReader) {
  auto behaviour = NewBehaviour();
  uint32_t size = 4;
  uint8_t out[8] = {};
  EXPECT_EQ(behaviour->GetResultValue(u"Publisher", out, &size), VEXO_E_FAIL);
  EXPECT_EQ(size, 4u);
  auto event =
      VexoPtr<AnalysisTest::ResultEvent>::Adopt(new AnalysisTest::ResultEvent({{u"Publisher", {'a', 0, 'b', 0}}}, 0));
  behaviour->LoadAnalysisResult(event->AsEvent(), 0);
  // Dropping the test's event must not end the reads that follow, because the reader stays with
  // the behaviour.
  event = nullptr;  // the behaviour keeps the reader
  size = 0;
  // A null output with size 0 asks for the length: the call answers "more data" and sets the size
  // to the 4 bytes of the UTF-16 value.
  EXPECT_EQ(behaviour->GetResultValue(u"Publisher", nullptr, &size), VEXO_E_MORE_DATA);
  EXPECT_EQ(size, 4u);
  // With the size now 4, the read succeeds. The value's bytes are 'a', 0, 'b', 0, so the third
  // byte is 'b'.
  EXPECT_EQ(behaviour->GetResultValue(u"Publisher", out, &size), VEXO_OK);
  EXPECT_EQ(out[2], 'b');
}

// A status event has no result view, and a result event built with false has no reader. Both loads
// report success, yet no field changes and the sink hears nothing, not even the one item the
// second event asks for.
TEST(AnalysisBehaviourTest, EventsWithoutResultViewOrReaderChangeNothing) {
  auto behaviour = NewBehaviour();
  auto sink = VexoPtr<AnalysisTest::Sink>::Adopt(new AnalysisTest::Sink());
  behaviour->SetResultSink(sink.get());
  auto status = VexoPtr<AnalysisTest::StatusEvent>::Adopt(new AnalysisTest::StatusEvent(3));
  EXPECT_TRUE(behaviour->LoadAnalysisResult(status->AsEvent(), 0));
  auto noReader = VexoPtr<AnalysisTest::ResultEvent>::Adopt(
      new AnalysisTest::ResultEvent({{u"MWClass", Bytes<uint32_t>(30)}}, 1, false));
  EXPECT_TRUE(behaviour->LoadAnalysisResult(noReader->AsEvent(), 0));
  EXPECT_EQ(behaviour->IsMWClass30(), 0);
  EXPECT_TRUE(sink->Calls().empty());
}

TEST(AnalysisBehaviourTest, AnswersOnlyItsOwnInterface) {
  auto behaviour = NewBehaviour();
  void* out = nullptr;
  // An id other than its own is refused, even that of a buffer interface the behaviour hands out
  // elsewhere.
  EXPECT_EQ(behaviour->QueryInterface(IVexoBuffer::kIid, &out), VEXO_E_NOINTERFACE);
  EXPECT_EQ(behaviour->QueryInterface(IAnalysisBehaviour::kIid, &out), VEXO_OK);
  // A successful query adds a reference, so it is released here.
  static_cast<IAnalysisBehaviour*>(out)->Release();
  EXPECT_FALSE(behaviour->ReservedOperationA(1, 2, 3));
  EXPECT_FALSE(behaviour->ReservedOperationB(1, 2));
}

}  // namespace
}  // namespace Vexo::Controller
