/*
 * Fetches and releases the host services that LibraryState holds. It also gives LibraryState its
 * constructor and destructor here, where the types behind its forward-declared members are
 * complete, so those members can be built and destroyed.
 */
#include "ioa/controller/library_state.h"

#include "ioa/controller/analysis_requests.h"
#include "ioa/controller/detection_config.h"
#include "ioa/controller/ioa_controller.h"
#include "ioa/controller/ioa_notification_manager.h"

namespace Vexo::IoaController {

namespace {

// UrlCheckService: fetched now, used by the enrichment.
constexpr VexoIID kUrlCheckServiceIid = Vexo::MakeIid("{C431A876-4FB1-6C18-1BFE-5AB300AB19E9}");

// Returns a null pointer when host is null or does not answer the id. The QueryInterface result is
// not checked, so the returned pointer alone tells whether the service was found.
VexoPtr<IVexoInterface> FetchById(IVexoInterface* host, const VexoIID& id) {
  VexoPtr<IVexoInterface> service;
  if (host != nullptr) host->QueryInterface(id, service.ReceiveVoid());
  return service;
}

}  // namespace

void HostServices::Fetch(IVexoInterface* host) {
  canonizer.QueryFrom(host);
  notificationObjects.QueryFrom(host);
  reportSink.QueryFrom(host);
  timeService.QueryFrom(host);
  urlCheck = FetchById(host, kUrlCheckServiceIid);
}

// Also clears injectorPublisher, which Fetch never sets, so after this call every member is null.
void HostServices::ReleaseAll() {
  canonizer = nullptr;
  notificationObjects = nullptr;
  reportSink = nullptr;
  timeService = nullptr;
  urlCheck = nullptr;
  injectorPublisher = nullptr;
}

LibraryState::LibraryState() = default;
LibraryState::~LibraryState() = default;

}  // namespace Vexo::IoaController
