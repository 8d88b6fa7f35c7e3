#include "host/canonizer_engine.h"

#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "platform/text/text.h"

namespace Vexo::Host {
namespace {

// Answers of a path's usual length take blocks of one size, and the thread
// that lets the last reference of one go keeps its block for its next
// answer: a canonicalization per event costs no heap block.
constexpr size_t kEngineTextKeptUnits = 264;

struct EngineTextKeptBlock {
  void* block = nullptr;
  ~EngineTextKeptBlock() { ::operator delete(block); }
};
thread_local EngineTextKeptBlock t_engineTextKeptBlock;

// One answer text, freed with its last reference. The units sit right
// behind the object, in the same heap block. A text made while the call log
// records is counted among the engine's live texts (`live`, else null).
class EngineText final : public Vexo::VexoObject<EngineText, CanonizerText> {
 public:
  // Answers no interface by id: the engine hands it out directly.
  using VexoInterfaces = Vexo::InterfaceMap<>;

  static EngineText* Make(std::u16string_view text, CanonizerEngine::LiveTextCount* live) {
    const bool kept = text.size() < kEngineTextKeptUnits;
    void* block = nullptr;
    if (kept && t_engineTextKeptBlock.block != nullptr) {
      block = std::exchange(t_engineTextKeptBlock.block, nullptr);
    } else {
      const size_t units = kept ? kEngineTextKeptUnits : text.size() + 1;
      block = ::operator new(sizeof(EngineText) + units * sizeof(char16_t));
    }
    return new (block) EngineText(text, live, kept);
  }
  static void operator delete(void* block) { ::operator delete(block); }

  const char16_t* GetText() override { return Units(); }

  // An answer is nearly always released by the one caller it was handed
  // to. A count of 1 seen by a holder is its own reference: no one else can
  // add or drop one meanwhile, so the text goes without the interlocked
  // decrement.
  uint32_t Release() override {
    if (m_refCount.value.load(std::memory_order_acquire) == 1) {
      m_refCount.value.store(0, std::memory_order_relaxed);
      DestroySelf();
      return 0;
    }
    return VexoObject::Release();
  }

 protected:
  // A block of the kept size goes to the thread's hold when that is free.
  void DestroySelf() override {
    const bool kept = m_keptSize;
    void* block = this;
    this->~EngineText();
    if (kept && t_engineTextKeptBlock.block == nullptr) {
      t_engineTextKeptBlock.block = block;
    } else {
      ::operator delete(block);
    }
  }

 private:
  EngineText(std::u16string_view text, CanonizerEngine::LiveTextCount* live, bool keptSize)
      : m_live(live), m_keptSize(keptSize) {
    std::memcpy(Units(), text.data(), text.size() * sizeof(char16_t));
    Units()[text.size()] = u'\0';
    if (m_live != nullptr) m_live->Hold();
  }
  ~EngineText() override {
    if (m_live != nullptr) m_live->Release();
  }

  char16_t* Units() { return reinterpret_cast<char16_t*>(this + 1); }

  CanonizerEngine::LiveTextCount* m_live;
  bool m_keptSize;  // the block holds kEngineTextKeptUnits units
};
static_assert(sizeof(EngineText) % alignof(char16_t) == 0);

std::u16string TextOf(const char16_t* text) { return text != nullptr ? std::u16string(text) : std::u16string(); }

int64_t TokenValue(Vexo::Os::HANDLE token) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(token)); }

}  // namespace

CanonizerEngine::CanonizerEngine(std::shared_ptr<CallLog> log)
    : m_log(std::move(log)), m_liveTexts(new LiveTextCount()) {}

VexoPtr<CanonizerEngine> CanonizerEngine::Create(std::shared_ptr<CallLog> log) {
  return VexoPtr<CanonizerEngine>::Adopt(new CanonizerEngine(std::move(log)));
}

void CanonizerEngine::Record(CanonizerEngineCall call, std::vector<int64_t> arguments) {
  if (!m_log->Recording()) return;
  m_log->Record(HostCall{"PathCanonizer::" + call.operation, std::move(arguments), call.path, nullptr});
  std::lock_guard lock(m_mutex);
  m_calls.push_back(std::move(call));
}

CanonizerText* CanonizerEngine::Answer(const std::optional<std::u16string>& text) {
  if (!text) {
    return nullptr;
  }
  return EngineText::Make(*text, CountedTexts());
}

