// The library-wide state of the IOA controller: the flags the host threads
// read, the count of calls in flight, and the objects the exports create and
// destroy. One instance per loaded library.
//
// The objects are made by CtrlInitialize and CtrlOnServiceInitEnd before the
// host delivers anything, read by calls that hold an in-flight reference,
// and freed by CtrlFinalize only after the in-flight count is closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "controller/util/system/process_user_cache.h"
#include "framework/vexo_ptr.h"
#include "hostapi/configuration.h"
#include "hostapi/detection_report_sink.h"
#include "hostapi/host_time_service.h"
#include "hostapi/injector_config_publisher.h"
#include "hostapi/notification_object_service.h"
#include "hostapi/path_canonizer.h"
#include "ioa/controller/in_flight_gate.h"
#include "ioa/controller/ioa_config_manager.h"

namespace Vexo::IoaController {

class AnalysisServiceHolder;
class CIOAController;
class CNotifMgrPLG;
class DetectionConfig;

// The host services fetched at service start (each null when the host does
// not answer its id).
struct HostServices {
  VexoPtr<PathCanonizer> canonizer;
  VexoPtr<NotificationObjectService> notificationObjects;
  VexoPtr<DetectionReportSink> reportSink;
  VexoPtr<HostTimeService> timeService;
  VexoPtr<IVexoInterface> urlCheck;                    // used by URL enrichment
  VexoPtr<InjectorConfigPublisher> injectorPublisher;  // used by the detection configuration

  // Releases what is held and asks the host again for each, but the
  // injector publisher: service start fetches that after the configuration
  // manager's start handling.
  void Fetch(IVexoInterface* host);
  void ReleaseAll();
};

struct LibraryState {
  LibraryState();
  ~LibraryState();
  LibraryState(const LibraryState&) = delete;
  LibraryState& operator=(const LibraryState&) = delete;

  // Set from pre-stop until the next initialisation: no report is sent.
  std::atomic<bool> stopping{false};
  // Items 0x01016002 and 0x01012001: notifications are processed only while set.
  std::atomic<bool> enabled{false};
  InFlightGate inFlight;

  // Given to CtrlInitialize; kept without a reference of the library's own.
  IVexoInterface* host = nullptr;
  IConfigurable* store = nullptr;

  // The process users of the synchronous generation's events.
  std::unique_ptr<Controller::ProcessUserCache> processUserCache;
  VexoPtr<CConfigMgrPLG> configManager;
  VexoPtr<CNotifMgrPLG> notificationManager;
  // From agent version 03.20.00.0000 on, with both managers.
  std::unique_ptr<DetectionConfig> detectionConfig;
  // The analysis service's holder; absent when the service was not bound.
  // Shared: a request the host still holds keeps it after finalisation.
  std::shared_ptr<AnalysisServiceHolder> analysis;
  VexoPtr<CIOAController> controller;
  HostServices services;

  // The agent-version answer: -1 until decided, then 0 or 1.
  std::atomic<int32_t> agentAtLeast320{-1};
};

// Inline: every notification asks for it several times.
inline LibraryState& Library() {
  static LibraryState state;
  return state;
}

}  // namespace Vexo::IoaController
