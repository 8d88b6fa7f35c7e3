// Seam between the operation records and the layers that own what an
// operation reaches: the controller core (the host's time service, the
// agent generation, the configuration, the re-check interval tables, the
// process history, the important-kind test), the record tables (file, path
// and data-control records), the behaviour log side (the event-log map and
// the log's domain list) and the detection settings (behaviour switches,
// deep-hardening folders, block-unknown script hosts, the hash knowledge
// cache's user path rules, the registry hash reader).
//
// Those layers implement their part and install it when the controller
// initialises; until then (and in tests that install none) each default
// does nothing, answers the neutral value written beside it and says in a
// trace that no service is installed.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controller/events/analysis_requests.h"
#include "platform/os/win_types.h"

class HostTimeService;
class IConfigurable;
class CConfigMgrPLG;

namespace Vexo::Controller {

class COperationInfoBase;
class CDNSStatistics;
struct FileRecord;
struct PathRecord;
struct DataControlRecord;

// Release states of a record given back to its table.
inline constexpr uint32_t kRecordUnchanged = 0;
inline constexpr uint32_t kRecordModified = 1;  // written back when it leaves memory

// One process item of the process history: its user's domain and name and
// its third text.
struct HistoryProcessItem {
  std::u16string domain;
  std::u16string user;
  std::u16string thirdText;
};

class OperationServices {
 public:
  virtual ~OperationServices() = default;

  // --- Controller core ---
  // The host's time service, null while there is none (no reference).
  virtual HostTimeService* TimeService();
  // Whether the configured agent is of the newer generation (at or above
  // "03.20.00.0000"); false by default.
  virtual bool IsNewerGeneration();
  // The configuration store (null: none) and the configuration manager.
  virtual IConfigurable* Configuration();
  virtual CConfigMgrPLG* ConfigManager();
  // Whether a notification's kind is an important one; false by default.
  virtual bool IsImportantEventKind(uint32_t kind);
  // The re-check interval in seconds of a file record in `state` whose age
  // is `ageSeconds`; 0 when the tables are absent.
  virtual uint64_t RecheckIntervalSeconds(uint8_t state, uint64_t ageSeconds);
  // Queues a file record (and its path) for the status worker's background
  // refresh; nothing without a status worker.
  virtual void AddStatusItem(FileRecord* record, std::u16string_view path);
  // The process history: whether it is there, the process items of a
  // process id with a target path, and DOMAIN\user of a process id.
  // Failures answer a negative status.
  virtual bool ProcessHistoryAvailable();
  virtual uint32_t HistoryCollectLimited(uint32_t processId, std::u16string_view targetPath,
                                         std::vector<HistoryProcessItem>& items);
  virtual uint32_t HistoryCollectProcessUser(uint32_t processId, std::u16string& user);
  // The process id the history gives for the image path of a process
  // (the newest of its uses); false when it knows none.
  virtual bool HistoryProcessIdByPath(std::u16string_view path, uint64_t& processId);
  // The uid of a process id through the controller's id cache (0 without
  // it); a process first met rebuilds its creation unless `refresh` is set.
  // `operation` (may be null) is named in the traces.
  virtual uint64_t ResolveProcessUid(bool refresh, COperationInfoBase* operation, uint64_t processId);

