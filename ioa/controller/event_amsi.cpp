/*
 * Builds the AMSI event from a host notification and exposes its fields to the rule engine by
 * number. LoadFromNotification sets the operation type from the notification code. It then reads
 * the ids, process path, session, application name, content name and content. The ClassFields rows
 * map codes 47 to 54 to members or to the two command-line methods, and only 54, the canonical
 * process path, can be written.
 */
#include "ioa/controller/event_amsi.h"

#include <new>

#include "controller/util/vocabulary/operation_vocabulary.h"
#include "ioa/controller/controller_trace.h"
#include "ioa/controller/notification_values.h"

namespace Vexo::IoaController {

namespace {

constexpr uint32_t kAmsiScanRequest = 0x200032;
constexpr uint32_t kAmsiBufferScanRequest = 0x200040;

// Verbose trace of each text read, under the events flag.
void TraceText(const char* what, const std::u16string& text) {
  ControllerTrace().Message(kTraceFlagEvents, Os::kTraceLevelVerbose, kTraceEventBuilt, "AMSI event: {} {}", what,
                            text);
}

}  // namespace

// clang-format off
struct CEventAmsi::ClassFields {
  static constexpr FieldRow<CEventAmsi> kRows[] = {
    {47, &CEventAmsi::m_session,              false},
    {48, &CEventAmsi::m_appName,              false},
    {49, &CEventAmsi::m_contentName,          false},
    {50, &CEventAmsi::m_content,              false},
    {51, &CEventAmsi::CommandLineSize,        false},
    {52, &CEventAmsi::CommandLineAddress,     false},
    {53, &CEventAmsi::m_processPath,          false},
    {54, &CEventAmsi::m_canonicalProcessPath, true},
  };
};
// clang-format on

VexoPtr<CEventBase> CEventAmsi::Create(const EventEnvironment& environment) {
  return VexoPtr<CEventBase>::Adopt(new CEventAmsi(environment));
}

void CEventAmsi::LoadFromNotification(HostNotification* notification, uint32_t code) {
  if (notification == nullptr) return;
  if (code == kAmsiScanRequest) {
    // Codes other than these two leave the operation type as it was.
    m_operationType = kOperationTypeAmsiScanRequest;
  } else if (code == kAmsiBufferScanRequest) {
    m_operationType = kOperationTypeMitreAmsi;
  }
  m_eventId = notification->GetEventId();
  m_processId = Read4(notification, u"InterceptionPID");
  m_threadId = Read4(notification, u"InterceptionTID");
  ReadText(notification, u"InterceptionProcPath", m_processPath);
  TraceText("process", m_processPath);
  ReadDirect(notification, u"InterceptionAmsiSession", m_session);
  ReadText(notification, u"InterceptionAmsiAppName", m_appName);
  TraceText("application", m_appName);
  ReadText(notification, u"InterceptionAmsiContentName", m_contentName);
  TraceText("content name", m_contentName);
  const HeldValue content(notification, u"InterceptionAmsiContent");
  // Content is taken only when the value is held and is a byte block; otherwise the field keeps
  // its earlier text.
  if (content.Held() && content.Type() == kHostValueBytes) {
    try {
      // UTF-16 units of the block, up to a NUL and never past its end.
      m_content = TextOfBytes(content.Bytes());
    } catch (const std::bad_alloc&) {
      // The content keeps what it had.
    }
  }
}

// The result is in bytes, not units: two per UTF-16 unit plus two for the NUL, so a command line
// of 3 units gives 8.
uint32_t CEventAmsi::CommandLineSize() { return static_cast<uint32_t>(2 * m_commandLine.size() + 2); }

uint32_t CEventAmsi::CommandLineAddress() {
  // The handle is reassigned on every read, over the same byte count that CommandLineSize answers.
  m_commandLineHandle.Assign(m_commandLine.c_str(), 2 * m_commandLine.size() + 2);
  return m_commandLineHandle.Value();
}

uint32_t CEventAmsi::GetClassValue(uint32_t code, IVexoSerializable* value) {
  return ReadIndexedField<ClassFields::kRows>(*this, code, value);
}

uint32_t CEventAmsi::SetClassValue(uint32_t code, IVexoSerializable* value) {
  const auto* row = FindFieldRow<ClassFields::kRows>(code);
  // A code with no row, or with a row not marked settable, is refused as not cached.
  if (row != nullptr && row->settable) return WriteFieldRow(*this, *row, value);
  return VEXO_E_NOT_CACHED;
}

}  // namespace Vexo::IoaController
