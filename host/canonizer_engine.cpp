#include "host/canonizer_engine.h"

#include <string_view>
#include <utility>

namespace Vexo::Host {
namespace {

// One answer text, freed with its last reference.
class EngineText final : public Vexo::VexoObject<EngineText, CanonizerText> {
 public:
  // Answers no interface by id: the engine hands it out directly.
  using VexoInterfaces = Vexo::InterfaceMap<>;

  EngineText(std::u16string text, std::shared_ptr<std::atomic<int32_t>> live)
      : m_text(std::move(text)), m_live(std::move(live)) {
    m_live->fetch_add(1);
  }
  const char16_t* GetText() override { return m_text.c_str(); }

 private:
  ~EngineText() override { m_live->fetch_sub(1); }

  std::u16string m_text;
  std::shared_ptr<std::atomic<int32_t>> m_live;
};

std::u16string TextOf(const char16_t* text) { return text != nullptr ? std::u16string(text) : std::u16string(); }

int64_t TokenValue(Vexo::Os::HANDLE token) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(token)); }

}  // namespace

CanonizerEngine::CanonizerEngine(std::shared_ptr<CallLog> log)
    : m_log(std::move(log)), m_liveTexts(std::make_shared<std::atomic<int32_t>>(0)) {}

VexoPtr<CanonizerEngine> CanonizerEngine::Create(std::shared_ptr<CallLog> log) {
  return VexoPtr<CanonizerEngine>::Adopt(new CanonizerEngine(std::move(log)));
}

void CanonizerEngine::Record(CanonizerEngineCall call, std::vector<int64_t> arguments) {
  if (!m_log->Recording()) return;
  m_log->Record(HostCall{"PathCanonizer::" + call.operation, std::move(arguments), call.path, nullptr});
  std::lock_guard lock(m_mutex);
  m_calls.push_back(std::move(call));
}

CanonizerText* CanonizerEngine::Answer(std::optional<std::u16string> text) {
  if (!text) {
    return nullptr;
  }
  return new EngineText(std::move(*text), m_liveTexts);
}

std::optional<std::u16string> CanonizerEngine::PathAnswer(const char16_t* path) const {
  if (path == nullptr) {
    return std::nullopt;
  }
  std::lock_guard lock(m_mutex);
  const auto found = m_pathAnswers.find(std::u16string_view(path));
  return found != m_pathAnswers.end() ? found->second : std::optional<std::u16string>(path);
}

CanonizerText* CanonizerEngine::Canonicalize(const char16_t* path, Vexo::Os::HANDLE token) {
  if (m_log->Recording()) {
    Record({.operation = "Canonicalize",
            .path = TextOf(path),
            .token = reinterpret_cast<uintptr_t>(token),
            .nullPath = path == nullptr},
           {TokenValue(token)});
  }
  return Answer(PathAnswer(path));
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
  return Answer(PathAnswer(path));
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
