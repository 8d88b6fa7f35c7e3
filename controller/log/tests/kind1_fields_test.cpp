// Fields of the kind-1 line taken from the operation: the extra code field
// with the value kept beside the extra code, and the command-line field of
// a hook or socket start-up event that carries a buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "controller/log/generic_line.h"
#include "controller/log/log_fields.h"
#include "controller/operations/operation_info.h"
#include "controller/util/tests/fake_config_store.h"
#include "framework/vexo_ptr.h"

namespace LogTest {
namespace {

using namespace Vexo::Controller;

class BufferEvent final : public CEventBase {
 public:
  BufferEvent(std::vector<uint8_t> buffer, bool amsi) : m_buffer(std::move(buffer)), m_amsi(amsi) {}
  const uint8_t* GetBufferData() const override { return m_buffer.empty() ? nullptr : m_buffer.data(); }
  uint32_t GetBufferSize() const override { return static_cast<uint32_t>(m_buffer.size()); }
  bool IsInjectionAmsi() const override { return m_amsi; }

 private:
  std::vector<uint8_t> m_buffer;
  bool m_amsi;
};

class AnsweredOperation final : public COperationInfoBase {
 public:
  explicit AnsweredOperation(std::unique_ptr<CEventBase> event) : COperationInfoBase(7, false, false) {
    AdoptEvent(std::move(event));
  }
};

std::vector<uint8_t> Wide(std::u16string_view text) {
  std::vector<uint8_t> bytes;
  for (const char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return bytes;
}

// Field 19: the extra code's index when the code is listed, else the value
// kept beside it (the last non-zero answer code) in unsigned form.
TEST(Kind1Fields, ExtraCodeFieldFallsBackToTheAnswerCode) {
  VexoPtr<UtilTest::FakeConfigStore> store = VexoPtr<UtilTest::FakeConfigStore>::Adopt(new UtilTest::FakeConfigStore());
  AnsweredOperation operation(std::make_unique<CEventBase>());
  EXPECT_EQ(CollectGenericLineValues(operation, 0, 0, store.get()).extraCodeText, "0");
  operation.KeepAnswerCode(4000000000u);
  operation.KeepAnswerCode(0);  // a 0 keeps the code before
  EXPECT_EQ(operation.GetAnswerCode(), 4000000000u);
  EXPECT_EQ(CollectGenericLineValues(operation, 0, 0, store.get()).extraCodeText, "4000000000");
  operation.SetExtraCode(static_cast<int32_t>(0xFFFF05FF));
  EXPECT_EQ(CollectGenericLineValues(operation, 0, 0, store.get()).extraCodeText, "-2") << "a listed code wins";
  EXPECT_EQ(FormatIntField(-1, 17), "17");
  EXPECT_EQ(FormatIntField(0, 17), "17");
}

TEST(Kind1Fields, BufferTextIsTheBase64OfTheBufferOrOfAScanBuffersText) {
  const struct {
    const char* name;
    std::vector<uint8_t> buffer;
    bool amsi;
    std::string text;
  } cases[] = {
      {"no buffer", {}, false, ""},
      {"bytes as they are", {'M', 'Z', 0x90, 0x00}, false, "TVqQAA=="},
      {"one byte", {0xFF}, false, "/w=="},
      {"scan buffer: wide text to UTF-8", Wide(u"Invoke-X \u00e9"), true, "SW52b2tlLVggw6k="},
      {"scan buffer: up to the first NUL", Wide(std::u16string(u"ab\0cd", 5)), true, "YWI="},
      {"scan buffer: an odd last byte is not read", {'a', 0, 'b'}, true, "YQ=="},
      {"scan buffer: a NUL first gives nothing", {0, 0, 'a', 0}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BufferCommandLineText(BufferEvent(c.buffer, c.amsi)), c.text);
  }
}

}  // namespace
}  // namespace LogTest
