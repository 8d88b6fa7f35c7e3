#include "controller/log/generic_line.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <string_view>
#include <vector>

#include "controller/events/agent_process_entry.h"
#include "controller/events/event_base.h"
#include "controller/events/event_services.h"
#include "controller/log/download_device_login_lines.h"
#include "controller/log/line_scratch.h"
#include "controller/log/log_accessors.h"
#include "controller/log/log_fields.h"
#include "controller/log/log_merge_maps.h"
#include "controller/log/log_line.h"
#include "controller/log/log_object.h"
#include "controller/log/log_seams.h"
#include "controller/log/log_store.h"
#include "controller/log/log_trace.h"
#include "controller/log/script_file_lines.h"
#include "controller/log/skip_filter.h"
#include "controller/operations/customer_exclusions.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/rules/deep_hardening_config.h"
#include "controller/util/paths/canonizer.h"
#include "controller/util/text/log_field.h"
#include "controller/util/text/text_compare.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/vocabulary/operation_vocabulary.h"
#include "hostapi/configuration.h"

namespace Vexo::Controller {

namespace {

constexpr uint32_t kDetectionRemoteThreadHook = 0x012A5C77;
constexpr uint64_t kSystemProcessKey = 4;
constexpr uint64_t kFlagSampleFormatMarked = 0x8000;
constexpr uint64_t kFlagSampleFormatKnown = 0x4000;
constexpr uint64_t kFlagNoLogonSession = 0x20000;
constexpr uint64_t kFlagKeyedEvent = 0x1000000;
constexpr uint64_t kFlagTrustBits = 0xC0000000ull;
constexpr uint64_t kFlagTrusted = 0x800000ull;

bool HasFileSize(uint32_t type) {
  return type == kOperationTypePeCreated || type == kOperationTypePeModified || type == kOperationTypeCompoundCreated ||
         type == kOperationTypeNoPeCreated;
}

// Whether every unit is ASCII and none is NUL: a unit is both exactly when
// unit - 1, as a unit, is below 0x7F (a NUL wraps to 0xFFFF). No branch per
// unit, so that the loop runs many units a step.
bool IsAsciiWithoutNul(std::u16string_view text) {
  bool other = false;
  for (const char16_t unit : text) other |= static_cast<char16_t>(unit - 1) >= 0x7F;
  return !other;
}

// Appends ASCII bytes as their UTF-16 units, widened into room made once.
// The record that stands for the operation's file: its file-object record
// when it acts on its file object and has that record, else the object
// record.
FileRecord* FileObjectOrObjectRecord(COperationInfoBase& operation) {
  FileRecord* own = operation.GetOwnRecord();
  return own != nullptr && operation.PrefersOwnRecord() ? own : operation.GetObjectRecord();
}

void AppendWidened(std::u16string& out, std::string_view ascii) {
  const size_t at = out.size();
  out.resize(at + ascii.size());
  std::transform(ascii.begin(), ascii.end(), out.begin() + static_cast<std::ptrdiff_t>(at),
                 [](char byte) { return static_cast<char16_t>(static_cast<unsigned char>(byte)); });
}

}  // namespace

uint64_t AdjustLineFlags(uint64_t flags, COperationInfoBase& operation) {
  const CEventBase* event = operation.GetEvent();
  const int32_t format = event != nullptr ? event->GetSampleNotificationFormat() : -1;
  if (format != -1) {
    if (format == 47 || format == 86 || format == 2007 || format == 2008 || format == 2011 || format == 2017) {
      flags = (flags & ~kFlagSampleFormatMarked) | kFlagSampleFormatKnown;
    } else if ((flags & kFlagSampleFormatKnown) == 0) {
      flags |= kFlagSampleFormatMarked;
    }
  }
  LookupLogonSession(operation);
  if (operation.GetUserLogonByte() == 0) flags |= kFlagNoLogonSession;
  if (event != nullptr && event->GetTransactionFlag() != 0) flags |= kFlagKeyedEvent;
  return flags;
}

// The most bytes the head can take: every number at its longest, every
// kept text whole and every other text escaped at three bytes a unit.
size_t GenericLineHeadBound(const GenericLineValues& v) {
  using W = LogLineWriter;
  return 16 * W::kNumberBound + 40 + 4 * W::kFieldTextBound + W::Bound(v.processPath) + W::Bound(v.targetText) +
         W::Bound(v.fileSize) + W::Bound(v.targetFirst) + W::Bound(v.commandLine) + W::Bound(v.extraCodeText) +
         W::Bound(v.pendingText) + W::Bound(v.responseCode) + W::Bound(v.versionText) + W::Bound(v.integrityLevel) +
         W::Bound(v.extraText) + W::Bound(v.user) + W::Bound(v.remoteAddress) + W::Bound(v.remoteMachine) +
         W::Bound(v.remoteUser);
}

void ComposeGenericLineHead(const GenericLineValues& v, std::string& line, LineFieldSpan* commandLineField) {
  LogLineWriter writer(line);
  char* out = writer.Reserve(GenericLineHeadBound(v));
  out = PutRaw(out, "1;");
  out = PutSigned(out, v.lineType);
  *out++ = ';';
  out = PutUnsigned(out, v.processStatus);
  *out++ = ';';
  out = PutUnsigned(out, v.objectStatus);
  *out++ = ';';
  out = PutField(out, v.logTime);
  *out++ = ';';
  out = PutField(out, v.wmiTime);
  *out++ = ';';
  out = PutField(out, v.processMd5);
  *out++ = ';';
  out = PutEscaped(out, v.processPath);
  *out++ = ';';
  out = PutUnsigned(out, v.processUid);
  *out++ = ';';
  out = PutField(out, v.objectMd5);
  *out++ = ';';
  out = PutEscaped(out, v.targetText);
  *out++ = ';';
  out = PutUnsigned(out, v.targetUid);
  *out++ = ';';
  out = PutUnsigned(out, v.item0A);
  *out++ = ';';
  out = PutUnsigned(out, v.processFlags);
  *out++ = ';';
  out = PutUnsigned(out, v.lineFlags);
  *out++ = ';';
  out = PutRaw(out, v.fileSize);
  *out++ = ';';
  out = PutEscaped(out, v.targetFirst);
  *out++ = ';';
  char* const commandLineAt = out;
  out = PutEscaped(out, v.commandLine);
  if (commandLineField != nullptr) {
    *commandLineField = {static_cast<size_t>(commandLineAt - line.data()), static_cast<size_t>(out - commandLineAt)};
  }
  *out++ = ';';
  out = PutEscaped(out, std::string_view(v.extraCodeText));
  *out++ = ';';
  out = PutText(out, v.pendingText);
  *out++ = ';';
  out = PutRaw(out, v.responseCode);
  *out++ = ';';
  out = PutUnsigned(out, v.recordState);
  *out++ = ';';
  out = PutSigned(out, v.responseReason);
  *out++ = ';';
  out = PutUnsigned(out, v.monitoringSwitch);
  *out++ = ';';
  out = PutEscaped(out, v.versionText);
  *out++ = ';';
  out = PutEscaped(out, std::string_view(v.integrityLevel));
  *out++ = ';';
  out = PutSigned(out, v.classification);
  *out++ = ';';
  out = PutUnsigned(out, v.detectionCode);
  *out++ = ';';
  out = PutText(out, v.extraText);
  *out++ = ';';
  out = PutEscaped(out, v.user);
  *out++ = ';';
  out = PutText(out, v.remoteAddress);
  *out++ = ';';
  out = PutEscaped(out, v.remoteMachine);
  *out++ = ';';
  out = PutEscaped(out, v.remoteUser);
  writer.Commit(out);
}

void AppendGenericLineTail(const GenericLineValues& v, std::string& line) {
  LogLineWriter writer(line);
  char* out =
      writer.Reserve(6 * LogLineWriter::kNumberBound + 8 + LogLineWriter::kFieldTextBound + v.lastSentText.size());
  *out++ = ';';
  out = PutSigned(out, v.filterMark);
  *out++ = ';';
  out = PutField(out, v.isoTime);
  *out++ = ';';
  out = PutUnsigned(out, v.timeSourceCode);
  // The last-sent text brings its own separators.
  out = PutRaw(out, v.lastSentText);
  *out++ = ';';
  out = PutUnsigned(out, v.sessionShortValue);
  *out++ = ';';
  out = PutUnsigned(out, v.sessionThirdValue);
  *out++ = ';';
  out = PutUnsigned(out, v.sessionFirstValue);
  *out++ = ';';
  out = PutUnsigned(out, v.pairingValue);
  writer.Commit(out);
}

int32_t GenericLineType(uint32_t type, uint32_t detectionCode, uint64_t processKey) {
  switch (type) {
    case kOperationTypeCreateKeyInAutorunKey:
    case kOperationTypeModifyValueInAutorunKey:
      return static_cast<int32_t>(kOperationTypeRegistryKeyExeModified);
    case kOperationTypeMitreExploit:
    case kOperationTypeMitreCmd:
      return static_cast<int32_t>(kOperationTypeExploitHeuristicHook);
    case kOperationTypeExploitHeuristicHook:
      return detectionCode == kDetectionRemoteThreadHook ? 17 : 43;
    case kOperationTypeAttackProduct:
      return 55;
    case kOperationTypeMitreLoadImage:
      return processKey == kSystemProcessKey ? 207 : 3;
    default:
      return static_cast<int32_t>(type);
  }
}

GenericLineValues CollectGenericLineValues(COperationInfoBase& operation, uint32_t detectionCode, uint8_t recordState,
                                           IConfigurable* configuration, GenericLineRoad road) {
  OperationServices& services = TheOperationServices();
  CEventBase& event = *operation.GetEvent();
  const uint32_t type = event.GetOperationType();
  GenericLineValues v;

  const EventDateTime times = GetEventDateTime(operation, configuration);
  v.logTime = times.logTime;
  v.isoTime = times.isoTime;
  v.timeSourceCode = times.code;

  // The operation's hash texts resolve the records and compute a missing
  // MD5 first, so they come before the records' other fields are read.
  v.processMd5 = HexFieldText(operation.GetProcessMd5Text());
  v.objectMd5 = HexFieldText(operation.GetObjectMd5Text());
  FileRecord* processRecord = operation.GetProcessRecord();
  FileRecord* objectRecord = FileObjectOrObjectRecord(operation);
  v.lineType = GenericLineType(type, detectionCode, event.GetProcessKey());
  v.processStatus = RecordStatusField(processRecord);
  v.objectStatus = RecordStatusField(objectRecord);
  v.processPath = operation.GetCanonicalProcessPath(true);
  v.processUid = ResolveLogProcessUid(event.GetProcessKey());
  v.targetText = GetOperationTargetField(operation, type);
  v.targetUid = ResolveLogProcessUid(event.GetTargetProcessKey());
  const int32_t item0A = event.GetRecordItem0A();
  v.item0A = item0A == -1 ? 0u : static_cast<uint32_t>(item0A);
  if (type == kOperationTypeWmiCreateProcess) {
    // A process that WMI created carries the event's own timestamp, whether
    // the call was local, and the namespace.
    v.wmiTime = FormatEventTimestamp(operation, configuration);
    v.item0A = event.IsWmiLocal() ? 1u : 0u;
    v.extraText = event.GetWmiNamespace();
  }

  const uint64_t processRecordFlags = processRecord != nullptr ? services.FileRecordFlags(processRecord) : 0;
  const uint32_t clockMode = ReadClockItemMode(configuration);
  v.processFlags = ApplyClockItemMode(MergeLogFlags(processRecordFlags, 0), clockMode);
  v.lineFlags = ApplyClockItemMode(MergeLogFlags(operation.GetRecordFlags(), operation.GetOperationFlags()), clockMode);
  v.lineFlags = AdjustLineFlags(v.lineFlags, operation);

  if (HasFileSize(type)) v.fileSize = std::to_string(operation.GetFileSize());
  if ((type == kOperationTypePeCreated || type == kOperationTypeCompoundCreated) && !v.targetText.empty()) {
    v.targetFirst.assign(1, v.targetText.view().front());
  }
  v.commandLine = event.GetCommandLine();
  v.extraCodeText = FormatIntField(operation.GetExtraCode(), operation.GetAnswerCode());
  v.pendingText = operation.GetPendingText();
  // The pre/post list leaves its pairing stamp in the last data-control value.
  v.pairingValue = operation.GetDataControlValue(4);
  if (operation.GetResponseCode() != -1) v.responseCode = std::to_string(operation.GetResponseCode());
  v.responseReason =
      type == kOperationTypeAttackProduct ? static_cast<int32_t>(event.GetActionCode()) : operation.GetResponseReason();
  v.recordState = recordState;
  v.monitoringSwitch = operation.GetMonitoringSwitch();
  const std::u16string version = DeepHardeningVersion();
  const std::u16string rule = DeepHardeningRuleText(detectionCode);
  v.versionText.reserve(version.size() + rule.size() + 3);
  if (operation.HasCMarker()) v.versionText.push_back(u'C');
  v.versionText.push_back(u' ');
  v.versionText.append(version);
  v.versionText.push_back(u' ');
  v.versionText.append(rule);
  if (type == kOperationTypeCreateProcess) v.integrityLevel = std::to_string(event.GetIntegrityLevel());
  // A first-time line of a technique-tagged hook (204, 211) goes on as a
  // plain heuristic hook, without its detection code; a re-logged one keeps it.
  const bool taggedHook = type == kOperationTypeMitreExploit || type == kOperationTypeMitreCmd;
  const uint32_t lineDetectionCode = taggedHook && road == GenericLineRoad::kFirstTime ? 0 : detectionCode;
  if (operation.GetClassification() == 0 && lineDetectionCode != 0) operation.ApplyRecordClassification();
  v.classification = static_cast<int32_t>(operation.GetClassification());
  v.detectionCode = lineDetectionCode;
  if (type == kOperationTypeAttackProduct) {
    const std::u16string_view target = event.GetTargetPath();
    const size_t slash = target.rfind(u'\\');
    v.extraText = slash == std::u16string_view::npos ? target : target.substr(slash + 1);
  }
  const bool userNames = LogUserNamesEnabled(configuration);
  v.user = LogUserNameView(operation.GetUserName(), userNames);
  v.remoteAddress = event.GetRemoteAddress();
  v.remoteMachine = event.GetRemoteHostName();
  v.remoteUser = LogUserNameView(event.GetRemoteUser(), userNames);
  const ProcessSessionValues session = GetProcessSessionValues(operation);
  v.sessionShortValue = session.treeId;
  v.sessionThirdValue = session.sessionShortId;
  v.sessionFirstValue = session.threadValue;
  return v;
}

void ApplyLibraryLoadResponse(COperationInfoBase& operation) {
  const CEventBase* event = operation.GetEvent();
  if (event == nullptr || event->GetOperationType() != kOperationTypeLibraryLoaded) return;
  const uint8_t state = CachedLogRecordState(operation);
  if (state != 2 && state != 6 && state != 7) return;
  if (IsRecordStateAccepted(operation, state)) return;
  operation.SetResponse(state == 2 ? 0 : state == 6 ? 3 : 8, 3, 1);
  FileRecord* record = FileObjectOrObjectRecord(operation);
  operation.SetLogState(record != nullptr ? TheOperationServices().FileRecordState(record) : 0);
}

std::string BufferCommandLineText(const CEventBase& event) {
  const uint8_t* data = event.GetBufferData();
  const uint32_t size = event.GetBufferSize();
  if (data == nullptr || size == 0) return {};
  if (!event.IsAntiExploitAmsi() && !event.IsInjectionAmsi()) return Base64Encode(data, size);
  // Wide text up to its first NUL, never past the buffer.
  std::u16string text;
  for (uint32_t at = 0; at + 1 < size; at += 2) {
    const char16_t unit = static_cast<char16_t>(data[at] | (data[at + 1] << 8));
    if (unit == 0) break;
    text.push_back(unit);
  }
  return Base64EncodeString(Utf16ToUtf8(text));
}

namespace {

// Directory and compound-file operations and attacks on the product.
bool IsMergedOperationType(uint32_t type) {
  return type == kOperationTypeDirectoryCreated || type == kOperationTypeCompoundCreated ||
         type == kOperationTypeCompoundOpened || type == kOperationTypeAttackProduct;
}

// A process start that a command rule or the script-drop rule judged by the
// script it runs: the script's own line (who wrote it) and the start's
// file-access line go first.
void WriteStartedScriptLines(COrlendaLog& log, COperationInfoBase& operation, uint32_t detectionCode) {
  if (detectionCode != kDetectionCommandRule && detectionCode != kDetectionScriptDrop) return;
  WriteFileOpenScriptLine(log, operation);
  WriteFileAccessLine(log, operation);
}

}  // namespace

const std::u16string& CanonicalRenameSourcePath(COperationInfoBase& operation, CEventBase& event) {
  if (operation.GetCanonicalRenamePath().empty() && !event.GetSecondaryPath().empty()) {
    if (CCanonizer* canonizer = TheCanonizer(); canonizer != nullptr) {
      operation.SetCanonicalRenamePath(canonizer->CanonicalizeForProcess(
          event.GetSecondaryPath(), event.GetUserToken(), operation.GetUserName(), event.GetProcessKey()));
    }
  }
  return operation.GetCanonicalRenamePath();
}

namespace {

// The browser renames a finished download from its ".part" file to the
// downloaded name: every URL the process history relates to the file's
// content gets its download line.
void WriteBrowserDownloadLines(COrlendaLog& log, COperationInfoBase& operation, CEventBase& event) {
  if (!EndsWithNoCase(operation.GetCanonicalProcessPath(false), u"firefox.exe")) return;
  if (!EndsWithNoCase(CanonicalRenameSourcePath(operation, event), u".part")) return;
  if (!TheOperationServices().ProcessHistoryAvailable()) return;
  const std::array<uint8_t, 16> md5 = OperationRecordMd5(operation);
  std::vector<AgentProcessEntry> related;
  TheEventServices().HistoryCollectRelated(md5, related);
  for (const AgentProcessEntry& entry : related) {
    if (entry.imagePath.empty()) continue;
    const std::u16string_view url = entry.imagePath;
    WriteUrlDownloadLine(log, operation, &url);
  }
}

}  // namespace

MergedOperationRecord MakeMergedOperationRecord(const GenericLineValues& v) {
  MergedOperationRecord r;
  r.typeCode = v.lineType;
  r.processStatus = v.processStatus;
  r.objectStatus = v.objectStatus;
  r.processMd5 = v.processMd5.str();
  r.processPathText = Utf16ToUtf8(EscapeLogFieldW(std::u16string(v.processPath)));
  r.processUid = v.processUid;
  r.objectMd5 = v.objectMd5.str();
  r.targetText = Utf16ToUtf8(EscapeLogFieldW(std::u16string(v.targetText.view())));
  r.targetUid = v.targetUid;
  r.item0A = v.item0A;
  r.processFlags = v.processFlags;
  r.lineFlags = v.lineFlags;
  r.fileSize = v.fileSize;
  r.extraCodeText = v.extraCodeText;
  r.recordState = v.recordState;
  r.responseReason = v.responseReason;
  r.monitoringSwitch = static_cast<uint8_t>(v.monitoringSwitch);
  r.versionText = Utf16ToUtf8(v.versionText);
  r.classification = v.classification;
  r.detectionCode = v.detectionCode;
  r.userText = Utf16ToUtf8(v.user.view());
  r.lastSentText = v.lastSentText;
  r.extraText = Utf16ToUtf8(v.extraText.view());
  r.treeId = v.sessionShortValue;
  r.sessionShortId = v.sessionThirdValue;
  r.historyValue = v.sessionFirstValue;
  return r;
}

bool WriteGenericOperationLine(COrlendaLog& log, COperationInfoBase& operation, uint32_t detectionCode,
                               uint8_t recordState) {
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return false;
  const VexoPtr<IConfigurable> configuration = LogConfigService();
  GenericLineValues values = CollectGenericLineValues(operation, detectionCode, recordState, configuration.get());
  const uint32_t operationType = event->GetOperationType();
  if (operationType == kOperationTypeCreateProcess) WriteStartedScriptLines(log, operation, detectionCode);
  // A hook or socket start-up event that carries a buffer writes it in place
  // of a command line, even when its text is empty (a remote-thread hook
  // keeps its command line).
  if ((operationType == kOperationTypeExploitWsaStartup ||
       (operationType == kOperationTypeExploitHeuristicHook && detectionCode != kDetectionRemoteThreadHook)) &&
      event->GetBufferData() != nullptr && event->GetBufferSize() != 0) {
    const std::string encoded = BufferCommandLineText(*event);
    values.commandLineText.assign(encoded.begin(), encoded.end());
    values.commandLine = values.commandLineText;
  }
  // The response code of the line is the one given before the image-load
  // response; the reason is read after it.
  ApplyLibraryLoadResponse(operation);
  if (operationType != kOperationTypeAttackProduct) values.responseReason = operation.GetResponseReason();
  // A trusted object turns the line's trust bits into the trusted mark.
  if ((values.lineFlags & kFlagTrustBits) != 0 && EvaluateObjectTrust(operation)) {
    values.lineFlags = ((values.lineFlags & 0xFFFFFFFFull) & ~(kFlagTrustBits | kFlagTrusted)) | kFlagTrusted;
    values.responseReason = 3;
  }
  if (operationType == kOperationTypePeRenamed) WriteBrowserDownloadLines(log, operation, *event);
  // The event's last-sent text goes with the first line written for it:
  // the script, file-access and download lines above take it before this
  // line does.
  values.lastSentText = log.GetLastSentText(&operation);

  // Directory and compound-file operations and attacks on the product are
  // counted by the store's operation merge map, whose flusher writes one
  // summary line per repeated key. A repeat writes nothing and is asked
  // before the drop tests, so that the store does not count lines never
  // written; the first occurrence is kept for the summary only once the
  // drop tests let its line go, so that a dropped line is not summarised.
  const auto store = log.Store();
  const bool merged = store != nullptr && IsMergedOperationType(operationType);
  const uint64_t mergeKey = merged ? OperationMergeKey(operation) : 0;
  if (merged && store->Merges().IsMergedOperationRepeat(mergeKey)) return false;

  LineScratch scratch;
  std::string& line = scratch.Line();
  LineFieldSpan commandLineField;
  ComposeGenericLineHead(values, line, &commandLineField);
  // The drop tests see the line as far as its user fields.
  int32_t verdict = kFilterAllow;
  if (log.HasEventFilter()) {
    verdict = log.MatchEventFilter(line);
    if (verdict == kFilterBan) {
      LogTrace().Message(kLogTraceLines, Os::kTraceLevelVerbose, kLogTraceLineDropped,
                         "kind-1 line of type {} ({} on {}) banned by the event filter", event->GetOperationType(),
                         values.processPath, values.targetText.view());
      return false;
    }
  }
  if (IsCustomerProcessExcluded(operation, kLineKindGeneric)) {
    LogTrace().Message(kLogTraceLines, Os::kTraceLevelVerbose, kLogTraceLineDropped,
                       "kind-1 line of type {} ({} on {}) excluded for the customer", event->GetOperationType(),
                       values.processPath, values.targetText.view());
    return false;
  }
  bool storeMarked = false;
  if (store != nullptr) {
    const uint32_t type = event->GetOperationType();
    std::u16string& keyText = scratch.Key();
    // The store counts and reports the event's own canonical paths as they
    // stand, not the acting process's rendering that the line shows; an
    // empty image path stays empty (the store counts it as its empty key).
    const std::u16string& image = event->GetCanonicalImagePath();
    std::u16string_view key = image;
    int32_t subKind = 0;
    if (type == kOperationTypeCreateProcess) {
      // image * target * escaped command line * object MD5, made in one text.
      const std::u16string& target = event->GetCanonicalTargetPath();
      const std::u16string& commandLine = event->GetCommandLine();
      const std::string_view escapedInLine(line.data() + commandLineField.offset, commandLineField.size);
      keyText.reserve(image.size() + target.size() + 3 * commandLine.size() + values.objectMd5.size() + 16);
      keyText.append(image).append(1, u'*').append(target).append(1, u'*');
      // A command line of ASCII units alone went into the line unit for unit
      // through the same escaping: its bytes there are the escaped units.
      if (IsAsciiWithoutNul(commandLine)) {
        AppendWidened(keyText, escapedInLine);
      } else {
        AppendEscapedLogFieldW(keyText, commandLine);
      }
      keyText.append(1, u'*');
      AppendWidened(keyText, values.objectMd5.view());  // ASCII digits
      key = keyText;
    } else {
      // The type as the line continues with it; 76 and 203 unchanged.
      subKind = static_cast<int32_t>(type);
      if (type == kOperationTypeCreateKeyInAutorunKey || type == kOperationTypeModifyValueInAutorunKey) subKind = 12;
      if (type == kOperationTypeExploitHeuristicHook && detectionCode == kDetectionRemoteThreadHook) subKind = 17;
      if (type == kOperationTypeMitreExploit || type == kOperationTypeMitreCmd) subKind = 43;
    }
    if (store->ShouldDropLine(key, kLineKindGeneric, subKind, &storeMarked)) {
      LogTrace().Message(kLogTraceStore, Os::kTraceLevelVerbose, kLogTraceLineDropped,
                         "kind-1 line of type {} ({} on {}) dropped by the line store", type, values.processPath,
                         values.targetText.view());
      return false;
    }
    if (merged) store->Merges().MergeOperation(mergeKey, MakeMergedOperationRecord(values));
  }
  values.filterMark = storeMarked || verdict == kFilterFilterable ? 2 : 0;
  AppendGenericLineTail(values, line);
  return log.WriteLogLine(kRecordTypeEvent, line, values.timeSourceCode == 1, verdict, event->GetEventId());
}

}  // namespace Vexo::Controller