  // --- Record tables ---
  virtual void ReleaseFileRecord(FileRecord* record, uint32_t state);
  virtual void ReleasePathRecord(PathRecord* record, uint32_t state);
  virtual void ReleaseDataControlRecord(DataControlRecord* record, uint32_t state);
  // Frees a file record image that an operation made for itself.
  virtual void FreeOwnFileRecord(FileRecord* record);
  // A data-control record of an operation's own, never in a table: zeroed,
  // with `highFlags` in the high half of its flag word and `text` (at most
  // 100 units) as its text, marked modified; null when none can be made.
  virtual DataControlRecord* MakeOwnDataControlRecord(uint32_t highFlags, std::u16string_view text);
  virtual void FreeOwnDataControlRecord(DataControlRecord* record);
  // Whether the record was modified since it was loaded.
  virtual bool IsFileRecordModified(FileRecord* record);
  virtual bool IsDataControlRecordModified(DataControlRecord* record);
  virtual std::array<uint8_t, 16> FileRecordKey(FileRecord* record);    // field 1
  virtual uint32_t FileRecordClass(FileRecord* record);                 // field 3
  virtual uint8_t FileRecordState(FileRecord* record);                  // field 4
  virtual uint32_t FileRecordDetection(FileRecord* record);             // field 5
  virtual uint8_t FileRecordField7(FileRecord* record);                 // field 7
  virtual void SetFileRecordField7(FileRecord* record, uint8_t value);  // marks it modified
  virtual uint64_t FileRecordLastAnalysisTime(FileRecord* record);      // field 8, seconds
  // Field 10 and its setter, and a path record's flag word: by default
  // the event services' record seam answers them (one place for the record
  // tables to implement).
  virtual uint64_t FileRecordFlags(FileRecord* record);
  virtual void SetFileRecordFlagBits(FileRecord* record, uint64_t bits);
  virtual uint64_t FileRecordCreationTime(FileRecord* record);                // field 11, seconds
  virtual uint64_t FileRecordFileTime(FileRecord* record);                    // field 12, FILETIME
  virtual void SetFileRecordFileTime(FileRecord* record, uint64_t fileTime);  // marks it modified
  virtual std::array<uint8_t, 16> FileRecordMd5(FileRecord* record);
  virtual uint64_t PathRecordFlags(PathRecord* record);
  virtual uint64_t DataControlRecordFlags(DataControlRecord* record);
  // Assigns the flag word; the record is marked modified when it changed.
  virtual void SetDataControlRecordFlags(DataControlRecord* record, uint64_t flags);

