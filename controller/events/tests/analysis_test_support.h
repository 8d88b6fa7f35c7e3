// In-process analysis events for the analysis behaviour tests: a property
// reader over named values, a result event offering the result view and a
// status event, and a recording result sink.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "hostapi/analysis_objects.h"

namespace AnalysisTest {

using Vexo::Analysis::AnalysisResultSummary;

// Copies the object representation of value into a vector of exactly sizeof(T) bytes in the host's
// byte order. For example, Bytes<uint32_t>(7) gives four bytes, and Reader hands them back
// unchanged.
template <class T>
std::vector<uint8_t> Bytes(T value) {
  std::vector<uint8_t> bytes(sizeof(T));
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

class Reader final : public Vexo::VexoObject<Reader, Vexo::Analysis::IResultPropertyReader> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<>;
  explicit Reader(std::map<std::u16string, std::vector<uint8_t>> values) : values(std::move(values)) {}
  // Uses a two-call size protocol. An unknown name returns VEXO_E_FAIL. A null buffer, or a *size
  // smaller than the stored value, writes the needed length to *size and returns VEXO_E_MORE_DATA.
  // Otherwise the bytes are copied and *size is set to their length. For a 4-byte value asked with
  // *size 2, the caller gets 4 back and must call again. size itself must not be null.
  uint32_t GetValue(const char16_t* name, void* buffer, uint32_t* size) override {
    const auto found = values.find(name);
    if (found == values.end()) return VEXO_E_FAIL;
    const auto length = static_cast<uint32_t>(found->second.size());
    if (buffer == nullptr || *size < length) {
      *size = length;
      return VEXO_E_MORE_DATA;
    }
    std::memcpy(buffer, found->second.data(), length);
    *size = length;
    return VEXO_OK;
  }
  std::map<std::u16string, std::vector<uint8_t>> values;
};

class ResultEvent final : public Vexo::VexoObject<ResultEvent, Vexo::Analysis::IAnalysisResultView> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<Vexo::Analysis::IAnalysisResultView>>;
  // Creates and owns the Reader even when withReader is false; in that case GetSummary hands out a
  // null reader pointer instead of it.
  ResultEvent(std::map<std::u16string, std::vector<uint8_t>> values, uint32_t items, bool withReader = true)
      : reader(VexoPtr<Reader>::Adopt(new Reader(std::move(values)))), items(items), withReader(withReader) {}
  uint32_t GetItemCount() override { return items; }
  // The returned pointer is 0x1000 plus the index, not an allocated object. Sink subtracts 0x1000
  // again, so index 2 travels as 0x1002 and is recorded as "item 2".
  IVexoInterface* GetItem(uint32_t index) override { return reinterpret_cast<IVexoInterface*>(0x1000 + index); }
  // Writes every summary field on each call: the fixed text, number1 7, number2 9, and the reader
  // pointer or null depending on withReader.
  void GetSummary(AnalysisResultSummary* summary) override {
    summary->text = u"summary";
    summary->number1 = 7;
    summary->reader = withReader ? reader.get() : nullptr;
    summary->number2 = 9;
  }
  // Gives this object through its result-view base, which is the pointer a test passes on as the
  // raw event.
  IVexoInterface* AsEvent() { return static_cast<Vexo::Analysis::IAnalysisResultView*>(this); }

  VexoPtr<Reader> reader;
  uint32_t items;
  bool withReader;
};

class StatusEvent final : public Vexo::VexoObject<StatusEvent, Vexo::Analysis::IAnalysisStatusView> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<Vexo::InterfaceEntry<Vexo::Analysis::IAnalysisStatusView>>;
  explicit StatusEvent(uint32_t status) : status(status) {}
  bool GetStatus(uint32_t* out) override {
    *out = status;
    return true;
  }
  IVexoInterface* AsEvent() { return static_cast<Vexo::Analysis::IAnalysisStatusView*>(this); }
  uint32_t status;
};

// Records what reaches it, as "item <n>", "end" and "finished".
class Sink final : public Vexo::VexoObject<Sink, Vexo::Analysis::IBehaviourActuationCallback> {
 public:
  using VexoInterfaces = Vexo::InterfaceMap<>;
  void OnAnalysisFinished() override { Add("finished"); }
  void OnResultItem(const AnalysisResultSummary* summary, IVexoInterface* item) override {
    // Records the index recovered from the item pointer, followed by the summary's number1. The
    // first item of a ResultEvent therefore appears as "item 0 7".
    Add("item " + std::to_string(reinterpret_cast<uintptr_t>(item) - 0x1000) + " " + std::to_string(summary->number1));
  }
  void OnResultItemsEnd(const AnalysisResultSummary*) override { Add("end"); }
  // Returns a copy taken under the lock, so a test can read the calls while callbacks may still be
  // arriving on another thread.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex);
    return calls;
  }

 private:
  void Add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::mutex mutex;
  std::vector<std::string> calls;
};

}  // namespace AnalysisTest
