// The agent host stand-in as the components meet it: one host interface
// answering the host's services by interface id, the services themselves,
// and the one call log they share. Tests hand Interface() to the component
// under test and script and inspect the services.
#pragma once

#include <memory>

#include "framework/vexo_ptr.h"
#include "host/analysis_objects_service.h"
#include "host/analysis_service.h"
#include "host/call_log.h"
#include "host/config_object_service.h"
#include "host/config_service.h"
#include "host/evidence_analysis_service.h"
#include "host/filter_config_service.h"
#include "host/filter_service.h"
#include "host/host_interface.h"
#include "host/injector_publisher.h"
#include "host/notification_objects.h"
#include "host/notification_service.h"
#include "host/path_list_service.h"
#include "host/package_check.h"
#include "host/process_history.h"
#include "host/process_info_service.h"
#include "host/record_service.h"
#include "host/canonizer_engine.h"
#include "host/report_sink.h"
#include "host/url_check_service.h"
#include "host/time_service.h"
#include "host/timer_service.h"

namespace Vexo::Host {

class StandInHost {
 public:
  // The configuration subscription and store, the notification service, the
  // notification-object service, the detection-report sink, the time service,
  // the path canonizer and the filter-configuration service, installed under
  // their ids; for the plug-ins also the record service, the timers and the
  // configuration-object service.
  StandInHost();
  // Releases whatever the services still hold of the components (listeners,
  // consumers, sent notifications), as a host going away does.
  ~StandInHost();
  StandInHost(const StandInHost&) = delete;
  StandInHost& operator=(const StandInHost&) = delete;

  IVexoInterface* Interface() const { return m_interface.get(); }
  // The host as the behaviour-monitoring controller meets it: the same
  // services, but the analysis service's id answers AnalysisObjects(), the
  // shape that controller speaks (the IOA controller gets Analysis() under
  // the same id through Interface()).
  IVexoInterface* ControllerInterface() const { return m_controllerInterface.get(); }
  // The host as the plug-ins meet it: the same services, but the analysis
  // service's id answers EvidenceAnalyses(), the shape the decoy-files
  // plug-in speaks.
  IVexoInterface* PluginInterface() const { return m_pluginInterface.get(); }
  ConfigService& Config() const { return *m_config; }
  NotificationService& Notifications() const { return *m_notifications; }
  NotificationObjects& Objects() const { return *m_objects; }
  ReportSink& Reports() const { return *m_reports; }
  TimeService& Time() const { return *m_time; }
  CanonizerEngine& Canonizer() const { return *m_canonizer; }
  ProcessHistory& History() const { return *m_history; }
  PackageCheck& Packages() const { return *m_packageCheck; }
  AnalysisService& Analysis() const { return *m_analysis; }
  ProcessInfoService& ProcessInfo() const { return *m_processInfo; }
  InjectorPublisher& Injector() const { return *m_injector; }
  AnalysisObjectsService& AnalysisObjects() const { return *m_analysisObjects; }
  EvidenceAnalysisService& EvidenceAnalyses() const { return *m_evidenceAnalyses; }
  UrlCheck& UrlChecks() const { return *m_urlCheck; }
  FilterService& Filter() const { return *m_filter; }
  // The switches of the filter's features (the service offered under the
  // filter's id; its variables go to Filter()).
  FilterConfigService& FilterSwitches() const { return *m_filterConfig; }
  PathListService& PathLists() const { return *m_pathLists; }
  RecordService& Records() const { return *m_records; }
  TimerService& Timers() const { return *m_timers; }
  ConfigObjectService& ConfigObjects() const { return *m_configObjects; }
  CallLog& Log() const { return *m_log; }
  const std::shared_ptr<CallLog>& SharedLog() const { return m_log; }

  // The host stops answering the id (a host without that service), through
  // every interface.
  void Withhold(const VexoIID& id) {
    m_controllerInterface->Withdraw(id);
    m_pluginInterface->Withdraw(id);
    m_interface->Withdraw(id);
  }

 private:
  std::shared_ptr<CallLog> m_log;
  VexoPtr<ConfigService> m_config;
  VexoPtr<NotificationService> m_notifications;
  VexoPtr<NotificationObjects> m_objects;
  VexoPtr<ReportSink> m_reports;
  VexoPtr<TimeService> m_time;
  VexoPtr<CanonizerEngine> m_canonizer;
  VexoPtr<ProcessHistory> m_history;
  VexoPtr<PackageCheck> m_packageCheck;
  VexoPtr<AnalysisService> m_analysis;
  VexoPtr<ProcessInfoService> m_processInfo;
  VexoPtr<InjectorPublisher> m_injector;
  VexoPtr<UrlCheck> m_urlCheck;
  VexoPtr<FilterService> m_filter;
  VexoPtr<FilterConfigService> m_filterConfig;
  VexoPtr<PathListService> m_pathLists;
  VexoPtr<RecordService> m_records;
  VexoPtr<TimerService> m_timers;
  VexoPtr<ConfigObjectService> m_configObjects;
  VexoPtr<HostInterface> m_interface;
  VexoPtr<AnalysisObjectsService> m_analysisObjects;
  VexoPtr<HostInterface> m_controllerInterface;  // over m_interface
  VexoPtr<EvidenceAnalysisService> m_evidenceAnalyses;
  VexoPtr<HostInterface> m_pluginInterface;  // over m_interface
};

}  // namespace Vexo::Host
