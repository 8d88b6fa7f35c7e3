/*
 * Builds and sends kind-30, kind-31 and kind-4 log lines. The Write* functions gather field values
 * from an operation and its event into ScriptFileLineValues or FileAccessLineValues. Those values
 * describe either the acting process or, through FindScriptFileWriter, the file's writer as the
 * process history names it. ComposeScriptFileLine and ComposeFileAccessLine then join the fields
 * with ScriptFileLineText and send the text through SendLine. The path record's logged mark is
 * shared state: ComposeScriptFileLine sets it after each kind-30 send, and WriteAutorunFileLine
 * and WriteFileOpenScriptLine check it first and skip a file already marked.
 * WriteAutorunOperationLine and WriteOnAccessOperationLines choose which writers run for an
 * operation.
 */
#include "controller/log/script_file_lines.h"

#include <array>
#include <memory>

#include "controller/events/event_base.h"
#include "controller/events/event_services.h"
#include "controller/log/log_fields.h"
#include "controller/log/log_line.h"
#include "controller/log/log_object.h"
#include "controller/log/log_seams.h"
#include "controller/log/log_store.h"
#include "controller/log/log_trace.h"
#include "controller/log/app_control_line.h"
#include "controller/log/skip_filter.h"
#include "controller/operations/customer_exclusions.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/rules/deep_hardening_config.h"
#include "controller/util/files/account_names.h"
#include "controller/util/paths/canonizer.h"
#include "controller/util/text/log_field.h"
#include "controller/util/text/name_list_match.h"
#include "controller/util/text/text_compare.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/time/log_clock.h"
#include "managers/config_access.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/configuration.h"
#include "platform/os/handles.h"

