// A recording stand-in of what the unknown-file submission, the servicing
// and update exclusions and the installer act reach beyond the operation.
#pragma once

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "controller/operations/antivirus_road_services.h"
#include "operations_test_support.h"

namespace OperationsTest {

// Installed for its lifetime and restored on destruction, like the other fakes; submissions,
// history flags and filter calls are recorded in the public fields.
class FakeAntivirusRoad final : public Vexo::Controller::AntivirusRoadServices {
 public:
  FakeAntivirusRoad() { m_previous = Vexo::Controller::InstallAntivirusRoadServices(this); }
  ~FakeAntivirusRoad() override { Vexo::Controller::InstallAntivirusRoadServices(m_previous); }
  FakeAntivirusRoad(const FakeAntivirusRoad&) = delete;
  FakeAntivirusRoad& operator=(const FakeAntivirusRoad&) = delete;

  // Each submission's path and MD5 are kept in order, and the answer is serviceAnswers for every
  // file.
  bool SendFileForAnalysis(std::u16string_view path, const std::array<uint8_t, 16>& md5, Vexo::Os::HANDLE) override {
    sent.emplace_back(path);
    sentMd5.push_back(md5);
    return serviceAnswers;
  }
  uint32_t PathRecordSubmissionStatus(PathRecord* record) override { return FakeRecord::Of(record).status; }
  void SetPathRecordSubmissionStatus(PathRecord* record, uint32_t status) override {
    FakeRecord::Of(record).status = status;
  }
  std::array<uint8_t, 16> PathRecordMd5(PathRecord* record) override { return FakeRecord::Of(record).md5; }
  // Every path record has key 0 here.
  uint64_t PathRecordKey(PathRecord* /*record*/) override { return 0; }
  bool HistoryProcessHasFlag(uint64_t processId, uint32_t flag) override {
    // Property 2: a process of a remote session.
    if (flag == 2) return remoteProcesses.count(processId) != 0;
    // The installer flag is answered from `flagged`; any flag other than 2 and the installer flag
    // reads as absent.
    return flag == Vexo::Controller::kHistoryInstallerProcessFlag && flagged.count(processId) != 0;
  }
  // Any flag lands in `flagged`, although only the installer flag reads it back; flagsSet keeps
  // every call in order, repeats included.
  bool SetHistoryProcessFlag(uint64_t processId, uint32_t /*flag*/) override {
    flagged.insert(processId);
    flagsSet.push_back(processId);
    return true;
  }
  // The stored facts are copied whole; an unknown process returns false and leaves `facts` as it
  // was.
  bool HistoryProcess(uint64_t processId, Vexo::Controller::RoadHistoryProcess& facts) override {
    const auto found = processes.find(processId);
    if (found == processes.end()) return false;
    facts = found->second;
    return true;
  }
  // 0 for a process with no stored type.
  uint32_t HistoryProcessType(uint64_t processId) override {
    const auto found = processTypes.find(processId);
    return found != processTypes.end() ? found->second : 0;
  }
  bool MsiStateAvailable() override { return msiState; }
  uint64_t RegisteredInstallerProcess() override { return registered; }
  void RegisterInstallerProcess(uint64_t processKey) override { registered = processKey; }
  bool MsiFilterVariablesPublished() override { return msiPublished; }
  // Clearing also forgets the registered installer, so RegisteredInstallerProcess answers 0
  // afterwards.
  void ClearInstallerPids() override {
    registered = 0;
    filterCalls.push_back(u"clear");
  }
  // Only the key's last decimal digit is recorded.
  void PublishInstallerPids(uint64_t processKey) override {
    filterCalls.push_back(u"publish " + std::u16string(1, static_cast<char16_t>(u'0' + processKey % 10)));
  }
  // The return value says whether the package test could be made; `answer` carries its result.
  bool HostPackageTest(std::u16string_view /*path*/, Vexo::Os::HANDLE, bool& answer) override {
    answer = packageAnswer;
    return packageInterface;
  }
  // The return value says whether a verdict was given; `verdictClass` carries it.
  bool HostVerdict(std::u16string_view /*path*/, Vexo::Os::HANDLE, uint8_t& verdictClass) override {
    verdictClass = verdict;
    return verdictGiven;
  }

  bool serviceAnswers = true;
  std::vector<std::u16string> sent;
  std::vector<std::array<uint8_t, 16>> sentMd5;
  std::set<uint64_t> flagged;
  std::set<uint64_t> remoteProcesses;
  std::vector<uint64_t> flagsSet;
  std::map<uint64_t, Vexo::Controller::RoadHistoryProcess> processes;
  std::map<uint64_t, uint32_t> processTypes;
  bool msiState = true;
  uint64_t registered = 0;
  bool msiPublished = true;
  std::vector<std::u16string> filterCalls;
  bool packageInterface = true;
  bool packageAnswer = false;
  bool verdictGiven = true;
  uint8_t verdict = 0;

 private:
  Vexo::Controller::AntivirusRoadServices* m_previous = nullptr;
};

}  // namespace OperationsTest
