// The maker's agent library: GetOLInterface hands out the agent's record
// store (id 1), its log sink (id 5) and its path service (id 8), each a table
// of plain functions with a version. The stand-in keeps one agent per process
// (it is a shared library, as the real one is a DLL); agent_state.h stages and
// inspects it.
#pragma once

#include <cstdint>

extern "C" {

// Store record callback of StoreEnumerateRecords: called once per stored
// record of a table with the record's id.
typedef int32_t (*AgentStoreRecordCallback)(uint32_t id, void* context);

// The record store (id 1). Entries in the agent's order; those the
// controller never calls answer 0x80000000.
struct AgentRecordStore {
  // Store table 1, keyed by a 16-byte file fingerprint. On success *id is the
  // stored record and *found whether it existed before; with existingOnly a
  // missing record fails with 0x80000315, otherwise it is made.
  int32_t (*StoreFindFile)(const uint8_t* key, uint32_t* id, uint8_t existingOnly, uint8_t* found);
  // Store table 2, keyed by a 64-bit path key given as two halves.
  int32_t (*StoreFindPath)(uint32_t keyLow, uint32_t keyHigh, uint32_t* id, uint8_t existingOnly, uint8_t* found);
  // One field of a stored record into buffer; *size: room in, bytes given
  // out. A field never written fails with 0x80000315; a field larger than the
  // room fails with 0x80000102 and *size set to what it needs.
  int32_t (*StoreReadField)(uint32_t id, uint32_t field, void* buffer, uint32_t* size);
  int32_t (*StoreWriteField)(uint32_t id, uint32_t field, const void* data, uint32_t* size);
  uint32_t (*StoreCountRecords)(uint32_t storeTable);
  // Ends a use of a stored record with the in-memory record's release state
  // (0 unchanged, 1 modified, 2 removed: the stored record goes).
  int32_t (*StoreCloseRecord)(uint32_t id, uint32_t state);
  int32_t (*StoreEnumerateRecords)(uint32_t storeTable, AgentStoreRecordCallback callback, void* context);
  int32_t (*NotCalled7)();
  int32_t (*StoreDeleteRecord)(uint32_t id);
  // Store table 3, keyed like paths.
  int32_t (*StoreFindDataControl)(uint32_t keyLow, uint32_t keyHigh, uint32_t* id, uint8_t existingOnly,
                                  uint8_t* found);
  int32_t (*NotCalled10)();
  int32_t (*NotCalled11)();
  int32_t (*StoreClearTable)(uint32_t storeTable);
  // Store tables 5 and 6 (64-bit keys) and 7 (16-byte keys).
  int32_t (*StoreFindNetworkSource)(uint32_t keyLow, uint32_t keyHigh, uint32_t* id, uint8_t existingOnly,
                                    uint8_t* found);
  int32_t (*StoreFindAccount)(uint32_t keyLow, uint32_t keyHigh, uint32_t* id, uint8_t existingOnly, uint8_t* found);
  int32_t (*StoreFindState)(const uint8_t* key, uint32_t* id, uint8_t existingOnly, uint8_t* found);
};

// The log sink (id 5). Called from many threads at once.
struct AgentLogInterface {
  // One behaviour log line (UTF-8, its "\n" included) with its record type;
  // non-negative for accepted.
  int32_t (*SendLine)(uint32_t recordType, const char* text, uint32_t bytes);
  // Asks for immediate delivery of what was sent with that record type.
  void (*RequestDelivery)(uint32_t recordType);
  // A nudge without argument (version 2 and later).
  void (*Nudge)();
  // A kind-99 line text.
  int32_t (*SendKind99Line)(const char* text, uint32_t bytes);
};

// Called once per path the agent keeps marked, with the value it keeps for
// it; a negative answer ends the listing.
typedef int32_t (*AgentMarkedPathCallback)(const char16_t* path, uint64_t value, void* context);

// The path service (id 8). The last three entries come with version 2.
struct AgentPathService {
  // Whether the agent knows the path.
  uint8_t (*IsPathKnown)(const char16_t* path);
  // Whether the service is ready.
  uint8_t (*IsReady)();
  // Fills the analysis block of `path` (`size` bytes, its header written by
  // the caller); `secondText` may be empty. Whether it was filled.
  uint8_t (*AnalyzePath)(const char16_t* path, const char16_t* secondText, uint8_t* block, uint32_t size);
  int32_t (*NotCalled3)();
  // Lists the marked paths through `callback`; the listing's status.
  int32_t (*EnumerateMarkedPaths)(AgentMarkedPathCallback callback, void* context);
};

// Binds interface id (1, 5 or 8) into *iface with its version; negative for
// an unknown or withdrawn interface, which leaves both outputs 0.
int32_t GetOLInterface(uint32_t id, void** iface, uint32_t* version);

}  // extern "C"
