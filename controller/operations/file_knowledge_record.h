// What the agent's analysis knows about one file, read field by field from a
// host analysis result: detection and malware ids, classification values,
// PE facts, hashes, publisher and path texts, cloud result values and a
// confidential-data block, plus two flag words derived from what was read.
// The operations merge it into a file record (host_analysis_requests.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "controller/events/analysis_requests.h"

class HostNotification;

namespace Vexo::Controller {

struct FileKnowledgeRecord {
  uint32_t detectionId = 0;               // result field 0 (the answer's first word)
  uint32_t malwareId = 0;                 // 1
  uint32_t peSubsystem = 0;               // 2
  uint32_t peIsResourcesDll = 0;          // 3
  uint8_t peIsNetNative = 0;              // 4
  uint8_t isSerializer = 0;               // 13
  uint8_t detEvenDiscard = 0;             // 19
  uint8_t hasMacros = 0;                  // 20
  uint8_t peArm = 0;                      // 23
  uint8_t isExePacker = 0;                // 24
  uint32_t mwClass = 0;                   // 5: the classification source kind
  uint32_t finalTech = 0;                 // 6: the classification code
  std::array<uint8_t, 16> md5{};          // 9
  std::array<uint8_t, 32> blake2s{};      // 22
  uint32_t mwType = 0;                    // 7: the source sub-kind
  std::u16string publisher;               // 8
  std::u16string suspiciousPath;          // 21
  uint32_t cloudExtendedInfo = 0;         // 10
  uint32_t recommended = 0;               // 12: 9 asks to forget what a record holds
  int32_t cloudResultCode = -1;           // 15
  uint32_t sfxType = 0;                   // 17
  uint32_t cloudCommTime = 0;             // 18
  uint32_t flags = 0;                     // derived: the bits to set, low word
  uint32_t extraFlags = 0;                // derived: the bits to set, high word
  uint32_t presentMask = 0;               // the bits known, low word (cleared before setting)
  uint32_t extraPresentMask = 0;          // the bits known, high word
  bool indexedResult = false;             // 16
  std::vector<uint8_t> confidentialData;  // 14
  uint8_t certified = 0;                  // 25
  std::array<uint8_t, 32> sha256{};       // 31
  std::array<uint32_t, 5> resultFields26to30{};
};

// Empties a record before an answer fills it (cloudResultCode -1).
void InitFileKnowledgeRecord(FileKnowledgeRecord& record);

// Reads the first result of an analysis into `record`. Required fields 6,
// 5, 0, 1, 7 in that order (the first failure is returned and the optional
// fields and texts are skipped); then the hashes and the other values that
// are always tried; then the derived flags. 0x80000104 without an available
// analysis service (nothing read).
uint32_t ReadFileKnowledgeRecord(const SharedAnalysisServiceHolder& holder, CAnalysisBehaviourGoodware* result,
                                 FileKnowledgeRecord& record);

// Reads the named values of an analysis-result notification into `record`:
// fixed numbers only with exactly their width (4 or 1 bytes), "MWClass"
// only after "ANALYSIS_RESULT_FINALTECH", texts only as non-empty texts,
// hashes only as byte blocks of exactly 16 or 32 bytes, the confidential
// block only as a non-empty byte block of at most 64 KiB; any other value is
// left out. Then the derived flags. Answers 0.
uint32_t ReadFileKnowledgeFromNotification(HostNotification* notification, FileKnowledgeRecord& record);

// Stores the presence masks and derives `flags` and `extraFlags`.
void ComputeFileKnowledgeFlags(FileKnowledgeRecord& record, uint32_t presentMask, uint32_t extraPresentMask);

}  // namespace Vexo::Controller
