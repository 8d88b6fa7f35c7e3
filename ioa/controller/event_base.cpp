/*
 * Implements the event base that every event class shares. GetValue and SetValue resolve a field
 * code first through a table of common rows, then through the class's own virtual hooks, then
 * through the attached enricher. The acting and target user tokens are looked up lazily and
 * cached, and they may hold process information from the environment's source until the event is
 * reset or destroyed. The reset helpers clear every common field while keeping text storage, so a
 * pooled event can take the next notification.
 */
#include "ioa/controller/event_base.h"

#include "controller/util/vocabulary/operation_vocabulary.h"
#include "ioa/controller/controller_trace.h"
#include "platform/text/text.h"

namespace Vexo::IoaController {

namespace {

// The analysis-attributes field of the AV enricher, read only by IsDroppedLibraryLoad.
constexpr uint32_t kFieldAnalysisAttributes = 132;  // u64 of the antivirus enricher
// Bit 39 is bit 7 of the high word, 0x80 << 32, which the AV enricher sets when "PEImageFileDll"
// is present and non-zero.
constexpr uint64_t kAnalysisKeepLibraryLoad = 1ull << 39;
constexpr uint32_t kEventBaseFieldHeaderValue = 29;

}  // namespace

// clang-format off
struct CEventBase::CommonFields {
  // Each row holds a code, the member or method that serves it, and whether SetValue may write it.
  // Rows 19 and 20 name methods, so reading those codes runs the lazy token lookup.
  static constexpr FieldRow<CEventBase> kRows[] = {
    {kFieldProcessId,                &CEventBase::m_processId,                false},
    {kFieldRelatedProcessId,         &CEventBase::m_relatedProcessId,         false},
    {kFieldTargetProcessId,          &CEventBase::m_targetProcessId,          true},
    {kFieldThreadId,                 &CEventBase::m_threadId,                 false},
    {kFieldTargetThreadId,           &CEventBase::m_targetThreadId,           false},
    {kFieldCreatedThreadId,          &CEventBase::m_createdThreadId,          false},
    {kFieldImagePath,                &CEventBase::m_imagePath,                true},
    {kFieldCanonicalImagePath,       &CEventBase::m_canonicalImagePath,       true},
    {kFieldTargetPath,               &CEventBase::m_targetPath,               true},
    {kFieldCanonicalTargetPath,      &CEventBase::m_canonicalTargetPath,      true},
    {kFieldCommandLine,              &CEventBase::m_commandLine,              true},
    {kFieldOriginMachineAddress,     &CEventBase::m_originMachineAddress,     true},
    {kFieldOriginMachineName,        &CEventBase::m_originMachineName,        true},
    {kFieldUser,                     &CEventBase::m_user,                     true},
    {kFieldAuthorizationId,          &CEventBase::m_authorizationId,          false},
    {kFieldSessionId,                &CEventBase::m_sessionId,                false},
    {kFieldTransaction,              &CEventBase::m_transaction,              false},
    {kFieldOperationType,            &CEventBase::m_operationType,            true},
    {kFieldOperationId,              &CEventBase::m_operationId,              false},
    {kFieldActingUserToken,          &CEventBase::ActingUserToken,            false},
    {kFieldTargetUserToken,          &CEventBase::TargetUserToken,            false},
    {kFieldSampleNotificationFormat, &CEventBase::m_sampleNotificationFormat, false},
    {kFieldEventId,                  &CEventBase::m_eventId,                  false},
  };
};
// clang-format on

const FieldRow<CEventBase>* CEventBase::CommonRow(uint32_t code) { return FindFieldRow<CommonFields::kRows>(code); }

CEventBase::~CEventBase() { ReleaseHeldProcessInfo(); }

// Only entries whose hold is set are given back, and both are then emptied. A later reset or the
// destructor therefore never releases the same entry twice.
void CEventBase::ReleaseHeldProcessInfo() {
  if (IProcessInfoSource* source = m_environment.processInfo) {
    if (m_actingProcessInfo.hold != nullptr) source->ReleaseProcessInfo(m_actingProcessInfo);
    if (m_targetProcessInfo.hold != nullptr) source->ReleaseProcessInfo(m_targetProcessInfo);
  }
  m_actingProcessInfo = ProcessInfo{};
  m_targetProcessInfo = ProcessInfo{};
}

// Process information goes back first so that the cleared tokens and ids cannot point at a stale
// hold. The cached tokens are zeroed, so the next read looks them up again. The enricher and the
// environment are left as they are.
void CEventBase::ResetCommonFields() {
  ReleaseHeldProcessInfo();
  ClearForReuse(m_canonicalImagePath);
  ClearForReuse(m_imagePath);
  ClearForReuse(m_canonicalTargetPath);
  ClearForReuse(m_targetPath);
  m_sampleNotificationFormat = 0;
  ClearForReuse(m_originMachineAddress);
  m_operationId = 0;
  m_operationType = kOperationLast;
  m_eventId = 0;
  m_authorizationId = 0;
  m_sessionId = 0;
  m_processId = 0;
  m_threadId = 0;
  m_relatedProcessId = 0;
  m_targetThreadId = 0;
  m_targetProcessId = 0;
  m_createdThreadId = 0;
  ClearForReuse(m_commandLine);
  ClearForReuse(m_originMachineName);
  ClearForReuse(m_user);
  m_transaction = false;
  m_excluded = false;
  m_actingUserToken = 0;
  m_targetUserToken = 0;
  m_eventTime = 0;
}

// The old interface is dropped before the query. A null enricher, or one that does not answer the
// query, leaves no enricher level in GetValue and SetValue.
void CEventBase::AttachEnricher(VexoPtr<IEnrichEvent> enricher) {
  m_enricher = std::move(enricher);
  m_enricherAccess = nullptr;
  if (m_enricher != nullptr) m_enricherAccess.QueryFrom(m_enricher.get());
}

// Any status other than "not cached" ends the search, so a level that knows the code masks the
// levels below it.
uint32_t CEventBase::GetValue(uint32_t code, IVexoSerializable* value) {
  if (const uint32_t status = ReadIndexedField<CommonFields::kRows>(*this, code, value); status != VEXO_E_NOT_CACHED) {
    return status;
  }
  const uint32_t status = GetClassValue(code, value);
  if (status != VEXO_E_NOT_CACHED) return status;
  if (m_enricherAccess != nullptr) return m_enricherAccess->GetValue(code, value);
  return VEXO_E_NOT_CACHED;
}

uint32_t CEventBase::SetValue(uint32_t code, IVexoSerializable* value) {
  // A common row that is not settable falls through: writing code 0 (process id) goes to
  // SetClassValue and then to the enricher, not to the member.
  const FieldRow<CEventBase>* row = CommonRow(code);
  if (row != nullptr && row->settable) return WriteFieldRow(*this, *row, value);
  const uint32_t status = SetClassValue(code, value);
  if (status != VEXO_E_NOT_CACHED) return status;
  if (m_enricherAccess != nullptr) return m_enricherAccess->SetValue(code, value);
  return VEXO_E_NOT_CACHED;
}

bool CEventBase::SetCommonText(uint32_t code, std::u16string text) {
  std::u16string* member = CommonTextMember(code);
  if (member == nullptr) return false;
  *member = std::move(text);
  return true;
}

// Read through GetValue, so whichever level knows code 29 answers; 0 when none does.
uint64_t CEventBase::HeaderValue() { return Ioa::ReadField<uint64_t>(*this, kEventBaseFieldHeaderValue, 0); }

// The order is: cached value, the class's kept token, held acting info, then a fresh acquire by
// process id. A result of 0 is not cached as found, so each later call tries again.
uint32_t CEventBase::ActingUserToken() {
  if (m_actingUserToken != 0) return m_actingUserToken;
  uint32_t token = KeptUserToken();
  if (token == 0 && m_actingProcessInfo.hold != nullptr) token = m_actingProcessInfo.userToken;
  if (token == 0 && m_actingProcessInfo.hold == nullptr && m_processId != 0 && m_environment.processInfo != nullptr) {
    if (m_environment.processInfo->AcquireProcessInfo(m_processId, m_actingProcessInfo)) {
      token = m_actingProcessInfo.userToken;
    }
  }
  m_actingUserToken = token;
  return token;
}

// This works like the acting token but has no class-kept token, so a held or newly acquired target
// record is the only source.
uint32_t CEventBase::TargetUserToken() {
  if (m_targetUserToken != 0) return m_targetUserToken;
  uint32_t token = 0;
  if (m_targetProcessInfo.hold != nullptr) {
    token = m_targetProcessInfo.userToken;
  } else if (m_targetProcessId != 0 && m_environment.processInfo != nullptr) {
    if (m_environment.processInfo->AcquireProcessInfo(m_targetProcessId, m_targetProcessInfo)) {
      token = m_targetProcessInfo.userToken;
    }
  }
  m_targetUserToken = token;
  return token;
}

// A match on either test sticks in m_excluded. Otherwise the flag answers as an enricher or
// SetExcluded left it.
bool CEventBase::IsAgentProcess() {
  if (m_processId == m_environment.ownProcessId) {
    m_excluded = true;
    return true;
  }
  // Without an install folder there is no agent path to compare with: an
  // empty path names no executable, so it excludes nothing.
  const std::u16string& agentPath = m_environment.agentExecutablePath;
  if (!agentPath.empty() && Text::EqualsNoCase(m_canonicalImagePath, agentPath)) {
    m_excluded = true;
    return true;
  }
  return m_excluded;
}

// If no level answers code 132, the load is kept. Only loads whose attributes lack bit 39 are
// dropped and traced.
bool CEventBase::IsDroppedLibraryLoad() {
  if (m_operationType != kOperationTypeLibraryLoaded) return false;
  VexoInterfaceInPlace<CSimpleSerializable<uint64_t>> attributes{uint64_t{0}};
  if (Failed(GetValue(kFieldAnalysisAttributes, attributes.AsInterface()))) return false;
  if ((attributes.GetValue() & kAnalysisKeepLibraryLoad) != 0) return false;
  ControllerTrace().Message(kTraceFlagEvents, Os::kTraceLevelVerbose, kTraceEventSkipped,
                            "library load dropped: event {}, target {}, image {}", m_eventId, m_targetPath,
                            m_imagePath);
  return true;
}

}  // namespace Vexo::IoaController