namespace Vexo::Controller {

namespace {

// The configuration item read by ApplyExtensionOnlySetting; the default used when it cannot be
// read is 1.
constexpr uint32_t kItemExtensionOnly = 0x0101201F;
constexpr int32_t kScriptFileKind = 30;
constexpr int32_t kFileAccessKind = 31;
constexpr int32_t kFileUploadedKind = 4;
// OR-ed into flagsA of every kind-30 and kind-31 line. ComposeScriptFileLine and
// ComposeFileAccessLine also clear it from flagsB.
constexpr uint64_t kScriptFlagsABit = 0x4000;
// Set in flagsB of every kind-30 and kind-31 line, after kScriptFlagsABit has been cleared there.
constexpr uint64_t kScriptFlagsBBit = 0x8000;
// The release code passed to ReleasePathRecord only when ScriptFileMarkLogged has just changed the
// record's flags.
constexpr uint32_t kScriptPathRecordChanged = 1;
// An event whose sample notification format equals this value gets no line from
// WriteAutorunOperationLine.
constexpr int32_t kScriptFileFormatExcluded = 47;
// When WriteOnAccessOperationLines finds this operation record bit set, an open qualifies even if
// its extension and image name match neither list.
constexpr uint64_t kScriptFileRecordFlagOnAccess = 1ull << 34;
// The interception sub-code of a file's creation (pre-create).

const char16_t* const kOnAccessScriptExtensions[] = {u"au3", u"bat", u"class", u"jar", u"cmd", u"com", u"js", u"jse",
                                                     u"ps1", u"py",  u"rb",    u"reg", u"vbe", u"vbs", u"war"};
// Matched against the target's extension, together with kOnAccessDocumentHosts, in
// WriteOnAccessOperationLines.
const char16_t* const kOnAccessDocumentExtensions[] = {
    u"doc",  u"docx", u"docm", u"dot", u"hta", u"pot",  u"potm", u"potx", u"pps",  u"ppt",  u"ppsx", u"pptx",
    u"ppsm", u"pptm", u"rtf",  u"slk", u"xls", u"xlam", u"xlsb", u"xlt",  u"xlsx", u"xltx", u"xlsm", u"xltm"};
// Image file names compared without case against the acting image's name. A document open only
// qualifies through this list when its extension is also in kOnAccessDocumentExtensions.
const char16_t* const kOnAccessDocumentHosts[] = {u"iexplore.exe", u"word.exe",    u"wordviewer.exe", u"Wordconv.exe",
                                                  u"winword.exe",  u"OUTLOOK.EXE", u"excel.exe",      u"POWERPNT.EXE",
                                                  u"soffice.exe",  u"soffice.bin", u"lync.exe"};

// Lets the list helpers take an element count that always matches the array, because the size
// comes from the array type itself.
template <size_t kCount>
int32_t ScriptFileCount(const char16_t* const (&)[kCount]) {
  return static_cast<int32_t>(kCount);
}

// The text after the last backslash, or the whole path when it has none. For example,
// u"C:\\a\\b.exe" gives u"b.exe".
std::u16string ScriptFileNameOf(std::u16string_view path) {
  const size_t slash = path.rfind(u'\\');
  return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

// Whether a file name is one of the controller's script hosts (its
// configured ones and the built-in ones), ignoring case; nothing is one
// while there is no controller.
bool IsControllerScriptHostName(std::u16string_view name) {
  // The configured script hosts come from the deep-hardening configuration; without one, every
  // name is rejected.
  const DeepHardeningConfig* config = TheDeepHardeningConfig();
  if (config == nullptr) return false;
  for (const std::u16string& host : config->scriptHosts) {
    if (EqualsNoCaseW(name, host)) return true;
  }
  return false;
}

// A ';'-separated line built field by field.
class ScriptFileLineText {
 public:
  // The kind text starts the line, and each later field is preceded by ';'. So
  // ScriptFileLineText("4").Num(7) gives "4;7".
  explicit ScriptFileLineText(std::string_view kind) : m_text(kind) {}
  ScriptFileLineText& Field(std::string_view text) {
    m_text.push_back(';');
    m_text.append(text);
    return *this;
  }
  ScriptFileLineText& Wide(std::u16string_view text) { return Field(Utf16ToUtf8(text)); }
  // UTF-8 conversion comes before escaping, so EscapeLogField sees the final bytes of the field.
  ScriptFileLineText& Escaped(std::u16string_view text) { return Field(EscapeLogField(Utf16ToUtf8(text))); }
  template <typename Number>
  ScriptFileLineText& Num(Number value) {
    return Field(std::to_string(value));
  }
  // Appends without a separator, for text such as the last-sent group that already carries its own
  // ';' characters.
  ScriptFileLineText& Raw(std::string_view text) {
    m_text.append(text);
    return *this;
  }
  std::string& Text() { return m_text; }

 private:
  std::string m_text;
};

// The MD5 of a file as 32 lower-case digits, asked under `token`; zeros for
// no path or a file that cannot be hashed.
std::u16string ScriptFileMd5Hex(std::u16string_view path, Os::HANDLE token) {
  std::array<uint8_t, 16> md5{};
  // ComputeFileHashes is only asked for the MD5, under the given token. Any nonzero result from it
  // is treated as failure, and the digest is zeroed.
  if (path.empty() || TheOperationServices().ComputeFileHashes(path, md5.data(), nullptr, nullptr, token, false)) {
    md5.fill(0);
  }
  return Md5ToHexW(md5);
}

// Removes trailing spaces only; leading spaces and other whitespace are kept.
std::u16string ScriptFileTrimmed(std::u16string text) {
  while (!text.empty() && text.back() == u' ') text.pop_back();
  return text;
}

// The process image record's flag word; 0 without one.
uint64_t ScriptFileProcessFlags(COperationInfoBase& operation) {
  FileRecord* image = operation.GetProcessRecord();
  return image != nullptr ? TheOperationServices().FileRecordFlags(image) : 0;
}

// Whether the path record of `path` exists and carries the logged mark.
bool ScriptFileAlreadyLogged(std::u16string_view path) {
  if (path.empty()) return false;
  OperationServices& services = TheOperationServices();
  PathRecord* record = nullptr;
  // Only an existing record is looked up, so a path with no record counts as not logged. Each
  // found record is released before return.
  if (services.FindExistingPathRecord(HashPathKey(path), &record) < 0 || record == nullptr) return false;
  const bool logged = (services.PathRecordFlags(record) & kPathFlagScriptLineLogged) != 0;
  // The record is only read here, so it is released as unchanged.
  services.ReleasePathRecord(record, kRecordUnchanged);
  return logged;
}

// Sets the logged mark on the path record of `path` when it exists.
void ScriptFileMarkLogged(std::u16string_view path) {
  if (path.empty()) return;
  OperationServices& services = TheOperationServices();
  PathRecord* record = nullptr;
  // With no record nothing is created, so the mark is only set on paths the record store already
  // holds.
  if (services.FindExistingPathRecord(HashPathKey(path), &record) < 0 || record == nullptr) return;
  const uint64_t flags = services.PathRecordFlags(record);
  // Writing the flags and reporting a change happen only when the bit was clear. A record already
  // marked is released as unchanged.
  if ((flags & kPathFlagScriptLineLogged) == 0) {
    services.AssignPathRecordFlags(record, flags | kPathFlagScriptLineLogged);
    services.ReleasePathRecord(record, kScriptPathRecordChanged);
  } else {
    services.ReleasePathRecord(record, kRecordUnchanged);
  }
}

// The writer of a file as the process history names it, with its user,
// canonical image path and image MD5 under the writer's token (or the
// fallback tokens given).
struct ScriptFileWriter {
  std::u16string image;
  uint64_t key = 0;
  std::u16string user;
  std::u16string canonicalImage;
  std::u16string imageMd5;
};

// Fails without a path, without a history entry for it, or when the history gives an empty image
// or a zero key. On success, writer holds every field.
bool FindScriptFileWriter(COperationInfoBase& operation, std::u16string_view path,
                          std::initializer_list<Os::HANDLE> fallbackTokens, ScriptFileWriter& writer) {
  if (path.empty() || !TheOperationServices().PathHistoryWriterProcess(path, writer.image, writer.key)) return false;
  if (writer.image.empty() || writer.key == 0) return false;
  // Only this handle is opened here, so it is the only one closed at the end; the fallback tokens
  // are used but never closed.
  Os::HANDLE opened = OpenProcessImpersonationToken(writer.key);
  Os::HANDLE token = opened;
  // Picks the first non-null token in order: the writer's own, then each fallback. For example,
  // opened == nullptr with fallbacks {A, B} picks A, and B only if A is null.
  for (const Os::HANDLE fallback : fallbackTokens) {
    if (token == nullptr) token = fallback;
  }
  if (token == nullptr) {
    // With no token at all, the user falls back to the operation's user rather than the writer's.
    writer.user = operation.GetUserName();
  } else {
    writer.user = GetProcessUserName(token, TheEventServices().HostServiceProvider(), writer.key);
  }
  CCanonizer* canonizer = TheCanonizer();
  // Without a canonizer the raw image path is logged unchanged.
  writer.canonicalImage = canonizer != nullptr
                              ? canonizer->CanonicalizeForProcess(writer.image, token, writer.user, writer.key)
                              : writer.image;
  // The image MD5 is computed under the same token, so a null token reaches the hash call when
  // every candidate was null.
  writer.imageMd5 = ScriptFileMd5Hex(writer.image, token);
  if (opened != nullptr) Os::CloseHandle(opened);
  return true;
}

// The common tail of kind-30 and kind-31 lines: user, date, code, the
// last-sent group and the session fields.
void ScriptFileTail(COrlendaLog& log, COperationInfoBase& operation, ScriptFileLineText& line, std::u16string_view user,
                    std::string_view isoTime, uint32_t code, uint32_t treeId, const ProcessSessionValues& session,
                    IConfigurable* configuration) {
  // Field order after the caller's fields: the log's user name, the ISO time, the time code, the
  // last-sent group as raw text, then tree id, session short id and thread value.
  line.Escaped(GetLogUserName(user, configuration)).Field(isoTime).Num(code);
  line.Raw(log.GetLastSentText(&operation));
  line.Num(treeId).Num(session.sessionShortId).Num(session.threadValue);
}

}  // namespace

// Returns the whole text only when the configuration exists, the read succeeds and the value is 0.
// Otherwise it returns the tail from the last dot, so u"a\\b.tar.gz" gives u".gz". The dot is
// searched in the whole text, so a dot in a directory name with none in the file name yields that
// directory tail.
std::u16string ApplyExtensionOnlySetting(std::u16string_view text) {
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  uint32_t extensionOnly = 1;
  if (configuration != nullptr &&
      static_cast<int32_t>(GetConfigUInt(configuration.get(), 0, kItemExtensionOnly, &extensionOnly)) >= 0 &&
      extensionOnly == 0) {
    return std::u16string(text);
  }
  const size_t dot = text.rfind(u'.');
  return std::u16string(dot == std::u16string_view::npos ? text : text.substr(dot));
}

bool ComposeScriptFileLine(COrlendaLog& log, COperationInfoBase& operation, const ScriptFileLineValues& values) {
  // The store may drop the line before any field is built. A dropped line leaves the path record
  // unmarked and returns false.
  if (const auto store = log.Store();
      store != nullptr && store->ShouldDropLine(values.storePath, kScriptFileKind, 0, nullptr)) {
    return false;
  }
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  std::string logTime;
  std::string isoTime;
  // The returned code goes into the line and also decides the SendLine flag: that flag is true
  // only when the code is 1.
  const uint32_t code = GetCurrentLogTimeFields(logTime, isoTime, configuration.get());
  const ProcessSessionValues session = GetProcessSessionValues(operation);
  ScriptFileLineText line("30");
  line.Field(logTime).Wide(values.processMd5).Escaped(values.processPath).Num(values.processUid);
  line.Escaped(ApplyExtensionOnlySetting(values.targetPath)).Wide(values.objectMd5);
  // flagsA always gains 0x4000. flagsB loses 0x4000 and gains 0x8000, so flagsB = 0x4001 is
  // written as 0x8001.
  line.Num(values.flagsA | kScriptFlagsABit).Num((values.flagsB & ~kScriptFlagsABit) | kScriptFlagsBBit);
  line.Num(values.fileSize).Num(values.state).Num(operation.GetMonitoringSwitch());
  // The session's tree id is used as it is; unlike kind 31, a zero is not looked up again in the
  // process tree.
  ScriptFileTail(log, operation, line, values.user, isoTime, code, session.treeId, session, configuration.get());
  CEventBase* event = operation.GetEvent();
  // Goes straight to SendLine with the event record type, passing the event id or 0 without an
  // event.
  const bool sent = log.SendLine(kRecordTypeEvent, line.Text(), code == 1, event != nullptr ? event->GetEventId() : 0);
  // The mark goes on whatever the sink answered.
  ScriptFileMarkLogged(values.markPath);
  return sent;
}

// Builds the kind-31 line with the operation's own event times, user and session. There is no
// store check here; callers make it.
bool ComposeFileAccessLine(COrlendaLog& log, COperationInfoBase& operation, const FileAccessLineValues& values) {
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  const EventDateTime times = GetEventDateTime(operation, configuration.get());
  const ProcessSessionValues session = GetProcessSessionValues(operation);
  uint32_t treeId = session.treeId;
  ProcessSessionSources& sources = TheProcessSessionSources();
  // A zero tree id is replaced by the process tree's value, but only when there is a process key
  // and both history and process tree are available.
  if (treeId == 0 && values.processKey != 0 && sources.HasHistory() && sources.HasProcessTree()) {
    if (std::unique_ptr<SessionProcess> process = sources.ProcessByUid(values.processKey)) treeId = process->TreeId();
  }
  ScriptFileLineText line("31");
  line.Field(times.logTime.view()).Wide(values.processMd5).Escaped(values.processPath).Num(values.processKey);
  line.Escaped(values.targetText).Wide(values.objectMd5);
  line.Num(values.flagsA | kScriptFlagsABit).Num((values.flagsB & ~kScriptFlagsABit) | kScriptFlagsBBit);
  // pathText goes where the kind-30 line has the file size, so the two kinds differ at that field.
  line.Escaped(values.pathText).Num(values.state).Num(operation.GetMonitoringSwitch());
  ScriptFileTail(log, operation, line, operation.GetUserName(), times.isoTime.view(), times.code, treeId, session,
                 configuration.get());
  CEventBase* event = operation.GetEvent();
  return log.SendLine(kRecordTypeEvent, line.Text(), times.code == 1, event != nullptr ? event->GetEventId() : 0);
}

// Describes the acting process as the writer: the store filter uses the event's image path, and
// the mark goes on the event's target path.
bool WriteScriptFileLine(COrlendaLog& log, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  // A process the customer excluded for kind 30 gets no line.
  if (event == nullptr || IsCustomerProcessExcluded(operation, kScriptFileKind)) return false;
  ScriptFileLineValues values;
  values.storePath = event->GetImagePath();
  values.markPath = event->GetTargetPath();
  values.processMd5 = operation.GetProcessMd5Text();
  values.processPath = operation.GetCanonicalProcessPath(false);
  values.processUid = ResolveLogProcessUid(event->GetProcessKey());
  values.targetPath = operation.GetCanonicalPath();
  values.objectMd5 = operation.GetObjectMd5Text();
  // flagsA comes from the process image record; the record and operation flags are merged into
  // flagsB.
  values.flagsA = MergeLogFlags(ScriptFileProcessFlags(operation), 0);
  values.flagsB = MergeLogFlags(operation.GetRecordFlags(), operation.GetOperationFlags());
  values.fileSize = operation.GetFileSize();
  values.state = CachedLogRecordState(operation);
  values.user = operation.GetUserName();
  return ComposeScriptFileLine(log, operation, values);
}

// The writer is the process the history names for the target path, not the acting process.
bool WriteAutorunFileLine(COrlendaLog& log, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const std::u16string target = event->GetTargetPath();
  // Checking the mark first means a file already logged by any kind-30 writer is skipped before
  // the history is searched.
  if (ScriptFileAlreadyLogged(target)) return false;
  ScriptFileWriter writer;
  // Only the event's user token is a fallback, used when the writer's own token cannot be opened.
  if (!FindScriptFileWriter(operation, target, {event->GetUserToken()}, writer)) return false;
  ScriptFileLineValues values;
  values.storePath = writer.image;
  values.markPath = target;
  values.processMd5 = writer.imageMd5;
  values.processPath = writer.canonicalImage;
  values.processUid = ResolveLogProcessUid(writer.key);
  values.targetPath = operation.GetCanonicalPath();
  values.objectMd5 = operation.GetObjectMd5Text();
  // No process image flags are available for a writer found in history, so flagsA stays 0 and the
  // line carries only 0x4000 there.
  values.flagsA = 0;
  values.flagsB = MergeLogFlags(operation.GetRecordFlags(), operation.GetOperationFlags());
  values.fileSize = operation.GetFileSize();
  values.state = CachedLogRecordState(operation);
  values.user = writer.user;
  return ComposeScriptFileLine(log, operation, values);
}

// Logs the opened file, the operation's second path, along with whoever wrote it according to the
// history.
bool WriteFileOpenScriptLine(COrlendaLog& log, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  // Without process history no writer can be found, so the line is skipped early.
  if (event == nullptr || !TheOperationServices().ProcessHistoryAvailable()) return false;
  const std::u16string target = operation.GetSecondPath();
  if (ScriptFileAlreadyLogged(target)) return false;
  ScriptFileWriter writer;
  // The fallback order prefers the target process's user token over the acting process's.
  if (!FindScriptFileWriter(operation, target, {event->GetTargetUserToken(), event->GetUserToken()}, writer)) {
    return false;
  }
  // The same preference, used again to hash the opened file itself.
  Os::HANDLE targetToken = event->GetTargetUserToken();
  if (targetToken == nullptr) targetToken = event->GetUserToken();
  ScriptFileLineValues values;
  values.storePath = writer.image;
  values.markPath = target;
  values.processMd5 = writer.imageMd5;
  values.processPath = writer.canonicalImage;
  values.processUid = ResolveLogProcessUid(writer.key);
  values.targetPath = operation.GetCanonicalTargetPath();
  values.objectMd5 = ScriptFileMd5Hex(target, targetToken);
  values.flagsA = 0;
  // Both flag words are 0, so the line carries 0x4000 and 0x8000.
  values.flagsB = 0;
  values.fileSize = operation.GetTargetFileSize();
  values.state = operation.GetStateOverride();
  values.user = writer.user;
  return ComposeScriptFileLine(log, operation, values);
}

// The process key starts as the event id. Only when that id is 0 do the history's uid and then
// ResolveLogProcessUid fill it.
bool WriteOnAccessFileLine(COrlendaLog& log, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  FileAccessLineValues values;
  values.processKey = event->GetEventId();
  values.pathText = event->GetTargetPath();
  ProcessSessionSources& sources = TheProcessSessionSources();
  // When history knows the process, its trimmed command line replaces the target path as pathText.
  if (sources.HasHistory()) {
    if (std::unique_ptr<SessionProcess> process = sources.ProcessById(static_cast<uint32_t>(event->GetProcessKey()))) {
      values.pathText = ScriptFileTrimmed(process->CommandLine());
      if (values.processKey == 0) values.processKey = process->Uid();
    }
  }
  if (values.processKey == 0) values.processKey = ResolveLogProcessUid(event->GetProcessKey());
  // The store check uses the event's image path. It runs after the history lookup, so a dropped
  // line still has paid for that lookup.
  if (const auto store = log.Store();
      store != nullptr && store->ShouldDropLine(event->GetImagePath(), kFileAccessKind, 0, nullptr)) {
    return false;
  }
  values.processMd5 = operation.GetProcessMd5Text();
  values.processPath = operation.GetCanonicalProcessPath(false);
  // The caller applies the extension-only setting here, since ComposeFileAccessLine writes
  // targetText as given.
  values.targetText = ApplyExtensionOnlySetting(operation.GetCanonicalPath());
  values.objectMd5 = operation.GetObjectMd5Text();
  values.flagsA = MergeLogFlags(ScriptFileProcessFlags(operation), 0);
  values.flagsB = MergeLogFlags(operation.GetRecordFlags(), operation.GetOperationFlags());
  values.state = CachedLogRecordState(operation);
  return ComposeFileAccessLine(log, operation, values);
}

// The started file takes the process fields (its object MD5 and canonical path), and the second
// path is the target. Returns false when the event has no command line.
bool WriteFileAccessLine(COrlendaLog& log, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr || event->GetCommandLine().empty()) return false;
  // Unlike the on-access line, the store filters on the event's target path.
  if (const auto store = log.Store();
      store != nullptr && store->ShouldDropLine(event->GetTargetPath(), kFileAccessKind, 0, nullptr)) {
    return false;
  }
  OperationServices& services = TheOperationServices();
  const std::u16string target = operation.GetSecondPath();
  Os::HANDLE token = event->GetTargetUserToken();
  if (token == nullptr) token = event->GetUserToken();
  FileAccessLineValues values;
  values.objectMd5 = ScriptFileMd5Hex(target, token);
  ProcessSessionSources& sources = TheProcessSessionSources();
  // The target process key is tried in history first, then resolved directly when history gives no
  // uid.
  if (sources.HasHistory()) {
    if (std::unique_ptr<SessionProcess> process =
            sources.ProcessById(static_cast<uint32_t>(event->GetTargetProcessKey()))) {
      values.processKey = process->Uid();
    }
  }
  if (values.processKey == 0) values.processKey = ResolveLogProcessUid(event->GetTargetProcessKey());
  values.processMd5 = operation.GetObjectMd5Text();
  values.processPath = operation.GetCanonicalPath();
  values.targetText = ApplyExtensionOnlySetting(operation.GetCanonicalTargetPath());
  values.flagsA = MergeLogFlags(operation.GetRecordFlags(), 0);
  uint64_t targetFlags = 0;
  PathRecord* record = nullptr;
  // flagsB comes from the target's existing path record. It stays 0 when the target is empty or
  // has no record, and the record is released as unchanged.
  if (!target.empty() && services.FindExistingPathRecord(HashPathKey(target), &record) >= 0 && record != nullptr) {
    targetFlags = services.PathRecordFlags(record);
    services.ReleasePathRecord(record, kRecordUnchanged);
  }
  values.flagsB = MergeLogFlags(targetFlags, 0);
  values.pathText = event->GetCommandLine();
  values.state = operation.GetStateOverride();
  return ComposeFileAccessLine(log, operation, values);
}

// Uses the global log object rather than a passed one. It returns false when that object or the
// event is missing.
bool WriteFileUploadedLine(COperationInfoBase& operation) {
  COrlendaLog* log = TheLogObject();
  CEventBase* event = operation.GetEvent();
  if (log == nullptr || event == nullptr) return false;
  // The store is asked with the fixed key u"FILEUPLOADED" instead of a path, so its filtering
  // applies to all kind-4 lines alike.
  if (const auto store = log->Store();
      store != nullptr && store->ShouldDropLine(u"FILEUPLOADED", kFileUploadedKind, 0, nullptr)) {
    return false;
  }
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  std::string logTime;
  std::string isoTime;
  const uint32_t code = GetCurrentLogTimeFields(logTime, isoTime, configuration.get());
  ScriptFileLineText line("4");
  line.Field(logTime).Num(event->GetSrfOrigin()).Wide(event->GetSrfInnerMd5()).Wide(event->GetSrfPacketMd5());
  line.Num(event->GetSrfResult()).Field(isoTime).Num(code);
  // Written through WriteLogLine with the inventory record type, with no event id.
  return log->WriteLogLine(kRecordTypeInventory, line.Text(), code == 1, kFilterNotAsked, 0);
}

bool WriteAutorunOperationLine(COrlendaLog& log, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  // Proceeds when zero trust allows the operation or the global switch is on; only both failing
  // stops it.
  if (!IsAllowedByZeroTrust(operation) && !TheOperationServices().IsGlobalSwitchOn()) return false;
  if (event->GetSampleNotificationFormat() == kScriptFileFormatExcluded) return false;
  // A file the interception saw being created (sub-code 10003) was written
  // by the acting process itself; otherwise its writer is looked up in the
  // history.
  if (event->GetOperationId() == kOperationIdFilePreCreate) return WriteScriptFileLine(log, operation);
  return WriteAutorunFileLine(log, operation);
}

// Qualification follows an order. Zero-trust approval is enough by itself. Otherwise, when the
// global switch is on, an open qualifies by a script extension opened by a controller script host,
// a document extension opened by a listed document host, or the operation record bit. Then the
// customer exclusion for kind 31 is applied.
bool WriteOnAccessOperationLines(COrlendaLog& log, COperationInfoBase& operation) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  bool qualifies = IsAllowedByZeroTrust(operation);
  if (!qualifies && TheOperationServices().IsGlobalSwitchOn()) {
    // The canonical target and image paths the event made when it was
    // filled (not the operation's forms for the acting process).
    const std::u16string& target = event->GetCanonicalTargetPath();
    // Only the image's file name is compared, so a listed host qualifies from any directory.
    const std::u16string imageName = ScriptFileNameOf(event->GetCanonicalImagePath());
    if (HasExtensionInList(target.c_str(), kOnAccessScriptExtensions, ScriptFileCount(kOnAccessScriptExtensions)) &&
        IsControllerScriptHostName(imageName)) {
      qualifies = true;
    } else if (HasExtensionInList(target.c_str(), kOnAccessDocumentExtensions,
                                  ScriptFileCount(kOnAccessDocumentExtensions)) &&
               EqualsAnyNoCase(imageName.c_str(), kOnAccessDocumentHosts, ScriptFileCount(kOnAccessDocumentHosts))) {
      qualifies = true;
    } else if ((operation.GetRecordFlags() & kScriptFileRecordFlagOnAccess) != 0) {
      qualifies = true;
    }
  }
  if (!qualifies || IsCustomerProcessExcluded(operation, kFileAccessKind)) return false;
  // The autorun line's result is ignored; it may also mark the path. The return value is only the
  // on-access line's answer.
  WriteAutorunFileLine(log, operation);
  return WriteOnAccessFileLine(log, operation);
}

}  // namespace Vexo::Controller