  // --- Record tables: the file records of an operation ---
  // Finds (existingOnly 1) or finds or makes (0) the file record of a file
  // fingerprint; 0 and a record whose reference the caller holds, or a
  // negative status (0x80000000 without tables).
  virtual int32_t FindOrCreateFileRecord(const std::array<uint8_t, 16>& key, FileRecord** out, uint8_t existingOnly,
                                         uint8_t* found);
  // The data-control record of a path; a record made here takes the path.
  virtual int32_t FindDataControlRecordForPath(std::u16string_view path, DataControlRecord** out, uint8_t* found,
                                               uint8_t existingOnly);
  virtual std::array<uint8_t, 32> FileRecordBlake2(FileRecord* record);  // field 16
  virtual std::array<uint8_t, 32> FileRecordSha256(FileRecord* record);  // memory only
  virtual uint32_t FileRecordStatus(FileRecord* record);                 // field 9
  // What a lookup reads of a found record, in one look: its status (field
  // 9), its state (field 4) and which of its hashes are missing (all zero).
  // By default composed of the single reads above.
  struct FileRecordLookupFacts {
    uint32_t status = 0;
    uint8_t state = 0;
    bool md5Missing = true;
    bool blake2sMissing = true;
    bool sha256Missing = true;
  };
  virtual FileRecordLookupFacts FileRecordFacts(FileRecord* record);
  // The record setters of the tables (see their own comments there).
  virtual bool SetFileRecordMd5(FileRecord* record, const uint8_t md5[16]);
  virtual void SetFileRecordBlake2(FileRecord* record, const uint8_t value[32]);
  virtual void SetFileRecordAuxHash(FileRecord* record, const uint8_t value[32]);
  virtual void SetFileRecordStatus(FileRecord* record, uint32_t status);
  virtual void SetFileRecordState(FileRecord* record, uint8_t state);
  virtual void SetFileRecordShortText(FileRecord* record, std::u16string_view text);
  // The short text (field 13: the publisher a host answer gave), up to its
  // NUL; empty without a record.
  virtual std::u16string FileRecordShortText(FileRecord* record);
  // Clears the bits of `clear` in the flag word (field 10), then sets those
  // of `set`, in one step so a change another holder makes meanwhile is not
  // lost; modified when the word changed.
  virtual void ChangeFileRecordFlags(FileRecord* record, uint64_t clear, uint64_t set);
  // Tests and sets `bits` of the flag word in one step: true when none of
  // them was set (the caller set them, the record is modified), false when
  // one was, or without a record.
  virtual bool ClaimFileRecordFlagBits(FileRecord* record, uint64_t bits);
  // Assigns numbered field 3, 5, 6, 8 or 15; modified when it changed.
  virtual void SetFileRecordNumber(FileRecord* record, uint32_t field, uint64_t value);
  // The agent store's version; 0 without a store.
  virtual uint32_t RecordStoreVersion();
  // The hashes of a file, the record caches first (false: every requested
  // one was given); true on failure, as ComputeFileHashes answers.
  virtual bool ComputeFileHashes(std::u16string_view path, uint8_t* md5, uint8_t* blake2s, uint8_t* sha256,
                                 Os::HANDLE token, bool cacheOnly);
  // The hash-state records keyed by content MD5: whether there are any,
  // and their operations (0 or 0x80000000 as the tables answer).
  virtual bool HashStatesAvailable();
  virtual uint32_t SetHashStateFlags(const uint8_t md5[16], uint32_t low, uint32_t high);
  virtual uint32_t SetHashStateWord(const uint8_t md5[16], uint32_t state);
  virtual uint32_t GetHashStateWord(const uint8_t md5[16]);
  virtual uint32_t TestHashStateFlags(const uint8_t md5[16], uint32_t low, uint32_t high);
  virtual void EnsureHashState(const uint8_t md5[16]);
  // The process history's writer of a path (the object of `path`, else of
  // `rawPath`): true and the writer's image path when the history has one.
  virtual bool PathHistoryWriter(std::u16string_view path, std::u16string_view rawPath, std::u16string& writerImage);
  // The same with the writing process's key (0 when unknown); by default
  // the answer of PathHistoryWriter without a key.
  virtual bool PathHistoryWriterProcess(std::u16string_view path, std::u16string& writerImage, uint64_t& writerKey);
  // --- Path records of written files ---
  // The path record of a path text, found or made (`found`: whether it
  // existed; may be null); a negative status without tables.
  virtual int32_t FindOrCreatePathRecordByText(std::u16string_view text, PathRecord** out, uint8_t* found);
  // The path record of a path key, only when it exists; a negative status
  // otherwise.
  virtual int32_t FindExistingPathRecord(uint64_t key, PathRecord** out);
  // The time (FILETIME) of the last tracked write kept in the record.
  virtual uint64_t PathRecordWriteTime(PathRecord* record);
  // When the record was first made (field 11, seconds since 1970).
  virtual uint64_t PathRecordCreationTime(PathRecord* record);
  virtual void SetPathRecordWriteTime(PathRecord* record, uint64_t fileTime);
  // Assigns the whole flag word.
  virtual void AssignPathRecordFlags(PathRecord* record, uint64_t flags);
  // The memory-only byte that keeps the new-file value of the event that
  // made the record.
  virtual void SetPathRecordNewFile(PathRecord* record, uint8_t value);
  // The MD5 the hash computation keeps in the record (memory only).
  virtual std::array<uint8_t, 16> PathRecordMd5(PathRecord* record);
  // The process history: a process's image path and its command line
  // (false when unknown), its related process id (all ones when unknown),
  // the paths of the files it used in the last `windowSeconds`, and the
  // processes (image path and process key) that used a content of this MD5.
  virtual bool HistoryProcessImage(uint32_t processId, std::u16string& image);
  virtual bool HistoryProcessCommandLine(uint32_t processId, std::u16string& commandLine);
  virtual uint64_t HistoryRelatedProcessId(uint32_t processId);
  virtual uint32_t HistoryCollectProcessFiles(uint32_t processId, uint64_t windowSeconds,
                                              std::vector<std::u16string>& paths);
  virtual uint32_t HistoryWritersOfHash(const std::array<uint8_t, 16>& md5,
                                        std::vector<std::pair<std::u16string, uint64_t>>& writers);
  // The folders the path canonizer lists for a user; empty by default.
  virtual std::vector<std::u16string> UserFolderList(std::u16string_view user);
  // The host's stored verdict of a file: true with its verdict class when
  // the analysis service answered; false by default.
  virtual bool RequestHostVerdict(std::u16string_view path, uint8_t flag, uint8_t& verdictClass);
  // Writes the operation's antivirus-operation line with `recordType`;
  // nothing without a log.
  virtual void WriteAvOperationLine(COperationInfoBase& operation, uint32_t recordType);
  // Whether the controller's queues have stopped.
  virtual bool QueuesStopped();
  // The host's analysis service holder (null: none).
  virtual SharedAnalysisServiceHolder AnalysisService();
  // The flag rule of the tables on a path record; its modified byte is not
  // touched.
  virtual void SetPathRecordFlagBits(PathRecord* record, uint32_t low, uint32_t high);
  // The behaviour object's ntvdm switch; off while there is none.
  virtual bool IsNtvdmSwitchOn();
  // Marks the process-tree node of an ended process (running 0, its end
  // time now) when the tree section exists and is on.
  virtual void MarkProcessTreeEnded(uint64_t processKey);

