// Staging and inspection of the agent library stand-in, for tests and the
// host stand-in: which interfaces it hands out and at which version, what its
// record store holds, the log lines it received and its path service's
// answers. Everything is process-wide and thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct AgentLogInterface;

namespace Vexo::Agent {

inline constexpr uint32_t kRecordStoreInterface = 1;
inline constexpr uint32_t kLogInterface = 5;
inline constexpr uint32_t kPathServiceInterface = 8;

// Status words of the stand-in.
inline constexpr int32_t kStatusOk = 0;
inline constexpr int32_t kStatusFailed = static_cast<int32_t>(0x80000000u);
inline constexpr int32_t kStatusTooSmall = static_cast<int32_t>(0x80000102u);
inline constexpr int32_t kStatusNoRecord = static_cast<int32_t>(0x80000315u);

// Back to a fresh agent: empty store, no lines, every interface handed out at
// its newest version (store 10, log 2, path service 2), paths unknown, the
// path service ready with no analyses and no marked paths, the sink
// accepting, no observer.
void ResetAgentForTesting();

// Version handed out for an interface; nullopt withdraws it (GetOLInterface
// then fails for that id).
void SetInterfaceVersion(uint32_t id, std::optional<uint32_t> version);

// A stored record as the store keeps it: its id, store table, key (16 bytes,
// or 8 little-endian bytes for 64-bit keys) and fields.
struct StoredField {
  uint32_t field = 0;
  std::vector<uint8_t> bytes;
};
struct StoredRecord {
  uint32_t id = 0;
  uint32_t storeTable = 0;
  std::vector<uint8_t> key;
  std::vector<StoredField> fields;  // ascending by field number
};

// Puts a record into the store (as if left by an earlier run) and answers its id.
uint32_t StageRecord(uint32_t storeTable, std::vector<uint8_t> key, std::vector<StoredField> fields);
// The records of a store table in id order.
std::vector<StoredRecord> StoredRecords(uint32_t storeTable);
// Uses of stored records opened by a find and not yet closed.
uint32_t OpenRecordUses();

// Log lines as the sink received them.
struct ReceivedLine {
  uint32_t recordType = 0;
  std::string text;
};
std::vector<ReceivedLine> ReceivedLines();
// Forgets the lines received so far (ReceivedLines starts again empty) and
// keeps the room they took for the lines that follow, as a sink that hands
// its lines on reuses its buffers: a long run then keeps only what it needs.
void ForgetReceivedLines();
// The record types whose delivery was asked for, each once in the order
// first asked, and how many requests came in all.
std::vector<uint32_t> DeliveryRequests();
uint64_t DeliveryRequestCount();
uint32_t NudgeCount();
std::vector<std::string> Kind99Lines();
// The status the sink answers for the lines that follow (non-negative accepts).
void SetSinkStatus(int32_t status);
// Called with each accepted line as it arrives (the host's output).
void SetLineObserver(std::function<void(uint32_t recordType, std::string_view text)> observer);

// Path service answers: known paths (compared exactly) and readiness; the
// paths the service was asked about, in order.
void SetPathKnown(std::u16string path, bool known);
void SetPathServiceReady(bool ready);
std::vector<std::u16string> AskedPaths();

// The path service's analysis of a path (compared exactly): its bytes are
// written over the caller's block from the start, as far as the block
// reaches. A path without one is not filled.
void SetPathAnalysis(std::u16string path, std::vector<uint8_t> answer);
// One analysis as asked: the path, the second text, the block's size and
// the header the caller wrote (its first u32 and its last u32).
struct PathAnalysisRequest {
  std::u16string path;
  std::u16string secondText;
  uint32_t size = 0;
  uint32_t leadingWord = 0;
  uint32_t trailingWord = 0;
};
std::vector<PathAnalysisRequest> PathAnalysisRequests();
// The marked paths the service lists, with their values, in order.
void SetMarkedPaths(std::vector<std::pair<std::u16string, uint64_t>> paths);
// The log interface GetOLInterface hands out, as the controller gets it;
// null when the agent refuses it.
AgentLogInterface* LogInterface();

}  // namespace Vexo::Agent
