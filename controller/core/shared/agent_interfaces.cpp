/*
 * Binds the agent library's record store, log sink and path service into the controller's table,
 * and purges that store by the retention table. Bind asks GetOLInterface for one id and stores
 * either the pointer and version or null and 0, tracing the result. PurgeRecordStore enumerates
 * each table that is over its limit, and PurgeStoreRecordCallback deletes old records through a
 * StorePurge context carrying the store and the row's maximum age.
 */
#include "controller/core/shared/agent_interfaces.h"

#include "controller/core/shared/core_trace.h"
#include "framework/vexo_result.h"
#include "platform/os/clock.h"

namespace Vexo::Controller {
namespace {

template <typename Interface>
void Bind(uint32_t id, Interface*& iface, uint32_t& version) {
  void* bound = nullptr;
  uint32_t boundVersion = 0;
  // On a negative status both fields are reset, so a refused id never keeps a stale pointer or
  // version.
  if (GetOLInterface(id, &bound, &boundVersion) < 0) {
    iface = nullptr;
    version = 0;
  } else {
    iface = static_cast<Interface*>(bound);
    version = boundVersion;
  }
  CoreTrace().Message(kCoreTraceAgentStore, Os::kTraceLevelInformation, kCoreTraceAgentInterface,
                      "agent interface {}: {} (version {})", id, iface != nullptr ? "bound" : "refused", version);
}

}  // namespace

void BindAgentInterfaces(AgentInterfaceTable& table) {
  Bind(1, table.recordStore, table.recordStoreVersion);
  Bind(5, table.logSink, table.logSinkVersion);
  Bind(8, table.pathService, table.pathServiceVersion);
}

int32_t PurgeStoreRecordCallback(uint32_t id, void* context) {
  const auto* purge = static_cast<const StorePurge*>(context);
  if (purge == nullptr || purge->store == nullptr) return 0;
  const int64_t now = Os::SystemUnixTime();
  int64_t stamp = 0;
  uint32_t size = sizeof(stamp);
  // An unreadable field or a short read leaves stamp 0, so the age is all of now and the record is
  // deleted.
  if (purge->store->StoreReadField(id, kStoreTimeField, &stamp, &size) < 0 || size != sizeof(stamp)) stamp = 0;
  // Signed difference: a stamp in the future is never old.
  const int64_t age = now - stamp;
  // With a 30-day row (2592000 s), a record stamped 2700000 s ago goes and one stamped 2500000 s
  // ago stays; an age equal to the maximum stays.
  if (age > 0 && static_cast<uint64_t>(age) > purge->maximumAgeSeconds) purge->store->StoreDeleteRecord(id);
  return 0;
}

int32_t PurgeRecordStore(const AgentInterfaceTable& table) {
  if (table.recordStore == nullptr) return 0;
  int32_t status = 0;
  for (const RecordRetentionRow& row : kRecordRetentionTable) {
    // A negative status from the previous table's enumeration ends the walk.
    if (status < 0) break;
    // A table exactly at its maximum is left alone; only a larger count triggers the purge.
    if (table.recordStore->StoreCountRecords(row.storeTable) <= row.maximumRecords) continue;
    // The version is checked only once a table needs purging, so an old store fails only then.
    if (table.recordStoreVersion < 2) {
      status = static_cast<int32_t>(VEXO_E_AGENT_INTERFACE);
      break;
    }
    StorePurge purge{table.recordStore, row.maximumAgeSeconds};
    status = table.recordStore->StoreEnumerateRecords(row.storeTable, &PurgeStoreRecordCallback, &purge);
  }
  CoreTrace().Message(kCoreTraceAgentStore, Os::kTraceLevelInformation, kCoreTracePurge,
                      "record store purge ended with {}", Os::Hex(static_cast<uint32_t>(status)));
  return status;
}

}  // namespace Vexo::Controller
