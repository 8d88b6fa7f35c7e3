// The data-control (confidential information) operations: operations on
// files that may hold confidential information (kinds 47 to 51), copies to
// the clipboard (kind 44), mail attachments (kind 75) and indicator-of-
// compromise matches. The file operations are the ones kept in the
// pending-operations file across a restart.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "controller/operations/operation_info.h"

namespace Vexo::Controller {

class COperationInfoDataControl : public COperationInfoBase {
 public:
  COperationInfoDataControl(uint64_t eventId, bool active, bool scopeFlag)
      : COperationInfoBase(eventId, active, scopeFlag) {}
  // An empty operation to read a kept record into.
  COperationInfoDataControl() : COperationInfoBase(0, false, true) {}
  // The operation of a file the content scan analysed: a plain event of
  // the confidential-information code with the file as its target.
  static VexoPtr<COperationInfoDataControl> ForScannedFile(std::u16string_view path);

  // Kind 48's fill, and the precondition of the other fills: the
  // data-control manager is there and discovery is on.
  uint32_t FillCloseReadAllIc() override;
  uint32_t FillCloseModifiedIc() override;
  uint32_t FillIcOpened() override;
  uint32_t FillIcDeleted() override;
  uint32_t FillIcRenamed() override;
  uint32_t ActIcOpened() override;
  uint32_t ActCloseModifiedIc() override;
  uint32_t ActIcDeleted() override;
  uint32_t ActCloseReadAllIc() override;
  // A cloud placeholder (recall on open or on data access) is excluded;
  // while the data-control worker runs, everything unless item 0x01012040
  // reads false.
  bool IsExcluded() override;
  // Kind 9's fill while marking is on: a target carrying the "KVDLPPIC"
  // mark gets mark bit 0x02000000; true when the acting image lies in a
  // folder of the deep-hardening P2 list (the process is remembered with
  // the target path).
  bool CheckFileMark() override;
  bool ShouldLogDataControl() override;
  // The kind-300 line (0 when the sink took it, else 0x80000000).
  uint32_t WriteDataControlLog() override;
  // Which data-control queue the operation goes to: true for the cached one
  // (the record holds every analysis the switches ask for).
  bool IsCachedAnalysis() override;
  // The extension of `path` in the manager's lists: items 0x01012026 or
  // 0x0101202A (host analysis), 0x01012041 (path service), 0x01012026.
  bool IsHostAnalysisExtension(std::u16string_view path) override;
  bool IsPathServiceExtension(std::u16string_view path) override;
  bool IsPrimaryExtension(std::u16string_view path) override;
  bool IsPersistable() override { return true; }
  // Makes the behaviour-monitoring event the record's event is read into,
  // then reads the record.
  uint32_t Deserialize(EventReadStream& stream) override;

  // The data-control record of `path` into the operation (made unless
  // `existingOnly`), with whether it holds confidential information (mask
  // 0x03200000 of its high flag half) and a positive second analysis
  // (0x00400000); the outs are written only when the lookup succeeds.
  uint32_t FindDataControlInfo(std::u16string_view path, bool* hasConfidential, bool* secondAnalysis,
                               uint8_t existingOnly);
  // The record of `path` analysed as far as the switches ask; answers
  // whether it holds confidential information and a positive second
  // analysis.
  uint32_t GetDataControlInfo(std::u16string_view path, bool* hasConfidential, bool* secondAnalysis);
  uint32_t AnalyzeDataControlFile(std::u16string_view path, bool* hasConfidential, bool* secondAnalysis);
  uint32_t AnalyzeDataControlBuffer(std::u16string_view path, std::span<const uint8_t> data, bool* hasConfidential,
                                    bool* secondAnalysis);
  // Folds the outcome of an analysis into the record's flag words; 1, or 0
  // when the attached block equals `previous`.
  uint8_t UpdateMarkFlags(bool apply, bool hasConfidential, bool secondAnalysis, bool analysed,
                          const std::vector<uint8_t>* previous);
  // Marks the file a process (by key) handled with "KVDLPPIC".
  void MarkProcessFile(uint64_t processKey);
  bool MarkListedFolderProcess();
  // The exclusion lists of items 0x01012031 (extensions), 0x01012030 (file
  // names) and 0x0101202F (paths).
  bool IsExcludedPath(std::u16string_view path);

 protected:
  // Releases the operation's record with `state` and forgets it.
  void DropDataControlRecord(uint32_t state);

