#include "host/stand_in_host.h"

#include "framework/vexo_ids.h"

namespace Vexo::Host {

StandInHost::StandInHost()
    : m_log(std::make_shared<CallLog>()),
      m_config(ConfigService::Create(m_log)),
      m_notifications(NotificationService::Create(m_log)),
      m_objects(NotificationObjects::Create(m_log)),
      m_reports(ReportSink::Create(m_log)),
      m_time(TimeService::Create(m_log)),
      m_canonizer(CanonizerEngine::Create(m_log)),
      m_filter(FilterService::Create(m_log)),
      m_records(RecordService::Create(m_log)),
      m_timers(TimerService::Create(m_log)),
      m_configObjects(ConfigObjectService::Create(m_log, m_config)),
      m_interface(HostInterface::Create()) {
  // Both configuration ids answer the same ConfigService object through its IConfigSubscription
  // base, so a component asking for either reaches the one store.
  m_interface->Install(Vexo::Iid::kConfigSubscription, static_cast<IConfigSubscription*>(m_config.get()));
  m_interface->Install(Vexo::Iid::kConfigTransport, static_cast<IConfigSubscription*>(m_config.get()));
  m_interface->Install(Vexo::Iid::kHostNotificationService, m_notifications.get());
  m_interface->Install(NotificationObjectService::kIid, m_objects.get());
  m_interface->Install(DetectionReportSink::kIid, m_reports.get());
  m_interface->Install(HostTimeService::kIid, m_time.get());
  m_interface->Install(PathCanonizer::kIid, m_canonizer.get());
  m_history = ProcessHistory::Create(m_log);
  m_interface->Install(ProcessHistoryService::kIid, m_history.get());
  m_analysis = AnalysisService::Create(m_log);
  m_interface->Install(HostAnalysisService::kIid, m_analysis.get());
  m_urlCheck = UrlCheck::Create(m_log);
  m_interface->Install(UrlCheckService::kIid, m_urlCheck.get());
  m_processInfo = ProcessInfoService::Create(m_log);
  m_interface->Install(HostProcessInfoService::kIid, m_processInfo.get());
  m_injector = InjectorPublisher::Create(m_log);
  m_interface->Install(InjectorConfigPublisher::kIid, m_injector.get());
  m_interface->Install(HostRecordService::kIid, m_records.get());
  m_interface->Install(HostTimerService::kIid, m_timers.get());
  m_interface->Install(HostConfigObjectService::kIid, m_configObjects.get());
  // The switches service is built over m_filter, so both speak for the same filter.
  m_filterConfig = FilterConfigService::Create(m_log, m_filter);
  m_interface->Install(HostFilterConfigService::kIid, m_filterConfig.get());
  m_pathLists = PathListService::Create(m_log);
  m_interface->Install(HostPathListService::kIid, m_pathLists.get());
  m_analysisObjects = AnalysisObjectsService::Create(m_log);
  // The layered interfaces are made only after the base has its services; what they install
  // themselves is offered only through them.
  m_controllerInterface = HostInterface::CreateOver(m_interface);
  m_controllerInterface->Install(Analysis::IHostAnalysisService::kIid, m_analysisObjects.get());
  m_packageCheck = PackageCheck::Create(m_log);
  m_controllerInterface->Install(IHostPackageCheck::kIid, m_packageCheck.get());
  m_evidenceAnalyses = EvidenceAnalysisService::Create(m_log);
  m_pluginInterface = HostInterface::CreateOver(m_interface);
  m_pluginInterface->Install(Evidence::IAnalysisService::kIid, m_evidenceAnalyses.get());
}

StandInHost::~StandInHost() {
  // Ids go first, so no component can reach a service through any interface while the services
  // below release what they hold.
  m_controllerInterface->WithdrawAll();
  m_pluginInterface->WithdrawAll();
  m_interface->WithdrawAll();
  // Analyses still running let go of the behaviours they call back.
  m_analysisObjects->Shutdown();
  m_evidenceAnalyses->Shutdown();
  m_objects->ForgetAll();
  m_config->ReleaseSubscribers();
  m_notifications->ReleaseAll();
  m_records->ReleaseAll();
  m_timers->ReleaseAll();
}

}  // namespace Vexo::Host