  // --- Behaviour log side ---
  // The event-log map: enters a primary operation's event id as pending
  // (false when there is no map), marks it written (with the primary flag)
  // or not written, and writes an operation's line again, or its event's
  // decoration line, when the stored state asks for it (true when a line
  // was written again).
  virtual bool EnterPendingEventLog(uint64_t eventId);
  virtual void CommitEventLog(uint64_t eventId, bool logged, bool primary);
  virtual bool RelogEvent(COperationInfoBase& operation);
  // Merges an event's DNS domains into the log's domain list (nothing for
  // an empty list).
  virtual void MergeLogDomains(const CDNSStatistics* domains);
  // Takes the decoration kept for an event stamp out of the decorations;
  // ";" when none is kept.
  virtual std::u16string TakeEventDecoration(uint64_t eventStamp);

  // --- Detection settings ---
  // The behaviour object's global switch GLB and its behaviour switches
  // ("1000" ...); off while there is no behaviour object.
  virtual bool IsGlobalSwitchOn();
  virtual bool IsBehaviourSwitchOn(std::u16string_view behaviour);
  // Whether the folder of `path` is in the deep-hardening "L1" folder list.
  virtual bool IsParentFolderInDeepHardeningL1(std::u16string_view path);
  // Whether a canonical path is a script host of the block-unknown
  // settings.
  virtual bool IsBlockUnknownScriptHost(std::u16string_view canonicalPath);
  // Whether the hash knowledge cache exists and whether its per-user path
  // rules match an upper-cased path.
  virtual bool HashKnowledgeCacheExists();
  virtual bool MatchUserPathRule(std::u16string_view user, std::u16string_view upperPath);
  // False only when no path of the user can match (the user has no rules):
  // the callers then leave out the test and the upper-casing it needs.
  virtual bool HasUserPathRules(std::u16string_view user);
  // Reads the executable of a registry command (its default value), hashes
  // it and keeps MD5 -> executable path in `table`.
  virtual bool CacheRegistryHashValue(std::u16string_view keyPath,
                                      std::map<std::array<uint8_t, 16>, std::u16string>& table);
};

// Installs `services` (null: the defaults) and answers what it replaces
// (null for the defaults). The installed object must outlive every use.
OperationServices* InstallOperationServices(OperationServices* services);

// The installed services, or the defaults.
OperationServices& TheOperationServices();

}  // namespace Vexo::Controller
