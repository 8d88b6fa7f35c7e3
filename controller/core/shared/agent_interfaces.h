// The agent library's interfaces as the controller binds them at
// initialisation (GetOLInterface ids 1, 5 and 8: record store, log sink,
// path service, each with its version), and the retention purge of the
// agent's record store.
#pragma once

#include <cstdint>

#include "platform/maker/kvxolag/kvxolag.h"

namespace Vexo::Controller {

struct AgentInterfaceTable {
  AgentRecordStore* recordStore = nullptr;
  uint32_t recordStoreVersion = 0;
  AgentLogInterface* logSink = nullptr;
  uint32_t logSinkVersion = 0;
  AgentPathService* pathService = nullptr;
  uint32_t pathServiceVersion = 0;
};

// Binds ids 1, 5 and 8 in this order; an interface the library refuses
// leaves its pointer and version 0.
void BindAgentInterfaces(AgentInterfaceTable& table);

// One row of the retention table: a store table, the record count above
// which it is purged, and the age in seconds beyond which a record goes.
struct RecordRetentionRow {
  uint32_t storeTable;
  uint32_t maximumRecords;
  uint64_t maximumAgeSeconds;
};

inline constexpr RecordRetentionRow kRecordRetentionTable[] = {
    {1, 500000, 2592000},  // files, 30 days
    {2, 500000, 2592000},  // paths, 30 days
    {4, 500000, 432000},   // 5 days
    {5, 500, 2592000},     // network sources, 30 days
    {6, 500, 2592000},     // accounts, 30 days
};

// The store's record time field (u64 seconds since 1970).
inline constexpr uint32_t kStoreTimeField = 18;

// Purges the store by the retention table, row by row while the status is
// not negative: a table holding more records than its row's maximum loses
// every record older than the row's age (not just the excess). A store of a
// version below 2 cannot enumerate: 0x80000109, which ends the purge.
// Answers the last status; without a bound store, 0.
int32_t PurgeRecordStore(const AgentInterfaceTable& table);

// The purge's enumeration callback, with a StorePurge as its context: deletes
// the record when its time field (0 when unreadable) lies more than the
// maximum age before now. Always 0.
struct StorePurge {
  AgentRecordStore* store;
  uint64_t maximumAgeSeconds;
};
int32_t PurgeStoreRecordCallback(uint32_t id, void* context);

}  // namespace Vexo::Controller
