// What the block-unknown and deep-hardening policies read of an analysed
// operation and ask of the controller's services. The analysis hands the
// policies an adapter of its operation record; tests hand them their own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/win_types.h"

namespace Vexo::Controller {

using PolicyMd5 = std::array<uint8_t, 16>;

// The facts of a file record that the policies read.
struct PolicyFileRecord {
  PolicyMd5 md5{};
  uint8_t state = 0;
  uint32_t status = 0;
  uint64_t flags = 0;
  uint64_t time = 0;  // file time of the record
};

// The fields of a host analysis answer that the policies read.
struct PolicyAnalysisAnswer {
  uint32_t result = 0;              // field 0
  uint32_t classificationKind = 0;  // field 5
  uint32_t classificationSub = 0;   // field 7
  uint32_t storedDetection = 0;
};

class PolicyOperation {
 public:
  virtual ~PolicyOperation() = default;

  // The event.
  virtual int32_t Kind() = 0;
  virtual std::u16string EventCanonicalImagePath() = 0;
  virtual std::u16string EventCanonicalTargetPath() = 0;
  virtual std::u16string EventTargetPath() = 0;  // as the event gives it
  virtual std::u16string EventCommandLine() = 0;
  virtual uint64_t EventProcessKey() = 0;
  virtual uint64_t EventTargetProcessKey() = 0;
  virtual Os::HANDLE EventUserToken() = 0;
  virtual Os::HANDLE EventTargetUserToken() = 0;  // null when none

  // The operation.
  virtual std::u16string UserName() = 0;
  virtual std::u16string TargetUserName() = 0;
  virtual std::u16string CanonicalPath() = 0;
  virtual std::u16string CanonicalProcessPath() = 0;
  virtual std::u16string CanonicalTargetPath() = 0;
  virtual std::u16string SecondPath() = 0;
  virtual std::u16string CanonicalSecondPath() = 0;
  virtual uint64_t RecordFlags() = 0;
  virtual std::optional<PolicyFileRecord> ObjectRecord() = 0;
  // The file-kind record, when the operation is on a file object and has
  // one; `scriptHostCase` also takes it for a file-object kind.
  virtual std::optional<PolicyFileRecord> FileKindRecord(bool scriptHostCase) = 0;
  virtual std::optional<PolicyFileRecord> ProcessImageRecord() = 0;
  virtual bool IsNtvdmBootFileAccess() = 0;
  virtual void StoreClassification(uint8_t classification) = 0;
  virtual void SetKnownByHash() = 0;
  virtual void SetClassificationCode(uint32_t code) = 0;
  virtual void SetReasonCode(uint32_t code) = 0;
  virtual void SetDetectionCode(uint32_t code) = 0;
  // The flag word of the path record (the object's for kind 64, else the
  // target's); 0 without one. The setter ORs into it.
  virtual uint32_t PathRecordFlags() = 0;
  virtual void SetPathRecordFlags(uint32_t flags) = 0;

  // The behaviour object; all off without one.
  virtual bool GlobalSwitch() = 0;
  virtual bool RuleFourSwitch() = 0;
  virtual uint8_t DetectionAction(uint32_t detectionId) = 0;  // 255 unknown

  // Services.
  virtual std::u16string LookupAnalysisResultText(const PolicyMd5& md5) = 0;
  virtual std::u16string CanonizeForProcess(const std::u16string& path, Os::HANDLE token, const std::u16string& user,
                                            uint64_t processKey) = 0;
  virtual std::u16string Canonize(const std::u16string& path, Os::HANDLE token) = 0;
  virtual std::u16string ArgumentAfterSwitch(const std::u16string& host, const std::u16string& target) = 0;
  virtual std::vector<std::u16string> InterpreterArguments(const std::u16string& hostName,
                                                           const std::u16string& command, Os::HANDLE token,
                                                           uint64_t processKey) = 0;
  virtual std::vector<std::u16string> SplitCommandLine(const std::u16string& command) = 0;
  // 0 when the size cannot be read.
  virtual uint64_t FileSizeByPath(const std::u16string& path, Os::HANDLE token) = 0;
  // The size from the directory entry; none when it cannot be read.
  virtual std::optional<uint64_t> DirectoryFileSize(const std::u16string& path, Os::HANDLE token) = 0;
  // Whether the hash knowledge cache knows the file; false without a cache.
  virtual bool IsHashKnown(const std::u16string& path, Os::HANDLE token) = 0;
  virtual PolicyAnalysisAnswer RequestHostAnalysis(const std::u16string& path, uint32_t requestKind, uint32_t option,
                                                   Os::HANDLE token) = 0;
  // The file record of a library path (found or made); none on failure.
  virtual std::optional<PolicyFileRecord> ResolveLibraryRecord(const std::u16string& path) = 0;

  // The process history: images of the target process, its parent, the
  // parent's parent and so on; empty without the service or an entry.
  virtual bool HasProcessHistory() = 0;
  virtual std::vector<std::u16string> TargetProcessLineage() = 0;
  // The image of the process the history names for a path; empty for none.
  virtual std::u16string HistoryObjectImage(const std::u16string& path) = 0;
  // The MD5 of the file, with the other hashes stored as the script-origin
  // check does; none when it cannot be computed.
  virtual std::optional<PolicyMd5> ComputeScriptHashes(const std::u16string& path, Os::HANDLE token,
                                                       bool storeOnOperation) = 0;
  // The source texts of the history records related to the MD5, in order;
  // the result code is then taken from the record at `index`.
  virtual std::vector<std::u16string> RelatedSourceTexts(const PolicyMd5& md5) = 0;
  virtual void TakeResultFromRelated(size_t index) = 0;
};

}  // namespace Vexo::Controller
