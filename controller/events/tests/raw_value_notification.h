// A host notification that answers some values as given, byte for byte, and
// every other call from a stand-in notification: for values the stand-in
// refuses to hold, such as a text without its NUL.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "framework/vexo_ptr.h"
#include "host/notification_object.h"
#include "hostapi/notification.h"

namespace EventsTest {

class RawValueNotification final : public HostNotification {
 public:
  explicit RawValueNotification(VexoPtr<Vexo::Host::NotificationObject> inner) : m_inner(std::move(inner)) {}
  ~RawValueNotification() = default;

  // A text of these units without a NUL (size counts the units only).
  void SetUnterminatedText(const std::u16string& name, const std::u16string& units) {
    Raw raw{kHostValueText, static_cast<uint32_t>(units.size()), {}};
    raw.bytes.resize(units.size() * 2 + 2);  // a NUL past the value's end, never read
    for (size_t i = 0; i < units.size(); ++i) {
      raw.bytes[2 * i] = static_cast<uint8_t>(units[i]);
      raw.bytes[2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
    }
    m_raw[name] = std::move(raw);
  }
  // A value of any type and size over these bytes.
  void SetRaw(const std::u16string& name, uint32_t type, uint32_t size, std::vector<uint8_t> bytes) {
    m_raw[name] = Raw{type, size, std::move(bytes)};
  }

  // Fixed-size reads of `name` fail with `status`.
  void FailFixedRead(const std::u16string& name, uint32_t status) { m_failedReads[name] = status; }

  Vexo::Host::NotificationObject& Inner() { return *m_inner; }

  void AddRef() override {}
  uint32_t Release() override { return 1; }
  uint32_t QueryInterface(VexoIID id, void** out) override { return m_inner->QueryInterface(id, out); }
  uint32_t ReadFixedValue(const char16_t* name, void* buffer, uint32_t* size) override {
    if (const auto failed = m_failedReads.find(name); failed != m_failedReads.end()) return failed->second;
    return m_inner->ReadFixedValue(name, buffer, size);
  }
  uint32_t GetCode() override { return m_inner->GetCode(); }
  void MarkOrigin(uint32_t origin) override { m_inner->MarkOrigin(origin); }
  uint32_t AddValue(const char16_t* name, const HostValueField* value) override {
    return m_inner->AddValue(name, value);
  }
  uint32_t GetValue(const char16_t* name, HostValueField* value) override {
    const auto found = m_raw.find(name);
    if (found == m_raw.end()) return m_inner->GetValue(name, value);
    value->type = found->second.type;
    value->size = found->second.size;
    value->data = found->second.bytes.data();
    ++m_rawOut;
    return 0;
  }
  void FreeValue(HostValueField* value) override {
    for (auto& [name, raw] : m_raw) {
      if (value->data == raw.bytes.data()) {
        --m_rawOut;
        return;
      }
    }
    m_inner->FreeValue(value);
  }
  uint32_t SetValue(const char16_t* name, const HostValueField* value) override {
    return m_inner->SetValue(name, value);
  }
  uint32_t GetTag() override { return m_inner->GetTag(); }
  uint64_t GetEventId() override { return m_inner->GetEventId(); }

  // Values handed out and not given back yet, raw or not.
  size_t OutstandingValues() const { return m_inner->OutstandingValues() + static_cast<size_t>(m_rawOut); }

 private:
  struct Raw {
    uint32_t type = 0;
    uint32_t size = 0;
    std::vector<uint8_t> bytes;
  };
  VexoPtr<Vexo::Host::NotificationObject> m_inner;
  std::map<std::u16string, Raw> m_raw;
  std::map<std::u16string, uint32_t> m_failedReads;
  int m_rawOut = 0;
};

}  // namespace EventsTest
