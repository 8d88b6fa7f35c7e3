// The fill and act of a download to a file. The host reports the
// downloading process, the URL and the MD5 of what was downloaded, not the
// file's path: the fill collects the files the process (or its related
// process) used in the last minute, and the act makes the first of them
// with the downloaded MD5 the operation's target.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "controller/events/event_base.h"
#include "controller/operations/kind_functions.h"
#include "controller/operations/operation_info.h"
#include "controller/operations/operation_services.h"
#include "controller/operations/operation_trace.h"
#include "controller/rules/deep_hardening_config.h"

namespace Vexo::Controller {
namespace {

constexpr uint32_t kUrlDownloadFailed = 0x80000000;
constexpr uint32_t kUrlDownloadTracked = 0x10;
constexpr uint64_t kUrlDownloadWindowSeconds = 60;
constexpr uint64_t kUrlDownloadUnknownProcess = UINT64_MAX;

void UrlDownloadTrace(const char* text, std::u16string_view path) {
  OperationTrace().Message(kOperationTraceLife, Os::kTraceLevelVerbose, kOperationTraceTrackedWriter,
                           "download: {}: {}", text, path);
}

void UrlDownloadCollect(OperationServices& services, uint32_t processId, std::list<std::u16string>& list) {
  std::vector<std::u16string> paths;
  services.HistoryCollectProcessFiles(processId, kUrlDownloadWindowSeconds, paths);
  for (std::u16string& path : paths) list.push_back(std::move(path));
}

}  // namespace

uint32_t FillUrlDownload(COperationInfoBase& operation) {
  OperationServices& services = TheOperationServices();
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return kOperationNoEvent;
  if (event->GetUrl().empty()) return kUrlDownloadFailed;

  // Downloaded content counts as written by a tracked writer.
  if (services.HashStatesAvailable()) services.SetHashStateFlags(event->GetMd5(), kUrlDownloadTracked, 0);

  std::u16string path = u"<unknown>";
  const uint32_t processId = static_cast<uint32_t>(event->GetProcessKey());
  std::u16string image;
  if (services.HistoryProcessImage(processId, image)) {
    if (!image.empty()) path = image;
    std::list<std::u16string>& list = operation.GetHistoryList();
    UrlDownloadCollect(services, processId, list);
    if (list.empty()) {
      // The file may have been written by the process's related one (a
      // browser's main process).
      UrlDownloadTrace("no file of the downloading process in the last minute", path);
      const uint64_t related = services.HistoryRelatedProcessId(processId);
      std::u16string relatedImage;
      if (related != kUrlDownloadUnknownProcess &&
          services.HistoryProcessImage(static_cast<uint32_t>(related), relatedImage)) {
        UrlDownloadCollect(services, static_cast<uint32_t>(related), list);
        if (!list.empty()) {
          event->SetProcessKey(static_cast<uint32_t>(related));
          path = relatedImage;
        }
      }
    }
  }
  event->SetPath(path);
  operation.ClearCanonicalProcessPath();
  return 0;
}

uint32_t ActUrlDownload(COperationInfoBase& operation) {
  OperationServices& services = TheOperationServices();
  CEventBase* event = operation.GetEvent();
  if (event == nullptr) return kOperationNoEvent;
  const uint32_t status = operation.ResolveProcessRecord();
  if (!OperationSucceeded(status)) return status;

  const uint8_t* downloaded = event->GetMd5();
  for (const std::u16string& candidate : operation.GetHistoryList()) {
    FileRecord* record = nullptr;
    uint8_t found = 0;
    std::array<uint8_t, 16> md5{};
    if (OperationSucceeded(operation.ResolveFileRecord(candidate, &record, &found, 1)) && record != nullptr) {
      md5 = services.FileRecordMd5(record);
      services.ReleaseFileRecord(record, kRecordUnchanged);
    }
    if (std::memcmp(md5.data(), downloaded, md5.size()) != 0) continue;

    const DeepHardeningConfig* config = TheDeepHardeningConfig();
    if (config != nullptr && config->IsListedExtension(candidate)) {
      PathRecord* pathRecord = nullptr;
      uint8_t pathFound = 0;
      if (services.FindOrCreatePathRecordByText(candidate, &pathRecord, &pathFound) >= 0 && pathRecord != nullptr) {
        if (pathFound == 0) services.SetPathRecordNewFile(pathRecord, event->IsNewFile() ? 1 : 0);
        services.SetPathRecordFlagBits(pathRecord, kUrlDownloadTracked, 0);
        services.ReleasePathRecord(pathRecord, kRecordModified);
      }
    }
    UrlDownloadTrace("the downloaded file", candidate);
    event->SetTargetPath(candidate);
    operation.ClearCanonicalTargetPath();
    break;
  }
  return status;
}

}  // namespace Vexo::Controller
