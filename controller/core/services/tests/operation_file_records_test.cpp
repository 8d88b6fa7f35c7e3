// The operations' file records against the controller's record tables, the
// agent store stand-in and the host stand-in's analysis service: the
// lookups, the host analysis shared per path and merged into the record,
// the hash texts, and the process, image and object-file acts.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "controller/core/shared/agent_interfaces.h"
#include "controller/core/services/operation_services_adapter.h"
#include "controller/core/records/hash_state_records.h"
#include "controller/core/shared/library_state.h"
#include "controller/core/records/record_layouts.h"
#include "controller/core/records/record_tables.h"
#include "controller/events/analysis_requests.h"
#include "controller/operations/file_knowledge_record.h"
#include "controller/operations/file_record_lookups.h"
#include "controller/operations/host_analysis_requests.h"
#include "controller/operations/kind_functions.h"
#include "controller/operations/tests/operations_test_support.h"
#include "controller/util/common/id_maps.h"
#include "controller/util/system/machine_facts.h"
#include "controller/util/text/text_encoding.h"
#include "host/stand_in_host.h"
#include "platform/maker/kvxolag/agent_state.h"

namespace {

using namespace Vexo;
using namespace Vexo::Controller;
using Host::AnalysisObjectsScript;
using Host::ScriptedAnalysisResult;

// Two paths recur below: explorer.exe is the acting process image of every operation made by
// Created, and the tool is the usual target. Its bytes start with "MZ" but are far too short for a
// PE header.
constexpr char16_t kExplorer[] = u"C:\\Windows\\explorer.exe";
constexpr char16_t kTool[] = u"C:\\Tools\\tool.exe";
constexpr char kToolBytes[] = "MZ tool bytes";

// Gives the lowercase hexadecimal MD5 text of the bytes in the same UTF-16 form the operations
// report, so expected hashes are computed from the staged file contents rather than written out.
std::u16string Md5Text(std::string_view bytes) {
  std::array<uint8_t, 16> md5{};
  unsigned int length = 0;
  // Digest length is ignored: MD5 always yields 16 bytes, which exactly fills the array handed to
  // Md5ToHexW.
  EVP_Digest(bytes.data(), bytes.size(), md5.data(), &length, EVP_md5(), nullptr);
  return Md5ToHexW(md5);
}

// Encodes a host answer value as the four bytes of a 32-bit integer in the machine's own byte
// order, the form every numeric answer value below takes.
std::vector<uint8_t> U32(uint32_t value) {
  std::vector<uint8_t> bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

// A host answer with the given named values, beside the classification
// code and the sub-kind every answer carries (0 unless given).
AnalysisObjectsScript Answer(std::map<std::u16string, std::vector<uint8_t>> values,
                             AnalysisObjectsScript::Timing timing = AnalysisObjectsScript::Timing::AtOnce,
                             uint32_t lateMs = 0) {
  ScriptedAnalysisResult result;
  // emplace leaves an existing key alone, so a caller that passes its own
  // ANALYSIS_RESULT_FINALTECH or MWType keeps that value and only the missing ones default to
  // zero.
  values.emplace(u"ANALYSIS_RESULT_FINALTECH", U32(0));
  values.emplace(u"MWType", U32(0));
  result.values = std::move(values);
  AnalysisObjectsScript script;
  script.results = {result};
  script.timing = timing;
  script.lateMs = lateMs;
  return script;
}

// A DLL image: "MZ", the header offset 64 at byte 60, "PE\0\0", the machine
// and the characteristics (DLL bit 0x2000), the subsystem.
std::string PeImage(uint16_t machine, uint16_t characteristics, uint16_t subsystem) {
  // 64 bytes of DOS header plus 248 for the "PE\0\0" signature (4), the file header (20) and a
  // 224-byte optional header; every other byte stays zero.
  std::string bytes(64 + 248, '\0');
  bytes[0] = 'M';
  bytes[1] = 'Z';
  // The header offset lives at byte 60; pointing it at 64 puts the signature right after the DOS
  // header.
  bytes[60] = 64;
  std::memcpy(&bytes[64], "PE\0\0", 4);
  // The machine is the first field after the signature, at 64 + 4.
  std::memcpy(&bytes[68], &machine, 2);
  // Characteristics sit 18 bytes into the 20-byte file header, at 68 + 18 = 86.
  std::memcpy(&bytes[86], &characteristics, 2);
  // The optional header starts at 64 + 24 = 88, and its subsystem field is 68 bytes into it,
  // giving 156.
  std::memcpy(&bytes[156], &subsystem, 2);
  return bytes;
}

class OperationFileRecordsTest : public OperationsTest::OperationsTestBase {
 protected:
  // Order matters here: the simulated machine is installed before the canonizer, registries and id
  // maps that may consult it, and the record tables are built only after the agent interface table
  // they are created from is bound.
  void SetUp() override {
    Forget();
    m_machine = std::make_unique<Os::SimMachineScope>(Staged().Install());
    CreateCanonizer(nullptr, nullptr);
    InitEventRegistries();
    InitOperationGlobals();
    CreateIdMaps();

    Agent::ResetAgentForTesting();
    ControllerLibraryState& library = ControllerLibrary();
    library.agentInterfaces = std::make_unique<AgentInterfaceTable>();
    BindAgentInterfaces(*library.agentInterfaces);
    library.recordTables = RecordTableSet::Create(library.agentInterfaces.get());
    ASSERT_NE(library.recordTables, nullptr);
    // The analysis service is opened on the host's controller interface before the adapter is
    // installed, so the first operation's requests can reach the host.
    library.analysisService.Open(host.ControllerInterface());
    InstallOperationServices(&TheOperationServicesAdapter());
  }
  void TearDown() override {
    // The fixture's `services` goes back in place of the controller adapter first, so nothing torn
    // down below is reached through the adapter afterwards.
    InstallOperationServices(&services);
    ControllerLibraryState& library = ControllerLibrary();
    // The service is marked unavailable before it is freed, so no new request starts on a service
    // in the middle of release; the host's analysis objects are then shut down.
    library.analysisService.MarkUnavailable();
    library.analysisService.Free();
    host.AnalysisObjects().Shutdown();
    // The tables are reset before the interface table they were created from.
    library.recordTables.reset();
    library.agentInterfaces.reset();
    Agent::ResetAgentForTesting();
    DestroyIdMaps();
    OperationsTestBase::TearDown();
    // The machine scope goes last, after the base teardown that may still touch its files.
    m_machine.reset();
  }

  // The machine of every test: the operations' machine with the tool and
  // the images whose headers the tests examine.
  static Os::SimMachineBuilder Staged() {
    // Each test starts from the shared operations machine and adds the tool, a 68-byte "plain" DLL
    // with no "MZ", an ARM64 DLL and a non-DLL native-subsystem image.
    Os::SimMachineBuilder machine = OperationsTest::OperationsMachine();
    machine.File(kTool, kToolBytes)
        .File(u"C:\\Tools\\plain.dll", std::string(64, 'x') + "tail")
        .File(u"C:\\Tools\\arm.dll", PeImage(0xAA64, 0x2000, 2))
        .File(u"C:\\Tools\\driver.sys", PeImage(0x014C, 0x0002, 1));
    return machine;
  }

  static RecordTableSet& Tables() { return *ControllerLibrary().recordTables; }
  static std::u16string RecordMd5(FileRecord* record) {
    return Md5ToHexW(TheOperationServices().FileRecordMd5(record));
  }
  // Counts requests sent to the host, the measure used below of whether a record was analysed or a
  // request was shared.
  size_t Analyses() const { return host.Log().Count("IHostAnalysisService::CreateAnalysis"); }

  // The target and kind vary per call; the acting image is always explorer.exe, so every operation
  // has the same process record.
  VexoPtr<COperationInfoBase> Created(std::u16string target, uint32_t kind = 0) {
    return Operation({.operationType = kind, .target = std::move(target), .image = kExplorer});
  }

  Host::StandInHost host;
  std::unique_ptr<Os::SimMachineScope> m_machine;
};

TEST_F(OperationFileRecordsTest, AProcessCreationLinksBothFilesFilledByTheHostAndHashedFromTheFiles) {
  // The empty-path script serves the explorer record's request and the kTool script the tool's;
  // these two requests make up the count of 2 checked further down.
  host.AnalysisObjects().Script(2, u"", Answer({}));
  host.AnalysisObjects().Script(2, kTool,
                                Answer({{u"MWClass", U32(20)},
                                        {u"ANALYSIS_RESULT_FINALTECH", U32(0x03019000)},
                                        {u"DetectionID", U32(0x77)},
                                        {u"MalwareID", U32(0x55)}}));
  auto operation = Created(kTool);
  ASSERT_EQ(ActProcessOrPeCreated(*operation), 0u);

  FileRecord* object = operation->GetObjectRecord();
  FileRecord* process = operation->GetProcessRecord();
  ASSERT_NE(object, nullptr);
  ASSERT_NE(process, nullptr);
  // The object record was made by this act, not found in the tables.
  EXPECT_FALSE(operation->IsObjectRecordFound());
  EXPECT_EQ(object->image[kFileStateOffset], 3) << "source kind 20";
  EXPECT_EQ(ImageU32(object->image, kFileClassOffset), 2u) << "classification 0x03019000";
  EXPECT_EQ(ImageU32(object->image, kFileDetectionOffset), 0x77u);
  EXPECT_EQ(ImageU32(object->image, kFileSecondValueOffset), 0x55u);
  EXPECT_NE(ImageU64(object->image, kFileVerdictTimeOffset), 0u);
  // For kind 0 the record's stamp is the simulated clock's present file time, which the test reads
  // back exactly.
  EXPECT_EQ(ImageU64(object->image, kFileStampOffset), Os::CurrentClock().SystemFileTime()) << "kind 0: latest time";
  EXPECT_EQ(RecordMd5(object), Md5Text(kToolBytes));
  // The process record is hashed from the staged explorer.exe, whose expected MD5 here is that of
  // the two bytes "MZ".
  EXPECT_EQ(RecordMd5(process), Md5Text("MZ"));
  EXPECT_EQ(operation->GetObjectMd5Text(), Md5Text(kToolBytes));
  EXPECT_EQ(operation->GetProcessMd5Text(), Md5Text("MZ"));
  EXPECT_EQ(Analyses(), 2u) << "one for each new record";

  // A second creation of the same file finds both records: nothing asked.
  auto again = Created(kTool);
  // Both lookups hit the tables, so no new CreateAnalysis is issued and the object record is the
  // same pointer as before.
  ASSERT_EQ(ActProcessOrPeCreated(*again), 0u);
  EXPECT_TRUE(again->IsObjectRecordFound());
  EXPECT_EQ(again->GetObjectRecord(), object);
  EXPECT_EQ(Analyses(), 2u);
}

TEST_F(OperationFileRecordsTest, WithoutAHostAnswerTheActFailsAndTheRecordIsNotWrittenBack) {
  // No script is given for any path, so the host completes the request without a result.
  auto operation = Created(kTool);  // the stand-in finishes without a result
  EXPECT_EQ(ActProcessOrPeCreated(*operation), 0x80000000u);
  // The record is still created and linked even though the act fails; it is only kept from being
  // written back.
  EXPECT_NE(operation->GetObjectRecord(), nullptr);
  EXPECT_FALSE(operation->IsObjectWriteBack());

  // Nor with the service gone: refused at once, no entry left.
  ControllerLibrary().analysisService.MarkUnavailable();
  FileKnowledgeRecord answer;
  const size_t before = Analyses();
  EXPECT_EQ(operation->RequestHostAnalysis(kTool, 2, 4, answer, nullptr), 0x80000000u);
  EXPECT_EQ(Analyses(), before);
  EXPECT_EQ(PendingHostAnalysisCount(), 0u);
}

TEST_F(OperationFileRecordsTest, CallersAskingWhileARequestRunsShareItsAnswer) {
  // The answer arrives 2500 ms of simulated time after the request, so the first caller is still
  // waiting when the second asks.
  host.AnalysisObjects().Script(2, kTool,
                                Answer({{u"DetectionID", U32(0x42)}, {u"MWClass", U32(100)}},
                                       AnalysisObjectsScript::Timing::Late, 2500));
  auto first = Created(kTool);
  auto second = Created(kTool);
  FileKnowledgeRecord firstAnswer;
  FileKnowledgeRecord secondAnswer;
  auto asking =
      std::async(std::launch::async, [&] { return first->RequestHostAnalysis(kTool, 2, 4, firstAnswer, nullptr); });
  // Until two waiters are registered on the manual clock, the first request may not have made its
  // pending entry, and the second caller could start a request of its own.
  ASSERT_TRUE(clock.AwaitWaiters(2));  // the request's wait step and the late answer
  auto joining =
      std::async(std::launch::async, [&] { return second->RequestHostAnalysis(kTool, 2, 4, secondAnswer, nullptr); });
  while (PendingHostAnalysisWaiters(kTool) < 2) std::this_thread::yield();
  // The clock moves 1000 ms at a time whenever anything waits: the third step takes it past 2500
  // ms, the late answer is delivered and both callers wake.
  while (asking.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    if (clock.Manual().WaiterCount() > 0) clock.Advance(1000);
  }
  EXPECT_EQ(asking.get(), 0u);
  EXPECT_EQ(joining.get(), 0u);
  // One CreateAnalysis for two callers: the second took the first one's answer, including mwClass,
  // and the pending entry was removed.
  EXPECT_EQ(Analyses(), 1u);
  EXPECT_EQ(firstAnswer.detectionId, 0x42u);
  EXPECT_EQ(secondAnswer.detectionId, 0x42u);
  EXPECT_EQ(secondAnswer.mwClass, 100u);
  EXPECT_EQ(PendingHostAnalysisCount(), 0u);
}

TEST_F(OperationFileRecordsTest, TheMergeMapsTheSourceAndResetsOnCode9) {
  auto operation = Created(kTool);
  FileRecord* record = nullptr;
  uint8_t found = 0;
  // The last argument 0 is passed here to every file lookup, with the found byte given but not
  // checked.
  ASSERT_EQ(operation->FindFileRecordForPath(kTool, &record, &found, 0), 0u);
  ASSERT_NE(record, nullptr);

  FileKnowledgeRecord answer;
  InitFileKnowledgeRecord(answer);
  answer.mwClass = 30;
  answer.mwType = 32;
  answer.detectionId = 0x99;
  answer.finalTech = 0x03077000;
  answer.flags = 0x40;
  // presentMask says which flag bits the answer knows about: 0x40 and 0x200. flags sets 0x40 only,
  // so after the merge 0x200 is clear and 0x40 set.
  answer.presentMask = 0x240;
  operation->MergeRecordUpdate(answer, record);
  // mwClass 30 becomes state 5 and classification 0x03077000 becomes class 3; the sub-kind 32 is
  // stored unchanged.
  EXPECT_EQ(record->image[kFileStateOffset], 5);
  EXPECT_EQ(ImageU32(record->image, kFileClassOffset), 3u);
  EXPECT_EQ(ImageU32(record->image, kFileThirdValueOffset), 32u) << "the store keeps the sub-kind";
  EXPECT_EQ(FileRecordFlags(*record) & 0x240, 0x40u);

  // Recommended code 9 makes the merge clear the state, class, detection and sub-kind even though
  // mwClass is set to 100 here; the verdict time is still written.
  answer.recommended = 9;
  answer.mwClass = 100;
  operation->MergeRecordUpdate(answer, record);
  EXPECT_EQ(record->image[kFileStateOffset], 0);
  EXPECT_EQ(ImageU32(record->image, kFileClassOffset), 0u);
  EXPECT_EQ(ImageU32(record->image, kFileDetectionOffset), 0u);
  EXPECT_EQ(ImageU32(record->image, kFileThirdValueOffset), 0u);
  EXPECT_NE(ImageU64(record->image, kFileVerdictTimeOffset), 0u);
  // The merge left the record as it was before the lookup's reference, so it is released without
  // write-back.
  ReleaseFileRecord(record, kReleaseUnchanged);
}

// Two operations merge host answers into the same file record, each under
// its own reference, while a third thread writes every record back and
// lets it go and reads the record's fields (ThreadSanitizer watches the
// fields). The flag word always holds one answer's bits, never a mix.
TEST_F(OperationFileRecordsTest, MergesIntoOneRecordBesideReadsAndWriteBacks) {
  // Two operations, each of which takes its own reference to the same record on every lookup.
  VexoPtr<COperationInfoBase> operations[2] = {Created(kTool), Created(kTool)};
  FileRecord* first = nullptr;
  uint8_t found = 0;
  ASSERT_EQ(operations[0]->FindFileRecordForPath(kTool, &first, &found, 0), 0u);
  // The key is kept so the reader thread can reach the record straight through the tables without
  // any operation.
  const std::array<uint8_t, 16> key = TheOperationServices().FileRecordKey(first);
  // The record is released straight away; the threads below each take their own references.
  ReleaseFileRecord(first, kReleaseUnchanged);

  FileKnowledgeRecord answers[2];
  for (FileKnowledgeRecord& answer : answers) {
    InitFileKnowledgeRecord(answer);
    answer.presentMask = 0x240;
  }
  answers[0].mwClass = 30;  // state 5
  answers[0].mwType = 32;
  answers[0].detectionId = 0x99;
  answers[0].finalTech = 0x03077000;
  answers[0].flags = 0x40;
  // The two answers set opposite bits inside 0x240, so seeing both bits at once can only come from
  // a torn merge.
  answers[1].mwClass = 20;  // state 3
  answers[1].detectionId = 0x77;
  answers[1].finalTech = 0x03019000;
  answers[1].flags = 0x200;

  std::atomic<bool> done{false};
  std::atomic<bool> mixed{false};
  std::thread reader([&] {
    OperationServices& services = TheOperationServices();
    while (!done.load()) {
      // Purging on every turn pushes records out of the tables, so the merging threads keep
      // reloading the record while this thread reads it.
      Tables().PurgeAllRecordTables();
      FileRecord* record = nullptr;
      // A lookup that fails during a purge just skips this turn.
      if (Tables().FindOrCreateFileRecord(key.data(), &record, 0, nullptr) != 0) continue;
      if ((services.FileRecordFlags(record) & 0x240) == 0x240) mixed.store(true);
      (void)services.FileRecordState(record);
      (void)services.FileRecordDetection(record);
      (void)services.IsFileRecordModified(record);
      ReleaseFileRecord(record, kReleaseUnchanged);
    }
  });
  auto merge = [&](int which) {
    for (int round = 0; round < 200; ++round) {
      FileRecord* record = nullptr;
      uint8_t wasFound = 0;
      if (operations[which]->FindFileRecordForPath(kTool, &record, &wasFound, 0) != 0u) continue;
      operations[which]->MergeRecordUpdate(answers[which], record);
      if ((TheOperationServices().FileRecordFlags(record) & 0x240) == 0x240) mixed.store(true);
      // kReleaseModified marks the record for write-back, which the reader's purge then performs.
      ReleaseFileRecord(record, kReleaseModified);
    }
  };
  std::thread merging(merge, 0);
  merge(1);
  merging.join();
  done.store(true);
  reader.join();
  EXPECT_FALSE(mixed.load());

  // One more answer after the others lands whole.
  FileRecord* record = nullptr;
  ASSERT_EQ(operations[0]->FindFileRecordForPath(kTool, &record, &found, 0), 0u);
  // Answer 0 merged last gives state 5 and 0x40 alone, whatever order the concurrent merges ran
  // in.
  operations[0]->MergeRecordUpdate(answers[0], record);
  EXPECT_EQ(TheOperationServices().FileRecordState(record), 5);
  EXPECT_EQ(TheOperationServices().FileRecordFlags(record) & 0x240, 0x40u);
  ReleaseFileRecord(record, kReleaseModified);
}

// A merge changes only the flag bits its answer knows: bits another holder
// sets meanwhile stay (the merge's clear-and-set is one step).
TEST_F(OperationFileRecordsTest, AMergeKeepsTheFlagBitsAnotherHolderSetsMeanwhile) {
  VexoPtr<COperationInfoBase> operation = Created(kTool);
  FileRecord* record = nullptr;
  uint8_t found = 0;
  ASSERT_EQ(operation->FindFileRecordForPath(kTool, &record, &found, 0), 0u);
  // Two answers in turn, so that every merge changes the word.
  FileKnowledgeRecord answers[2];
  for (FileKnowledgeRecord& answer : answers) {
    InitFileKnowledgeRecord(answer);
    answer.presentMask = 0x240;
  }
  answers[0].flags = 0x40;
  answers[1].flags = 0x200;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> merges{0};
  std::thread merging([&] {
    while (!done.load()) {
      // Alternating answers flip between 0x40 and 0x200, so every merge writes the flag word.
      operation->MergeRecordUpdate(answers[merges.load() % 2], record);
      merges.fetch_add(1);
    }
  });
  OperationServices& services = TheOperationServices();
  // Bits 16–31 and 48–63, none of which lie in the answers' mask 0x240, so no merge has any reason
  // to touch them.
  constexpr uint64_t kOtherBits = 0xFFFF0000FFFF0000ull;
  bool kept = true;
  for (int round = 0; round < 2000 && kept; ++round) {
    // Clears all the other bits, then sets them back one at a time, 32 separate writes that
    // overlap the running merges.
    services.ChangeFileRecordFlags(record, kOtherBits, 0);
    for (uint32_t bit = 16; bit < 32; ++bit) {
      services.SetFileRecordFlagBits(record, uint64_t{1} << bit);
      services.SetFileRecordFlagBits(record, uint64_t{1} << (bit + 32));
    }
    // A merge that read the word before these sets has written it back
    // once two more merges have ended.
    const uint64_t seen = merges.load();
    while (merges.load() < seen + 2) std::this_thread::yield();
    // A lost bit ends the loop early; otherwise 2000 rounds are run.
    kept = (services.FileRecordFlags(record) & kOtherBits) == kOtherBits;
  }
  done.store(true);
  merging.join();
  EXPECT_TRUE(kept);
  ReleaseFileRecord(record, kReleaseModified);
}

// Each case presets the record's status, asks the operation to apply a decided status under a mode
// and checks what stays: 0 takes 4; 4 stays against 3 and 12; 11 takes 3 only under mode 1 and
// stays against 12; 3 takes 13.
TEST_F(OperationFileRecordsTest, StatusFourIsFinalAndElevenGivesWayOnlyToThreeUnderMode1) {
  struct Case {
    uint32_t before;
    uint32_t decided;
    uint32_t mode;
    uint32_t after;
  };
  const Case cases[] = {
      {0, 4, 0, 4}, {4, 3, 1, 4}, {4, 12, 0, 4}, {11, 3, 1, 3}, {11, 3, 0, 11}, {11, 12, 1, 11}, {3, 13, 0, 13},
  };
  auto operation = Created(kTool, 1);
  FileRecord* record = nullptr;
  uint8_t found = 0;
  ASSERT_EQ(operation->FindFileRecordForPath(kTool, &record, &found, 0), 0u);
  for (const Case& c : cases) {
    SetImageU32(record->image, kFileStatusOffset, c.before);
    operation->ApplyRecordStatus(c.decided, c.before, record, c.mode);
    EXPECT_EQ(ImageU32(record->image, kFileStatusOffset), c.after) << c.before << " -> " << c.decided;
  }
  ReleaseFileRecord(record, kReleaseUnchanged);
}

TEST_F(OperationFileRecordsTest, TheStatusOfAFileDependsOnItsWriterButNeverForExplorer) {
  auto operation = Created(kTool, 1);
  FileRecord* writer = nullptr;
  FileRecord* file = nullptr;
  ASSERT_EQ(operation->FindFileRecordForPath(kExplorer, &writer, nullptr, 0), 0u);
  ASSERT_EQ(operation->FindFileRecordForPath(kTool, &file, nullptr, 0), 0u);
  // A writer with state 1 and status 3 gives the tool status 4.
  writer->image[kFileStateOffset] = 1;
  SetImageU32(writer->image, kFileStatusOffset, 3);
  EXPECT_EQ(operation->DecideFileRecordStatus(kTool, file, writer), 4u);
  // The second path shares only the file name with kExplorer, yet the writer's status is not
  // passed on; with nothing configured the result is 6.
  EXPECT_EQ(operation->DecideFileRecordStatus(u"C:\\Other\\explorer.exe", file, writer), 6u) << "no configuration: 6";
  ReleaseFileRecord(writer, kReleaseUnchanged);
  ReleaseFileRecord(file, kReleaseUnchanged);
}

TEST_F(OperationFileRecordsTest, AGoneFileIsFoundByItsRememberedFingerprintUnlessTheSystemProcessActs) {
  auto operation = Created(kTool);
  FileRecord* existing = nullptr;
  ASSERT_EQ(operation->FindFileRecordForPath(kTool, &existing, nullptr, 0), 0u);
  const uint8_t md5[16] = {0x11, 0x22};
  // Only the first two bytes are nonzero; the rest of the array is zero-filled, which is enough
  // for the record to count as having an MD5.
  SetFileRecordMd5(*existing, md5);  // a record without MD5 counts as not found
  FileFingerprint key{};
  std::copy_n(existing->image.begin() + kFileKeyOffset, 16, key.begin());
  const std::u16string gone = u"C:\\Tools\\gone.exe";
  // Maps the hash of the absent path to the existing record's key, the remembered fingerprint that
  // the lookup of a missing file uses.
  TheIdValueMap()->Put(HashPathKey(gone), key);

  FileRecord* found = nullptr;
  uint8_t wasFound = 0;
  EXPECT_EQ(operation->FindFileRecordForPath(gone, &found, &wasFound, 0), 0u);
  EXPECT_EQ(found, existing);
  // The found byte is 1: the record came from the tables through the fingerprint and was not
  // created.
  EXPECT_EQ(wasFound, 1);
  ReleaseFileRecord(found, kReleaseUnchanged);

  // Process id 4, the system process of the test's name: its lookup of the missing path skips the
  // fingerprint, returns VEXO_E_NO_ENTRY and leaves the out pointer null.
  auto system = Operation({.operationType = 0, .target = kTool, .image = kExplorer, .processId = 4});
  FileRecord* none = nullptr;
  EXPECT_EQ(system->FindFileRecordForPath(gone, &none, nullptr, 0), VEXO_E_NO_ENTRY);
  EXPECT_EQ(none, nullptr);
  ReleaseFileRecord(existing, kReleaseUnchanged);
}

TEST_F(OperationFileRecordsTest, HashTextsOfHashlessKindsAndUnreadableFilesAreZero) {
  // Kind 24 gets no object record at all, so each hash text is zeros of its hex length: 32 for
  // MD5, 64 for the 32-byte BLAKE2 and SHA-256.
  auto socket = Created(kTool, 24);
  EXPECT_EQ(socket->GetObjectMd5Text(), std::u16string(32, u'0'));
  EXPECT_EQ(socket->GetObjectBlake2Text(), std::u16string(64, u'0'));
  EXPECT_EQ(socket->GetObjectSha256TextChecked(), std::u16string(64, u'0'));
  EXPECT_EQ(socket->GetObjectRecord(), nullptr);
  EXPECT_FALSE(socket->HasObjectRecordKind());

  // Kind 8 has a process record kind but no object record kind.
  auto directory = Created(kTool, 8);
  EXPECT_FALSE(directory->HasObjectRecordKind());
  EXPECT_TRUE(directory->HasProcessRecordKind());

  // A file that cannot be read leaves its texts all zero.
  auto created = Created(u"C:\\Tools\\missing.exe");
  EXPECT_EQ(created->GetObjectMd5Text(), std::u16string(32, u'0'));
  EXPECT_EQ(created->GetObjectSha256TextChecked(), std::u16string(64, u'0'));
}

TEST_F(OperationFileRecordsTest, StoringHashesSkipsZeroOnesAndSaysSo) {
  auto operation = Created(kTool);
  FileRecord* record = nullptr;
  ASSERT_EQ(operation->FindFileRecordForPath(u"C:\\Data\\report.doc", &record, nullptr, 0), 0u);
  const uint8_t zeroMd5[16] = {};
  uint8_t sha256[32];
  std::memset(sha256, 0x5E, sizeof sha256);
  // The all-zero MD5 is not stored and the return value reports that, while the SHA-256 given
  // beside it is still stored.
  EXPECT_EQ(COperationInfoBase::StoreRecordHashes(record, zeroMd5, nullptr, sha256), 0x8000010Au);
  EXPECT_EQ(TheOperationServices().FileRecordSha256(record)[0], 0x5E);
  EXPECT_EQ(RecordMd5(record), std::u16string(32, u'0'));
  // With a null record nothing happens and the call reports success.
  EXPECT_EQ(COperationInfoBase::StoreRecordHashes(nullptr, zeroMd5, nullptr, nullptr), 0u);
  ReleaseFileRecord(record, kReleaseUnchanged);
}

// The facts a lookup reads in one look agree with the fields read one by one,
// as each hash arrives.
TEST_F(OperationFileRecordsTest, TheLookupFactsOfARecordAgreeWithItsFieldsAsItsHashesArrive) {
  auto operation = Created(kTool);
  OperationServices& services = TheOperationServices();
  FileRecord* record = nullptr;
  ASSERT_EQ(operation->FindFileRecordForPath(u"C:\\Data\\report.doc", &record, nullptr, 0), 0u);
  services.SetFileRecordStatus(record, 6);
  services.SetFileRecordState(record, 2);
  uint8_t md5[16];
  uint8_t blake2s[32];
  uint8_t sha256[32];
  std::memset(md5, 0x11, sizeof md5);
  std::memset(blake2s, 0x22, sizeof blake2s);
  std::memset(sha256, 0x33, sizeof sha256);
  struct Step {
    const uint8_t* md5;
    const uint8_t* blake2s;
    const uint8_t* sha256;
    bool md5Missing, blake2sMissing, sha256Missing;
  };
  // Null arguments store nothing, so each step adds one hash and keeps the earlier ones: the
  // missing flags go from all three to none. The status and state set above stay the same
  // throughout.
  const Step steps[] = {
      {nullptr, nullptr, nullptr, true, true, true},
      {md5, nullptr, nullptr, false, true, true},
      {nullptr, nullptr, sha256, false, true, false},
      {nullptr, blake2s, nullptr, false, false, false},
  };
  for (const Step& step : steps) {
    COperationInfoBase::StoreRecordHashes(record, step.md5, step.blake2s, step.sha256);
    const OperationServices::FileRecordLookupFacts facts = services.FileRecordFacts(record);
    EXPECT_EQ(facts.status, services.FileRecordStatus(record));
    EXPECT_EQ(facts.status, 6u);
    EXPECT_EQ(facts.state, services.FileRecordState(record));
    EXPECT_EQ(facts.state, 2u);
    EXPECT_EQ(facts.md5Missing, step.md5Missing);
    EXPECT_EQ(facts.blake2sMissing, step.blake2sMissing);
    EXPECT_EQ(facts.sha256Missing, step.sha256Missing);
  }
  // A null record gives every hash missing and status 0.
  const OperationServices::FileRecordLookupFacts none = services.FileRecordFacts(nullptr);
  EXPECT_TRUE(none.md5Missing && none.blake2sMissing && none.sha256Missing);
  EXPECT_EQ(none.status, 0u);
  ReleaseFileRecord(record, kReleaseUnchanged);
}

TEST_F(OperationFileRecordsTest, ACreationFromATrackedWritersPathMarksTheContentAndTheRecord) {
  // An answer for every path gives the records of this act a class and keeps the act from failing.
  host.AnalysisObjects().Script(2, u"", Answer({{u"MWClass", U32(100)}}));
  auto operation = Created(kTool);
  PathRecord* path = nullptr;
  ASSERT_EQ(Tables().FindOrCreatePathRecordByText(kTool, &path, nullptr), 0);
  // Flag 0x10 on the tool's path record marks the path as a tracked writer's; handing it to the
  // operation lets the act pass the mark on.
  SetPathRecordFlags(*path, 0x10, 0);
  operation->SetPathRecords(path, nullptr);
  ASSERT_EQ(ActProcessOrPeCreated(*operation), 0u);

  FileRecord* object = operation->GetObjectRecord();
  // The object record takes the path's 0x10 mark, and the path is marked executed with 0x4000.
  EXPECT_NE(FileRecordFlags(*object) & 0x10, 0u);
  EXPECT_NE(PathRecordFlags(*path) & 0x4000, 0u) << "executed";
  const std::array<uint8_t, 16> md5 = TheOperationServices().FileRecordMd5(object);
  // The check for the content's MD5 among the process records returns 0 in this case.
  EXPECT_EQ(IsProcessRecordMarked(&Tables(), md5.data()), 0u) << "every copy of the content is tracked";
}

TEST_F(OperationFileRecordsTest, TheHeaderOfALoadedImageSaysWhetherItIsAPeFileAndADll) {
  struct Case {
    const char16_t* path;
    uint32_t kind;
    uint32_t status;
    uint32_t flags;
    uint32_t kindAfter;
    bool armRecord;
  };
  // Low flag bits as these cases show: 0x1 when there is no PE header, 0x2 when a PE image lacks
  // the DLL bit, both when the file cannot be opened; kind 203 with native subsystem 1 turns into
  // 207.
  const Case cases[] = {
      // clang-format off
      {u"C:\\Tools\\plain.dll", 3, 0, 0x1, 3, false},              // no "MZ"
      {u"C:\\Tools\\missing.exe", 3, 0x80000000, 0x3, 3, false},   // cannot be opened: judged by name
      {u"C:\\Tools\\arm.dll", 3, 0, 0x0, 3, true},                 // an ARM64 DLL
      {u"C:\\Tools\\driver.sys", 203, 0, 0x0, 207, false},         // native: a driver load
      {u"C:\\Tools\\driver.sys", 3, 0, 0x2, 3, false},             // no DLL
      // clang-format on
  };
  host.AnalysisObjects().Script(2, u"", Answer({{u"MWClass", U32(100)}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
    auto operation = Created(c.path, c.kind);
    FileRecord* record = nullptr;
    uint8_t found = 0;
    // The record is only attached when the lookup succeeds; for the missing file it stays null and
    // the Arm check is skipped.
    if (operation->FindFileRecordForPath(c.path, &record, &found, 0) == 0) operation->SetObjectRecord(record, found);
    EXPECT_EQ(ExamineLoadedImage(*operation), c.status);
    EXPECT_EQ(operation->GetFlagsWord() & 0x3, c.flags);
    EXPECT_EQ(operation->GetKind(), c.kindAfter);
    if (record != nullptr) {
      EXPECT_EQ((FileRecordFlags(*record) & 0x08000000) != 0, c.armRecord);
    }
  }
}

// An image whose header names machine 0 or 1 is built for the host's own
// processor: on an Arm64 host its record is marked as an Arm image, on an
// x64 host not; an ARM64 or ARM Thumb-2 header marks it on either. Each case
// examines a DLL of its own, so that no record carries a mark over.
TEST_F(OperationFileRecordsTest, AnImageOfTheHostsOwnMachineIsAnArmImageOnAnArmHost) {
  struct Case {
    uint16_t native;
    uint16_t machine;
    bool armRecord;
  };
  // Machine values follow the PE standard: 0xAA64 ARM64, 0x01C4 ARM Thumb-2, 0x014C x86, 0x8664
  // x64. Machines 0 and 1 take the host's native value.
  const Case cases[] = {
      {0xAA64, 0x0000, true},  {0xAA64, 0x0001, true},  {0xAA64, 0xAA64, true},
      {0xAA64, 0x01C4, true},  {0xAA64, 0x014C, false}, {0xAA64, 0x8664, false},
      {0x8664, 0x0000, false}, {0x8664, 0x0001, false}, {0x8664, 0xAA64, true},
  };
  host.AnalysisObjects().Script(2, u"", Answer({{u"MWClass", U32(100)}}));
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "host " << std::hex << c.native << ", image " << c.machine);
    // examined0.dll, examined1.dll and so on: a fresh path each case, so each record starts
    // without the Arm mark.
    const std::u16string path = u"C:\\Tools\\examined" + Utf8ToUtf16(std::to_string(index++)) + u".dll";
    // The old scope is dropped before the new one is built, so only one simulated machine is
    // installed at a time.
    m_machine.reset();
    m_machine = std::make_unique<Os::SimMachineScope>(
        Staged().NativeMachine(c.native).File(path, PeImage(c.machine, 0x2000, 2)).Install());
    // Cached machine facts are cleared, so the new native machine is read again.
    ResetMachineFactsForTesting();
    auto operation = Created(path, 3);
    FileRecord* record = nullptr;
    uint8_t found = 0;
    ASSERT_EQ(operation->FindFileRecordForPath(path, &record, &found, 0), 0u);
    operation->SetObjectRecord(record, found);
    EXPECT_EQ(ExamineLoadedImage(*operation), 0u);
    EXPECT_EQ(operation->GetFlagsWord() & 0x3, 0u);
    EXPECT_EQ((FileRecordFlags(*record) & 0x08000000) != 0, c.armRecord);
  }
}

TEST_F(OperationFileRecordsTest, AFileMetForTheFirstTimeIsLookedUpInTheProcessHistory) {
  host.AnalysisObjects().Script(2, u"", Answer({}));
  // A writer process 2300 used the tool at time 1, so the history has an object for kTool's path.
  Host::HistoryProcess writer;
  writer.id = 2300;
  writer.imagePath = u"C:\\Tools\\writer.exe";
  host.History().Add(writer);
  Host::HistoryFileUse use;
  use.processId = 2300;
  use.path = kTool;
  use.time = 1;
  host.History().AddFileUse(use);
  ControllerLibraryState& library = ControllerLibrary();
  // Installs the host's history as the library's process history service and marks it available;
  // it is reset at the end so the library holds no reference past the test.
  library.processHistory.service = VexoPtr<IVexoInterface>(static_cast<ProcessHistoryService*>(&host.History()));
  library.processHistory.unavailable.store(false);

  auto written = Created(kTool);
  ASSERT_EQ(ActProcessOrPeCreated(*written), 0u);
  EXPECT_TRUE(written->IsHistoryAsked());
  EXPECT_FALSE(written->HasNoHistory());
  // A record met for the first time makes exactly one history query.
  EXPECT_EQ(host.Log().Count("ProcessHistoryService::ObjectOfPath"), 1u);

  auto unknown = Created(u"C:\\Data\\report.doc");
  ASSERT_EQ(ActProcessOrPeCreated(*unknown), 0u);
  // No history entry exists for this path, and the operation records that.
  EXPECT_TRUE(unknown->HasNoHistory());

  auto again = Created(kTool);  // found: not asked again
  ASSERT_EQ(ActProcessOrPeCreated(*again), 0u);
  EXPECT_FALSE(again->IsHistoryAsked());
  library.processHistory.service = nullptr;
}

TEST_F(OperationFileRecordsTest, AnOutdatedRecordIsAnalysedAgainKeepingOnlyItsKeptFlagBits) {
  host.AnalysisObjects().Script(2, u"", Answer({{u"MWClass", U32(100)}}));
  // For kind 39 the host analysis fills the record during creation.
  auto first = Created(kTool, 39);  // EXE_OPENED_SPECIAL_PROC: the analysis is its fill
  FileRecord* record = first->GetObjectRecord();
  ASSERT_NE(record, nullptr);
  const size_t asked = Analyses();
  // 0x80 is a kept bit, 0x2000000 and 0x08000000 are not: the answer knows
  // 0x2000000 (and sets neither), not 0x08000000, which is dropped all the
  // same (the bits outside the kept ones come from the new answer alone).
  SetImageU64(record->image, kFileFlagsOffset, 0x80 | 0x2000000 | 0x08000000);
  // The new answer knows 0x2000000 through the values it names but sets none of the three bits.
  host.AnalysisObjects().Script(2, kTool,
                                Answer({{u"MWClass", U32(100)}, {u"DetEvenDiscard", {0}}, {u"HasMacros", {0}}}));

  // No re-check interval is configured: a found record is due at once.
  auto again = Created(kTool, 39);
  // The same record is found and, since it counts as due, analysed again: one more CreateAnalysis.
  EXPECT_EQ(again->GetObjectRecord(), record);
  EXPECT_EQ(Analyses(), asked + 1);
  // Only the kept bit 0x80 survives; the two others are gone because bits outside the kept set
  // come from the new answer alone.
  EXPECT_EQ(FileRecordFlags(*record) & (0x80 | 0x2000000 | 0x08000000), uint64_t{0x80});
}

TEST_F(OperationFileRecordsTest, AnMd5LearntElsewhereIsStoredOnlyWhileTheFileIsUnchanged) {
  host.AnalysisObjects().Script(2, u"", Answer({}));
  auto operation = Created(kTool);
  ASSERT_EQ(ActProcessOrPeCreated(*operation), 0u);
  FileRecord* record = operation->GetObjectRecord();
  EXPECT_EQ(operation->GetObjectMd5Text(), Md5Text(kToolBytes));
  const uint8_t learnt[16] = {0xAB, 0xCD};
  // The record still matches the file, so the learnt MD5 replaces the computed one and the hex
  // text starts "abcd".
  EXPECT_TRUE(operation->StoreFileMd5(learnt));
  EXPECT_EQ(operation->GetObjectMd5Text().substr(0, 4), u"abcd") << "made again";

  // Changing one key byte makes the record stop matching the file it was made for.
  record->image[kFileKeyOffset] ^= 0xFF;  // the file is not the one the record was made for
  const uint8_t other[16] = {0x12};
  // The store is refused, the operation marks the file changed, and the earlier learnt MD5 stays
  // in the record.
  EXPECT_FALSE(operation->StoreFileMd5(other));
  EXPECT_TRUE(operation->IsFileChanged());
  EXPECT_EQ(RecordMd5(record).substr(0, 4), u"abcd");
}

TEST_F(OperationFileRecordsTest, ABufferAnalysisReadsItsAnswerAndNeedsTheService) {
  // Buffer requests use analysis kind 22, scripted here for any identity.
  host.AnalysisObjects().Script(22, u"", Answer({{u"DetectionID", U32(0x31)}, {u"MWClass", U32(20)}}));
  auto operation = Created(kTool);
  FileKnowledgeRecord answer;
  InitFileKnowledgeRecord(answer);
  EXPECT_EQ(operation->RequestHostBufferAnalysis(u"clipboard text", 1, 2, answer), 0u);
  EXPECT_EQ(answer.detectionId, 0x31u);
  EXPECT_EQ(answer.mwClass, 20u);
  EXPECT_EQ(host.Log().Count("IHostAnalysisService::CreateAnalysis"), 1u);

  ControllerLibrary().analysisService.MarkUnavailable();
  // With the service unavailable the request fails even without a text.
  EXPECT_EQ(operation->RequestHostBufferAnalysis(nullptr, 1, 2, answer), 0x80000000u);
}

// What the host receives of the request: the caller's token (else the
// event's) as the request's fourth value, and, for a buffer request without
// a text, the whole request record as the buffer.
TEST_F(OperationFileRecordsTest, TheHostReceivesTheTokenAndTheRequestRecord) {
  host.AnalysisObjects().Script(2, u"", Answer({}));
  host.AnalysisObjects().Script(22, u"", Answer({}));
  auto operation = Created(kTool);
  const auto lastParameterB = [&] {
    const std::vector<Host::HostCall> calls = host.Log().CallsOf("IHostAnalysis::SetRequestParameterB");
    // -1 stands for no call, or a call with no arguments, so a missing call cannot pass for a real
    // value.
    return calls.empty() || calls.back().arguments.empty() ? int64_t{-1} : calls.back().arguments.back();
  };

  FileKnowledgeRecord answer;
  InitFileKnowledgeRecord(answer);
  Os::HANDLE token = reinterpret_cast<Os::HANDLE>(uintptr_t{0x2468});
  ASSERT_EQ(operation->RequestHostAnalysis(u"C:\\Tools\\plain.dll", 2, 4, answer, token), 0u);
  // The token given by the caller is passed to the host as the request's fourth value.
  EXPECT_EQ(lastParameterB(), 0x2468);

  AnalysisRequest expected;
  // A request built without a token carries explorer.exe, the acting image, as text1.
  ASSERT_EQ(operation->BuildAnalysisRequest(&expected, nullptr), 0u);
  EXPECT_EQ(expected.text1, kExplorer);
  EXPECT_EQ(expected.sendFlagE, 1);
  EXPECT_EQ(expected.sendFlagF, 1);
  EXPECT_EQ(expected.sendFlagG, 0);
  AnalysisRequest withToken;
  ASSERT_EQ(operation->BuildAnalysisRequest(&withToken, token), 0u);
  EXPECT_EQ(withToken.parameterB, 0x2468u);
  // A null request pointer is refused with the failure code.
  EXPECT_EQ(operation->BuildAnalysisRequest(nullptr, token), 0x80000000u);

  const size_t buffersBefore = host.AnalysisObjects().Buffers().size();
  ASSERT_EQ(operation->RequestHostBufferAnalysis(nullptr, 1, 7, answer), 0u);
  const std::vector<std::vector<uint8_t>> buffers = host.AnalysisObjects().Buffers();
  ASSERT_EQ(buffers.size(), buffersBefore + 1);
  // The blob is two zero words, then the record.
  std::vector<uint8_t> record = AnalysisRequestBytes(expected);
  // Eight zero bytes come first, then the serialized request record.
  std::vector<uint8_t> blob(8, 0);
  blob.insert(blob.end(), record.begin(), record.end());
  EXPECT_EQ(buffers.back(), blob);
  // The image path travels in the record.
  ASSERT_GT(record.size(), 32u + 2 * expected.text1.size());
  // The record keeps text1's length in UTF-16 units at byte 28 and the text itself from byte 32;
  // only the low bytes are checked, which is enough for explorer.exe's ASCII path.
  EXPECT_EQ(record[28], static_cast<uint8_t>(expected.text1.size()));
  EXPECT_EQ(record[32], static_cast<uint8_t>(kExplorer[0]));
  // The buffer request's third argument becomes the fourth request value.
  EXPECT_EQ(lastParameterB(), 7);

  // With a text the text is the buffer's identity and no record is sent.
  ASSERT_EQ(operation->RequestHostBufferAnalysis(u"clipboard text", 1, 9, answer), 0u);
  // With a text only the eight zero bytes are sent as the buffer, and the request value follows
  // the new argument.
  EXPECT_EQ(host.AnalysisObjects().Buffers().back(), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(lastParameterB(), 9);
}

TEST_F(OperationFileRecordsTest, AProcessEndForgetsTheProcessFlagsAndMarksOfItsProcessOnly) {
  OperationGlobals& globals = *TheOperationGlobals();
  for (const uint64_t process : {uint64_t{OperationsTest::kAliceProcess}, uint64_t{OperationsTest::kBobProcess}}) {
    // Both processes get a flag and a mark, so the end of one can be seen to leave the other's
    // entries untouched.
    globals.processFlags.Set(process, 1);
    globals.processMarks.Set(process, 2);
  }
  uint32_t status = 1;
  // Kind 38 with explorer.exe as target and image ends alice's process; status starts at 1 so that
  // its reset to 0 shows the call wrote it.
  auto ended = Operation({.operationType = 38, .target = kExplorer, .image = kExplorer}, &status);  // alice's
  EXPECT_EQ(status, 0u);
  EXPECT_FALSE(globals.processFlags.Get(OperationsTest::kAliceProcess).has_value());
  EXPECT_FALSE(globals.processMarks.Get(OperationsTest::kAliceProcess).has_value());
  EXPECT_EQ(globals.processFlags.Get(OperationsTest::kBobProcess), 1u);
  EXPECT_EQ(globals.processMarks.Get(OperationsTest::kBobProcess), 2u);
}

TEST_F(OperationFileRecordsTest, ADataControlRecordKeepsTheFirst260UnitsOfItsPath) {
  // "C:\Data\" is 8 units plus 292, giving 300 units, more than the 260 kept.
  const std::u16string path = u"C:\\Data\\" + std::u16string(292, u'x');
  ASSERT_EQ(path.size(), 300u);
  DataControlRecord* record = nullptr;
  // Starts at 9, so the lookup's write of 0 (created, not found) is visible.
  uint8_t found = 9;
  ASSERT_EQ(FindDataControlRecordForPath(path, &record, &found, 0), 0u);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(found, 0);
  std::u16string stored;
  for (uint32_t unit = 0; unit < kDataControlPathUnits; ++unit) {
    const uint32_t offset = kDataControlPathOffset + 2 * unit;
    // Each unit is read as a little-endian 16-bit value, stopping at the first zero or at the
    // field's unit count.
    const char16_t value = static_cast<char16_t>(record->image[offset] | record->image[offset + 1] << 8);
    if (value == 0) break;
    stored.push_back(value);
  }
  EXPECT_EQ(stored, path.substr(0, 260));
  // The key is the hash of the whole 300-unit path, not of the 260 units stored.
  EXPECT_EQ(ImageU64(record->image, kDataControlKeyOffset), HashPathKey(path));

  DataControlRecord* again = nullptr;
  // The second lookup returns the same record and takes a second reference, so both must be
  // released.
  ASSERT_EQ(FindDataControlRecordForPath(path, &again, nullptr, 1), 0u);  // no found byte asked
  EXPECT_EQ(again, record);
  ReleaseDataControlRecord(again, kReleaseUnchanged);
  ReleaseDataControlRecord(record, kReleaseUnchanged);
}

// A configured process name is compared with the text after the path's last
// backslash; a path without one, or ending in one, has no name.
TEST(ConfiguredProcessNames, AreMatchedOnTheTextAfterTheLastBackslashOnly) {
  struct Case {
    const char16_t* path;
    const char16_t* name;
  };
  // Cases: a full path gives the text after the last backslash; no backslash, a trailing backslash
  // or an empty path gives an empty name; "\a" gives "a".
  const Case cases[] = {
      {u"C:\\Tools\\tool.exe", u"tool.exe"}, {u"tool.exe", u""}, {u"C:\\Tools\\", u""}, {u"\\a", u"a"}, {u"", u""},
  };
  for (const Case& c : cases) EXPECT_EQ(FileNameOfPath(c.path), std::u16string_view(c.name));
}

TEST(FileKnowledgeFlags, RecommendedNineSetsTheExtraFlagNotTheFirst) {
  FileKnowledgeRecord record;
  InitFileKnowledgeRecord(record);
  // Initialising sets cloudResultCode to -1 rather than leaving it at zero.
  EXPECT_EQ(record.cloudResultCode, -1);
  record.recommended = 9;
  record.sfxType = 1;
  record.isExePacker = 1;
  // With recommended 9 the first mask keeps only 0x1, leaving 0x40 and 0x200 clear, while the
  // second mask's bits 0x4 and 0x8 are both set.
  ComputeFileKnowledgeFlags(record, 0x240 | 0x1, 0x4 | 0x8);
  EXPECT_EQ(record.flags, 0x1u);
  EXPECT_EQ(record.extraFlags, 0x4u | 0x8u);
  record.recommended = 2;
  // With recommended 2, 0x40 comes through the first mask, and the extra flags stay 0 though
  // sfxType and isExePacker are still set.
  ComputeFileKnowledgeFlags(record, 0x240, 0x4);
  EXPECT_EQ(record.flags, 0x40u);
  EXPECT_EQ(record.extraFlags, 0u);
}

}  // namespace
