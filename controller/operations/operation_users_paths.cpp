// Users, canonical paths, the path hash and file sizes of an operation:
// worked out from the event on first use and kept, so that one operation
// pays for a canonicalisation or a directory look-up once.
#include "controller/events/event_services.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/operations/operation_trace.h"
#include "controller/util/files/account_names.h"
#include "controller/util/files/native_file_utils.h"
#include "controller/util/paths/canonizer.h"
#include "controller/util/paths/path_text.h"
#include "controller/util/text/process_locale.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "managers/config_manager.h"

namespace Vexo::Controller {
namespace {

// GetSessionUserText also compares against this text and replaces it with the system account name.
constexpr char16_t kUnknownUser[] = u"<unknown>\\<unknown>";
// Whether the session user text names the user (item 0x01012022).
constexpr uint32_t kSessionUserItem = 0x01012022;

// Built once as a function-local static, so callers may keep the returned reference.
const std::u16string& UnknownUser() {
  static const std::u16string text(kUnknownUser);
  return text;
}

// Stands for a process path that has no canonical form.
const std::u16string& EmptyProcessPathMarker() {
  // Returned only when GetCanonicalProcessPath is asked for a marker and no canonical form was
  // obtained.
  static const std::u16string text(u"0|EMPTY");
  return text;
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) { return ProcessLocale::CompareNoCase(a, b) == 0; }

// Takes the text after the last backslash, or the whole path when there is none. For example,
// u"C:\\x\\ntvdm.exe" gives u"ntvdm.exe".
std::u16string_view FileNameOf(std::u16string_view path) {
  const size_t slash = path.rfind(u'\\');
  return slash == std::u16string_view::npos ? path : path.substr(slash + 1);
}

// The history's third text without its enclosing first and last characters;
// a text too short to have both is taken as it is.
std::u16string_view WithoutEnclosingCharacters(std::u16string_view text) {
  // For example, u"[abc]" gives u"abc"; a text of length 0 or 1 comes back unchanged.
  return text.size() >= 2 ? text.substr(1, text.size() - 2) : text;
}

}  // namespace

// Without an event the unknown text is returned. A settled name is reached through a pointer into
// the event, and an unsettled one is copied. An empty copied name is not cached, so the event is
// asked again on the next call.
const std::u16string& COperationInfoBase::GetUserName() {
  if (m_event == nullptr) return UnknownUser();
  if (m_settledUserName != nullptr) return *m_settledUserName;
  if (!m_userName.empty()) return m_userName;
  const std::u16string& user = m_event->GetUserName();
  // A text the event keeps for good is viewed in the event; one it may still
  // replace is copied, so that the operation keeps its first answer.
  if (m_event->IsUserNameSettled()) {
    m_settledUserName = &user;
    return user;
  }
  m_userName = user;
  return m_userName;
}

// Without a target token the target user is the acting user. Otherwise the process-info entry for
// the target key is preferred and released right after its text is copied; failing that, the name
// comes from the token. An empty result is looked up again on the next call.
const std::u16string& COperationInfoBase::GetTargetUserName() {
  if (m_event == nullptr) return UnknownUser();
  if (m_event->GetTargetUserToken() == nullptr) return GetUserName();
  if (m_targetUserName.empty()) {
    const uint64_t targetKey = m_event->GetTargetProcessKey();
    EventServices& events = TheEventServices();
    if (ProcessUserEntry* entry = events.AcquireProcessInfo(targetKey); entry != nullptr) {
      m_targetUserName = entry->userText;
      events.ReleaseProcessInfo(entry);
    } else {
      m_targetUserName = GetProcessUserName(m_event->GetTargetUserToken(), events.HostServiceProvider(), targetKey);
    }
  }
  return m_targetUserName;
}

// Registry targets are taken as they are; other targets go through the canonizer with the acting
// user's token, name and process. Empty means not yet computed, so without a canonizer the path
// stays empty and the canonizer is tried again on each call.
const std::u16string& COperationInfoBase::GetCanonicalPath() {
  if (m_event == nullptr || !m_canonicalPath.empty()) return m_canonicalPath;
  if (m_event->HasRegistryTarget()) {
    m_canonicalPath = m_event->GetTargetPath();
  } else if (CCanonizer* canonizer = TheCanonizer(); canonizer != nullptr) {
    m_canonicalPath = canonizer->CanonicalizeForProcess(m_event->GetTargetPath(), m_event->GetUserToken(),
                                                        GetUserName(), m_event->GetProcessKey());
  }
  return m_canonicalPath;
}

// The marker is returned to callers that ask for it, but the member stays empty so a later call
// can still canonicalise.
const std::u16string& COperationInfoBase::GetCanonicalProcessPath(bool emptyAsMarker) {
  if (m_event != nullptr && m_canonicalProcessPath.empty()) {
    if (CCanonizer* canonizer = TheCanonizer(); canonizer != nullptr) {
      m_canonicalProcessPath = canonizer->CanonicalizeForProcess(m_event->GetImagePath(), m_event->GetUserToken(),
                                                                 GetUserName(), m_event->GetProcessKey());
    }
  }
  if (m_canonicalProcessPath.empty() && emptyAsMarker) return EmptyProcessPathMarker();
  return m_canonicalProcessPath;
}

// Canonicalises the second path for the target process and target user. It falls back to the
// acting user's token when the event has no target token.
const std::u16string& COperationInfoBase::GetCanonicalTargetPath() {
  if (m_event == nullptr || !m_canonicalSecondPath.empty()) return m_canonicalSecondPath;
  if (CCanonizer* canonizer = TheCanonizer(); canonizer != nullptr) {
    Os::HANDLE token = m_event->GetTargetUserToken();
    if (token == nullptr) token = m_event->GetUserToken();
    m_canonicalSecondPath =
        canonizer->CanonicalizeForProcess(m_secondPath, token, GetTargetUserName(), m_event->GetTargetProcessKey());
  }
  return m_canonicalSecondPath;
}

// Emptying the three caches makes the next getter canonicalise again, since an empty path counts
// as not yet computed.
void COperationInfoBase::ClearCanonicalPaths() {
  m_canonicalPath.clear();
  m_canonicalProcessPath.clear();
  m_canonicalSecondPath.clear();
}

uint64_t COperationInfoBase::GetPathHash() {
  // The separate computed flag lets a hash of 0 be cached. Without an event, the hash of the empty
  // event text is kept.
  if (m_pathHashComputed == 0) {
    m_pathHash = HashPathKey(m_event != nullptr ? m_event->GetTargetPath() : EmptyEventText());
    m_pathHashComputed = 1;
  }
  return m_pathHash;
}

uint64_t COperationInfoBase::GetFileSize() {
  // Same once-only pattern: a size of 0, including the no-event case, is kept and never read
  // again.
  if (m_fileSizeComputed == 0) {
    m_fileSize = m_event != nullptr ? GetFileSizeByPath(m_event->GetTargetPath(), m_event->GetUserToken()) : 0;
    m_fileSizeComputed = 1;
  }
  return m_fileSize;
}

uint64_t COperationInfoBase::GetTargetFileSize() {
  if (m_secondFileSizeComputed == 0) {
    m_secondFileSize = 0;
    if (m_event != nullptr) {
      Os::HANDLE token = m_event->GetTargetUserToken();
      if (token == nullptr) token = m_event->GetUserToken();
      // The NT prefix is stripped from the second path before the size lookup, which uses the
      // target token or else the acting token.
      m_secondFileSize = GetFileSizeByPath(StripNtPathPrefix(m_secondPath), token);
    }
    m_secondFileSizeComputed = 1;
  }
  return m_secondFileSize;
}

void COperationInfoBase::GetSessionUserText(std::u16string& text) {
  OperationServices& services = TheOperationServices();
  uint32_t remoteProcessId = 0;
  bool named = false;
  if (CConfigMgrPLG* manager = services.ConfigManager(); manager != nullptr && manager->IsReady()) {
    // Starts true, so if GetCachedBool leaves it unchanged the user is still named.
    bool namesUser = true;
    manager->GetCachedBool(kSessionUserItem, &namesUser);
    if (!namesUser) {
      text = u"DISABLED";
      named = true;
    }
  }
  if (!named) {
    if (m_event == nullptr || !m_event->GetRecordItem31() || !services.ProcessHistoryAvailable()) {
      text = GetUserName();
    } else {
      remoteProcessId = m_event->GetRecordItem30();
      std::vector<HistoryProcessItem> items;
      std::u16string user;
      if (OperationSucceeded(services.HistoryCollectLimited(remoteProcessId, m_event->GetTargetPath(), items)) &&
          !items.empty()) {
        const HistoryProcessItem& item = items.front();
        text = u"[Remote] \\";
        text += item.domain;
        text += u'\\';
        text += item.user;
        text += u'\\';
        text += WithoutEnclosingCharacters(item.thirdText);
      } else if (!OperationSucceeded(services.HistoryCollectProcessUser(remoteProcessId, user))) {
        text = u"[Remote] ";
      } else if (!user.empty()) {
        text = u"[Remote] " + user;
      } else {
        text = GetUserName();
      }
    }
  }
  // This runs after every branch, so the unknown placeholder is never reported as it stands.
  if (text == kUnknownUser) text = u"NT_AUTHORITY\\SYSTEM";
  OperationTrace().Message(kOperationTraceUsers, Os::kTraceLevelVerbose, kOperationTraceSessionUser,
                           "session user {} (remote process {})", text, remoteProcessId);
}

// True only when ntvdm.exe, canonically in the 32-bit system folder, opens IO.SYS or MSDOS.SYS at
// the system-drive root and that file has size 0. The file-name check runs first, so only ntvdm
// images reach the canonizer.
bool COperationInfoBase::IsNtvdmBootFileAccess() {
  if (m_event == nullptr || GetKind() != kOperationTypeExeOpenedSpecialProcess) return false;
  if (!EqualsNoCase(FileNameOf(m_event->GetImagePath()), u"ntvdm.exe")) return false;
  if (!EqualsNoCase(GetCanonicalProcessPath(false), u"3|SYSTEMX86|\\ntvdm.exe")) return false;
  const std::u16string& target = GetCanonicalPath();
  // This prefix test rejects other targets before the two case-insensitive comparisons.
  if (!std::u16string_view(target).starts_with(u"3|SYSTEMDRIVE|")) return false;
  if (!EqualsNoCase(target, u"3|SYSTEMDRIVE|\\IO.SYS") && !EqualsNoCase(target, u"3|SYSTEMDRIVE|\\MSDOS.SYS")) {
    return false;
  }
  if (GetFileSize() != 0) return false;
  OperationTrace().Message(kOperationTraceUsers, Os::kTraceLevelVerbose, kOperationTraceNtvdmBootFile,
                           "ntvdm boot file access: {}", target);
  return true;
}

}  // namespace Vexo::Controller
