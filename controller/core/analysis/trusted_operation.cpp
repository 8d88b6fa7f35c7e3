/*
 * Decides whether an operation is trusted by filling a TrustQuery and handing it to the hash
 * knowledge cache. The MD5 comes from the operation's own record when OwnRecordStandsForObject
 * accepts it and the record exists, and from the object record otherwise. Token and path fall back
 * to the event's when they are not passed. The query also carries a callback that lets the cache
 * compute a file's MD5 through the library's record tables. With no operation or no cache the
 * answer is false.
 */
#include "controller/core/analysis/trusted_operation.h"

#include <algorithm>

#include "controller/core/records/cached_file_hashes.h"
#include "controller/core/shared/library_state.h"
#include "controller/core/records/record_layouts.h"
#include "controller/core/records/record_tables.h"
#include "controller/operations/operation_info.h"
#include "controller/util/files/hash_knowledge_cache.h"

namespace Vexo::Controller {
namespace {

// The MD5 of the operation's file-kind record when it carries one or its
// kind is a file kind, else of its object file record; zeros without one.
std::array<uint8_t, 16> OperationMd5(const COperationInfoBase& operation) {
  // Zero-filled, so an operation with neither record gives sixteen zero bytes.
  std::array<uint8_t, 16> md5{};
  const FileRecord* record = nullptr;
  if (OwnRecordStandsForObject(operation) && operation.GetOwnRecord() != nullptr) {
    record = operation.GetOwnRecord();
  } else {
    record = operation.GetObjectRecord();
  }
  if (record != nullptr) {
    // The record's image is read under its field lock, so the 16 bytes are copied together.
    std::lock_guard hold(record->fieldLock);
    std::copy_n(record->image.begin() + kFileMd5Offset, md5.size(), md5.begin());
  }
  return md5;
}

}  // namespace

bool IsTrustedOperation(COperationInfoBase* operation, Os::HANDLE token, const char16_t* path, bool checkHash) {
  if (operation == nullptr) return false;
  HashKnowledgeCache* cache = TheHashKnowledgeCache();
  if (cache == nullptr) return false;
  CEventBase* event = operation->GetEvent();

  TrustQuery query;
  query.md5 = OperationMd5(*operation);
  // A token passed in wins, then the event's user token, else none.
  query.token = token != nullptr ? token : (event != nullptr ? event->GetUserToken() : nullptr);
  // Any non-null path, even an empty one, overrides the event's path. Only null falls back to it.
  if (path != nullptr) {
    query.path = path;
  } else if (event != nullptr) {
    query.path = event->GetCanonicalTargetPath();
  }
  query.user = operation->GetUserName();
  query.checkHash = checkHash;
  // Reports success when ComputeFileHashes returns false or zero. It captures nothing and reads
  // the library's record tables each time it is called.
  query.computeMd5 = [](std::u16string_view file, Os::HANDLE fileToken, uint8_t* md5) {
    return !ComputeFileHashes(ControllerLibrary().recordTables.get(), file, md5, nullptr, nullptr, fileToken, false);
  };
  return cache->IsTrustedFile(query);
}

}  // namespace Vexo::Controller
