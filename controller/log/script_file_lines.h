// The script-file, file-access and upload lines: kind 30 (a script or
// autorun file written or opened, with who wrote it), kind 31 (a file
// access) and kind 4 (a file the remote-file service uploaded).
//
// Kind-30 and kind-31 lines go straight to the log object's SendLine with
// record type 0x666, without the event filter or validation; the kind-4
// line goes through WriteLogLine with record type 0x667. A kind-30 line
// marks the path record of its file (bit 0x40000), so that the same file is
// not written again as an autorun or opened script.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Vexo::Controller {

class COperationInfoBase;
class COrlendaLog;

// The path-record flag bit of a file whose kind-30 line was sent.
inline constexpr uint64_t kPathFlagScriptLineLogged = 0x40000;

// The text, or only its extension (from the last '.', dot included; the
// whole text without one) unless item 0x0101201F reads 0.
std::u16string ApplyExtensionOnlySetting(std::u16string_view text);

struct ScriptFileLineValues {
  std::u16string storePath;  // the log store's filter path
  std::u16string markPath;   // the path whose record is marked afterwards
  std::u16string processPath;
  std::u16string targetPath;  // before the extension-only setting
  std::u16string processMd5;
  std::u16string objectMd5;
  uint64_t flagsA = 0;
  uint64_t flagsB = 0;
  uint64_t fileSize = 0;
  uint64_t processUid = 0;
  std::u16string user;
  uint8_t state = 0;
};

struct FileAccessLineValues {
  std::u16string processPath;
  std::u16string targetText;  // as written (the caller applies the setting)
  std::u16string processMd5;
  std::u16string objectMd5;
  uint64_t flagsA = 0;
  uint64_t flagsB = 0;
  std::u16string pathText;
  uint64_t processKey = 0;
  uint8_t state = 0;
};

// Composers: true when the sink accepted the line.
bool ComposeScriptFileLine(COrlendaLog& log, COperationInfoBase& operation, const ScriptFileLineValues& values);
bool ComposeFileAccessLine(COrlendaLog& log, COperationInfoBase& operation, const FileAccessLineValues& values);

// The acting process wrote a script file (kind 30).
bool WriteScriptFileLine(COrlendaLog& log, COperationInfoBase& operation);
// A file in an autorun path, with its writer from the process history
// (kind 30); nothing when the file's kind-30 line was already sent.
bool WriteAutorunFileLine(COrlendaLog& log, COperationInfoBase& operation);
// A script file opened by a process, with the opened file's writer from the
// process history (kind 30).
bool WriteFileOpenScriptLine(COrlendaLog& log, COperationInfoBase& operation);
// An on-access open (kind 31).
bool WriteOnAccessFileLine(COrlendaLog& log, COperationInfoBase& operation);
// The file of a process start (kind 31); nothing without a command line.
bool WriteFileAccessLine(COrlendaLog& log, COperationInfoBase& operation);
// The dispatcher's rules: an autorun-path file (types 66 and 67) and an
// on-access open (type 64: the autorun line, then the on-access line, whose
// answer counts).
bool WriteAutorunOperationLine(COrlendaLog& log, COperationInfoBase& operation);
bool WriteOnAccessOperationLines(COrlendaLog& log, COperationInfoBase& operation);
// The remote-file service's upload of a file (kind 4), through the global
// log object; false without one.
bool WriteFileUploadedLine(COperationInfoBase& operation);

}  // namespace Vexo::Controller