 private:
  // Clears mask 0x04400000 of the record's high flag half (the file changed
  // and is analysed again).
  void ForgetAnalysis();
};

// Copies to the clipboard (kind 44): the copied data is analysed as a buffer
// and the outcome kept for the paste that follows.
class COperationInfoClipboard : public COperationInfoDataControl {
 public:
  using COperationInfoDataControl::COperationInfoDataControl;
  uint32_t FillClipboardCopy() override;
  uint32_t ActClipboardCopy() override { return 0; }
  bool IsPersistable() override { return false; }
};

// Mail attachments (kind 75), analysed in memory or through the agent's
// path service; logged as kind-301 lines.
class COperationInfoMAPI : public COperationInfoDataControl {
 public:
  using COperationInfoDataControl::COperationInfoDataControl;
  uint32_t Init(HostNotification* notification, uint32_t code) override;
  uint32_t FillMapiAttachment() override;
  uint32_t ActMapiAttachment() override;
  bool ShouldLogDataControl() override;
  uint32_t WriteDataControlLog() override;
  bool NeedsUncachedAnalysis() override { return m_inMemoryAttachment != 0; }
  bool IsPersistable() override { return false; }
  bool IsInMemoryAttachment() const { return m_inMemoryAttachment != 0; }

 private:
  uint8_t m_inMemoryAttachment = 0;
};

// An indicator-of-compromise match: its event is given straight from the
// notification and logged at once.
class COperationInfoIOC : public COperationInfoBase {
 public:
  using COperationInfoBase::COperationInfoBase;
  void TakeEvent(std::unique_ptr<CEventBase> event) { AdoptEvent(std::move(event)); }
};

// The last copy to the clipboard, kept for the process; each copy replaces
// it. Read and written under its own lock.
struct ClipboardState {
  std::u16string sourceImagePath;
  uint64_t sourceProcessKey = 0;
  uint64_t sourceThreadKey = 0;
  uint64_t dataSize = 0;
  uint8_t confidential = 0;
  std::u16string recordText;
  uint8_t held = 0;  // a copy was recorded
};
void StoreClipboardState(ClipboardState state);
ClipboardState ReadClipboardState();

// The fields of the confidential-information block an analysis answers.
struct ConfidentialInfoBlock {
  uint32_t version = 0;
  uint32_t matchCount = 0;
  uint8_t score = 0;
  uint8_t threshold = 0;
  uint32_t status = 0;
  std::array<uint32_t, 32> matchData{};
  uint8_t matchedFlag = 0;  // offset 2338 (version 4 on)
  uint64_t matchedId = 0;   // offset 2342 (version 4 on)
};
// False for a block too short to hold its fields (the matched identifier
// and flag are read only when the block holds them).
bool ReadConfidentialInfoBlock(std::span<const uint8_t> bytes, ConfidentialInfoBlock& block);
// Match count and score at or above the threshold.
bool BlockHasConfidentialScore(const ConfidentialInfoBlock& block);
// By score, or version 4 on with a matched identifier.
bool BlockHoldsConfidentialInfo(std::span<const uint8_t> bytes);
inline constexpr uint32_t kConfidentialBlockEngineDown = 0x80000000;
inline constexpr uint32_t kConfidentialBlockSecondAnalysis = 0x40000000;

// Folds an analysis answer into a record: attaches its block; 0x80000110
// without a record or a block, 0x8000010B when the analysis engine does not
// work (the data-control manager is told).
uint32_t ApplyDataControlAnalysis(DataControlRecord* record, const FileKnowledgeRecord& answer);

// The second flag word of a data-control record.
inline constexpr uint32_t kDataControlSecondGone = 0x00000002;
inline constexpr uint32_t kDataControlSecondListedFolder = 0x00000010;
inline constexpr uint32_t kDataControlSecondExternal = 0x08000000;

// The high half of a data-control record's flag word.
inline constexpr uint32_t kDataControlMatchedId = 0x00200000;
inline constexpr uint32_t kDataControlSecondAnalysis = 0x00400000;
inline constexpr uint32_t kDataControlConfidential = 0x01000000;
inline constexpr uint32_t kDataControlMarked = 0x02000000;
inline constexpr uint32_t kDataControlDiscoveryDone = 0x04000000;
inline constexpr uint32_t kDataControlHasConfidentialMask = 0x03200000;
inline constexpr uint32_t kDataControlAnalysisMask = 0x04400000;

}  // namespace Vexo::Controller