CanonizerText* CanonizerEngine::PathAnswer(const char16_t* path) {
  if (path == nullptr) {
    return nullptr;
  }
  const std::u16string_view text(path, Text::UnitCount(path));
  if (m_pathsScripted.load(std::memory_order_acquire)) {
    std::lock_guard lock(m_mutex);
    const auto found = m_pathAnswers.find(text);
    if (found != m_pathAnswers.end()) return Answer(found->second);
  }
  // Unscripted: the path as given.
  return EngineText::Make(text, CountedTexts());
}

CanonizerText* CanonizerEngine::Canonicalize(const char16_t* path, Vexo::Os::HANDLE token) {
  if (m_log->Recording()) {
    Record({.operation = "Canonicalize",
            .path = TextOf(path),
            .token = reinterpret_cast<uintptr_t>(token),
            .nullPath = path == nullptr},
           {TokenValue(token)});
  }
  return PathAnswer(path);
}

CanonizerText* CanonizerEngine::CanonicalizeForProcess(const char16_t* path, Vexo::Os::HANDLE token,
                                                       const char16_t* user, uint32_t processKeyLow,
                                                       uint32_t processKeyHigh) {
  if (m_log->Recording()) {
    Record({.operation = "CanonicalizeForProcess",
            .path = TextOf(path),
            .user = TextOf(user),
            .token = reinterpret_cast<uintptr_t>(token),
            .processKeyLow = processKeyLow,
            .processKeyHigh = processKeyHigh,
            .nullPath = path == nullptr},
           {TokenValue(token), processKeyLow, processKeyHigh});
  }
  return PathAnswer(path);
}

CanonizerText* CanonizerEngine::Decanonicalize(const char16_t* user, const char16_t* text) {
  Record({.operation = "Decanonicalize", .path = TextOf(text), .user = TextOf(user), .nullPath = text == nullptr}, {});
  if (text == nullptr) {
    return nullptr;
  }
  std::optional<std::u16string> answer(text);
  {
    std::lock_guard lock(m_mutex);
    const auto found = m_textAnswers.find(text);
    if (found != m_textAnswers.end()) {
      answer = found->second;
    }
  }
  return Answer(answer);
}

Vexo::Os::HANDLE CanonizerEngine::GetUserToken(const char16_t* user) {
  if (m_log->Recording()) Record({.operation = "GetUserToken", .user = TextOf(user)}, {});
  std::lock_guard lock(m_mutex);
  const auto found = m_tokens.find(user != nullptr ? std::u16string_view(user) : std::u16string_view());
  return found != m_tokens.end() ? found->second : nullptr;
}

CanonizerText* CanonizerEngine::GetOutlookSecureTempFolders(const char16_t* user) {
  Record({.operation = "GetOutlookSecureTempFolders", .user = TextOf(user)}, {});
  std::optional<std::u16string> answer;
  {
    std::lock_guard lock(m_mutex);
    const auto found = m_outlookFolders.find(TextOf(user));
    if (found != m_outlookFolders.end()) {
      answer = found->second;
    }
  }
  return Answer(answer);
}

uint32_t CanonizerEngine::QueryState() {
  Record({.operation = "QueryState"}, {});
  std::lock_guard lock(m_mutex);
  return m_state;
}

void CanonizerEngine::AnswerPath(std::u16string path, std::optional<std::u16string> answer) {
  std::lock_guard lock(m_mutex);
  m_pathAnswers[std::move(path)] = std::move(answer);
  m_pathsScripted.store(true, std::memory_order_release);
}

void CanonizerEngine::AnswerText(std::u16string text, std::optional<std::u16string> answer) {
  std::lock_guard lock(m_mutex);
  m_textAnswers[std::move(text)] = std::move(answer);
}

void CanonizerEngine::SetUserToken(std::u16string user, Vexo::Os::HANDLE token) {
  std::lock_guard lock(m_mutex);
  m_tokens[std::move(user)] = token;
}

void CanonizerEngine::SetOutlookFolders(std::u16string user, std::u16string barSeparated) {
  std::lock_guard lock(m_mutex);
  m_outlookFolders[std::move(user)] = std::move(barSeparated);
}

void CanonizerEngine::SetState(uint32_t state) {
  std::lock_guard lock(m_mutex);
  m_state = state;
}

std::vector<CanonizerEngineCall> CanonizerEngine::Calls() const {
  std::lock_guard lock(m_mutex);
  return m_calls;
}

}  // namespace Vexo::Host
