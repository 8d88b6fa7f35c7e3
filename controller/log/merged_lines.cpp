// The summary lines the log store's flushes write for merged keys: the
// kind-1 line of a merged operation and the kind-99/199 line of a merged
// process record, each carrying the key's repeat count.
#include <string>

#include "controller/log/log_line.h"
#include "controller/log/log_merge_maps.h"
#include "controller/log/log_object.h"
#include "controller/log/log_seams.h"
#include "controller/util/text/text_encoding.h"
#include "controller/util/time/log_clock.h"
#include "hostapi/configuration.h"

namespace Vexo::Controller {

namespace {

// Builds a ';'-separated line. The constructor text is field 1, and each Field or Num adds a
// separator and then its text, so MergedLine("1").Num(5) gives "1;5". Empty(n) adds n separators,
// which makes n empty fields. Raw adds text with no separator, for groups that bring their own,
// such as the default last-sent text ";;;0".
class MergedLine {
 public:
  explicit MergedLine(std::string first) : m_line(std::move(first)) {}
  MergedLine& Field(std::string_view text) {
    m_line.push_back(';');
    m_line.append(text);
    return *this;
  }
  MergedLine& Empty(int count = 1) {
    m_line.append(static_cast<size_t>(count), ';');
    return *this;
  }
  template <typename Value>
  MergedLine& Num(Value value) {
    return Field(std::to_string(value));
  }
  MergedLine& Raw(std::string_view text) {
    m_line.append(text);
    return *this;
  }
  std::string& Text() { return m_line; }

 private:
  std::string m_line;
};

}  // namespace

// Writes the kind-1 summary line of a merged operation. The repeat count goes in field 25 ahead of
// the version text, so a count of 3 and version "v2" give "3 v2".
bool WriteMergedOperationLine(COrlendaLog& log, const MergedOperationRecord& r) {
  std::string logTime;
  std::string isoTime;
  const uint32_t code = GetCurrentLogTimeFields(logTime, isoTime, LogConfigService().get());
  MergedLine line("1");
  line.Num(r.typeCode).Num(r.processStatus).Num(r.objectStatus);
  line.Field(logTime).Empty();                                                // 5, 6
  line.Field(r.processMd5).Field(r.processPathText).Num(r.processUid);        // 7 to 9
  line.Field(r.objectMd5).Field(r.targetText).Num(r.targetUid);               // 10 to 12
  line.Num(r.item0A).Num(r.processFlags).Num(r.lineFlags).Field(r.fileSize);  // 13 to 16
  // Field 17 is the first unit of the target text, or empty when there is no target text.
  line.Field(r.targetText.substr(0, r.targetText.empty() ? 0 : 1)).Empty();   // 17, 18
  line.Field(r.extraCodeText).Empty(2);                                       // 19 to 21
  line.Num(r.recordState).Num(r.responseReason).Num(static_cast<uint32_t>(r.monitoringSwitch));
  line.Field(std::to_string(r.repeatCount) + " " + r.versionText).Empty();               // 25, 26
  line.Num(r.classification).Num(r.detectionCode).Field(r.extraText).Field(r.userText);  // 27 to 30
  line.Empty(3).Field("0").Field(isoTime);                                               // 31 to 35
  line.Num(code).Raw(r.lastSentText);                                                    // 36 and the last-sent group
  line.Num(r.treeId).Num(r.sessionShortId).Num(r.historyValue).Field("0");
  // Returns WriteLogLine's answer; a time-source code of 1 is passed as its flag.
  return log.WriteLogLine(kRecordTypeEvent, line.Text(), code == 1, kFilterNotAsked, 0);
}

bool WriteMergedRecordLine(COrlendaLog& log, const AppControlRecord& r) {
  // A record that the sent-record check finds not new is not written, and the call gives false.
  if (!IsNewProcessRecordLine(log, r.processUid, r.detectionCode, Utf8ToUtf16(r.processPath))) return false;
  std::string logTime;
  std::string isoTime;
  const uint32_t code = GetCurrentLogTimeFields(logTime, isoTime, LogConfigService().get());
  MergedLine line(std::to_string(r.lineKind));
  line.Field(logTime).Num(r.value3);                                                            // 2, 3
  line.Field(r.reportTag).Field(r.agentVersion).Field(r.item03078003).Field(r.productVersion);  // 4 to 7
  line.Field(r.processMd5).Field(r.processBlake2s).Field(r.processPath).Num(r.processFlags);    // 8 to 11
  line.Field(r.objectMd5).Field(r.objectBlake2s).Field(r.objectPath).Num(r.objectFlags);        // 12 to 15
  line.Field(r.objectTimeText).Field(r.commandLine);                                            // 16, 17
  line.Num(r.classification).Num(r.detectionCode).Num(r.resultCode);                            // 18 to 20
  line.Num(static_cast<uint32_t>(r.monitoringMode)).Empty(3);                                   // 21 to 24
  // The history text is Base64-encoded here, while the second history text is written as it
  // stands.
  line.Field(r.userText).Field("0").Field(Base64EncodeString(r.historyText));                   // 25 to 27
  line.Field(r.secondHistoryText).Num(r.processUid).Field(r.controllerStartText);               // 28 to 30
  line.Field(r.objectTimeText).Num(r.objectSize).Num(static_cast<uint32_t>(r.state));           // 31 to 33
  line.Field(isoTime).Num(code).Field("0").Empty(6);                                            // 34 to 42
  line.Num(r.repeatCount).Empty(2).Field(r.objectSha256).Empty().Field(r.ruleId).Empty(2);      // 43 to 50
  line.Num(r.treeId).Num(r.sessionShortId).Num(r.threadValue);                                  // 51 to 53
  line.Field(r.processSha256).Field(r.discardText);                                             // 54, 55
  // A kind-99 line is also forwarded before it is sent; a kind-199 line is only sent.
  if (r.lineKind == 99) ForwardProcessRecordLine(log, line.Text());
  return log.SendLine(kRecordTypeEvent, line.Text(), code == 1, 0);
}

}  // namespace Vexo::Controller
