// The process record line (kinds 99 and 199): one process together with one
// object it touched and the verdict on them, in one layout of 55 fields that
// the process-record, application-control and connection-process writers
// share. Kind 199 is the same line for the verdicts IsKind199Line singles
// out. Kind-99 lines also go to the host's report sink from agent version
// 03.21.00.0001 on; lines of a merged detection code go to the log store,
// which writes their repeats later as one line.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "controller/log/log_fields.h"

class IConfigurable;

namespace Vexo::Controller {

class COperationInfoBase;
class COrlendaLog;
struct AppControlRecord;
struct ProcessLogRecord;

inline constexpr int32_t kLineKindProcessRecord = 99;
inline constexpr int32_t kLineKindProcessRecordClassified = 199;
inline constexpr size_t kProcessRecordFieldCount = 55;
// Written in place of no detection when the verdict state is 3.
inline constexpr uint32_t kDetectionKnownBadState = 0x014ED91C;

// The 55 field texts of one line, in order; Compose joins them with ';'.
struct ProcessRecordFields {
  std::array<std::string, kProcessRecordFieldCount> field;
  // Fields 38 to 43 hold the network block of a line without network data
  // (0, empty, 0, 0, 1, 0 from field 38 on).
  ProcessRecordFields();
  std::string Compose() const;
};

// The four item texts of fields 3 to 6 and the monitoring mode (low byte
// of item 0x01012009, 1 when it cannot be read). An unreadable text stays
// empty.
struct ProcessRecordItems {
  std::string item01012050;
  std::string agentVersion;
  std::string item03078003;
  std::string productVersion;
  uint8_t monitoringMode = 1;
};
ProcessRecordItems ReadProcessRecordItems(IConfigurable* configuration);

// The UTF-8 of a wide text as Utf16ToUtf8 makes it, and the same escaped as
// EscapeLogField escapes it: written in place, without the converter for
// ASCII text.
std::string RecordLineText(std::u16string_view text);
std::string RecordLineEscaped(std::u16string_view text);

// The two time texts and the time-source code of a line written now, from
// one read of the log clock: what GetCurrentLogTimeFields gives, kept in
// place.
EventDateTime RecordLineDateTime(IConfigurable* configuration);

// Fields 0 to 8, the same in every 55-field line: kind, log time, 5, the four
// item texts, the process MD5 and BLAKE2s texts.
void FillProcessRecordHead(ProcessRecordFields& line, int32_t kind, const std::string& logTime,
                           const ProcessRecordItems& items, std::u16string_view processMd5,
                           std::u16string_view processBlake2s);

// The controller object's start time in seconds since 1970, set when it is
// made and cleared (0) when it goes; its log time text without fraction
// (the current time while there is no controller).
void SetControllerStartTime(int64_t seconds);
int64_t ControllerStartTime();
std::string ControllerStartTimeText(IConfigurable* configuration);

// Whether the agent version item is at least "03.21.00.0001": decided once
// per process on first use.
bool IsReportSinkAgentVersion();
void ResetReportSinkAgentVersionForTesting();

// The 29 detection codes whose kind-99/199 lines the log store merges.
bool IsMergedDetectionCode(uint32_t detectionCode);

// Whether a verdict writes kind 199 instead of 99. With an operation the
// caller passes its logged detection code, result code and classification.
bool IsKind199Line(COperationInfoBase* operation, uint32_t detectionCode, int32_t resultCode, int32_t classification);

// Fills the record's missing hash texts by hashing the object and the
// process files (with the process's user token); nothing when none of the
// six is known.
void FillHashFields(ProcessLogRecord& record);

// Hands a finished kind-99 line (without its line end) to the host's report
// sink, when the log object holds one and the agent version is at least
// 03.21.00.0001: the event id, the line, none, the value (in the slot the
// sink reads as a text, so only 0 is passed), then 0 and no evidence.
void SendLineToReportSink(COrlendaLog& log, uint64_t eventId, std::string_view line, uint32_t value);

// Hands a record to the log store's application-control merge: true when
// its line is to be written now, false for a counted repeat or a stopping
// store.
bool MergeAppControlRecordInStore(COrlendaLog& log, const AppControlRecord& record);

// Writes the line of a filled process record for the notification's event
// id (0 when none). The record is completed in place (hashes, users).
void WriteProcessRecordLine(COrlendaLog& log, ProcessLogRecord& record, uint64_t eventId);

// A hash text that is empty or all '0' digits means not known.
bool IsUnknownHashText(std::u16string_view text);

// The fixed hash texts of the detection 0x018F58B2 substitution.
inline constexpr const char16_t* kSubstitutedMd5 = u"5A1F0C3E9B7D4E2A8C6B0F1D3E5A7C9B";
inline constexpr const char16_t* kSubstitutedBlake2s =
    u"0F3C5A7E9B1D2F4A6C8E0B2D4F6A8C0E1B3D5F7A9C0E2B4D6F8A1C3E5B7D9F0A";
inline constexpr const char16_t* kSubstitutedSha256 =
    u"e3b7c1a9d5f20846b8e1c7a3d9f5024b6e8a1c3d5f7b9e0a2c4d6f8b1a3c5e7d";

}  // namespace Vexo::Controller
