// Seams: the objects of the library that later work builds. The exports and
// the managers call each of them at the place where the object takes part in
// the life cycle; until it is built, each operation does nothing but say so
// in a trace (flag kTraceFlagSeams), and answers what the absent object
// answers (nothing made, nothing found, nothing excluded).
#pragma once

#include <cstdint>
#include <string_view>

namespace Vexo::IoaController {

// Writes the trace line of a seam: "<object>: <operation> is not built yet".
void TraceSeam(std::string_view object, std::string_view operation);
void TraceSeam(std::u16string_view object, std::string_view operation);

// The queued (R16) controller generation. Until it is built, agents of
// version 03.20.00.0000 and later get the synchronous controller too.
struct QueuedControllerSeam {
  static void ChooseSynchronousInstead() { TraceSeam("CIOAControllerR16", "queued evaluation"); }
};

// The per-process cache of user tokens and names (ProcessUserCache). The
// controller's process-information operations answer null or false without
// it, so events read user token 0.
struct ProcessUserCacheSeam {
  static void Create() { TraceSeam("ProcessUserCache", "create"); }
  static void TakeCanonizer() { TraceSeam("ProcessUserCache", "path canonizer"); }
  static void Destroy() { TraceSeam("ProcessUserCache", "destroy"); }
};

// The IOA notification manager (CNotifMgrPLG) with its field subscriptions:
// notifications reach the library only through CtrlProcessNotification.
struct NotificationManagerSeam {
  static void Create() { TraceSeam("CNotifMgrPLG", "create"); }
  static void Subscribe() { TraceSeam("CNotifMgrPLG", "Subscribe"); }
  static void BuildSubscriptions() { TraceSeam("CNotifMgrPLG", "BuildSubscriptions"); }
  static void Unsubscribe() { TraceSeam("CNotifMgrPLG", "Unsubscribe"); }
  static void Release() { TraceSeam("CNotifMgrPLG", "release"); }
};

// The detection configuration ("KVXIOADet.dat"), its leftover files and the
// injector configuration it publishes.
struct DetectionConfigurationSeam {
  static void Load() { TraceSeam("DetectionConfig", "load"); }
  static void DeleteLeftoverDetectionFiles() { TraceSeam("DetectionConfig", "DeleteLeftoverDetectionFiles"); }
  static void PublishInjectorConfiguration(bool publish) {
    TraceSeam("DetectionConfig", publish ? "publish injector configuration" : "withdraw injector configuration");
  }
  static void Destroy() { TraceSeam("DetectionConfig", "destroy"); }
};

// The holder of the host's analysis service, and the goodware requests made
// through it: without it, no image hash is ever asked for.
struct AnalysisServiceSeam {
  static void Bind() { TraceSeam("HostAnalysisService holder", "bind"); }
  static void MarkUnavailable() { TraceSeam("HostAnalysisService holder", "mark unavailable"); }
  static void Destroy() { TraceSeam("HostAnalysisService holder", "destroy"); }
  static void RequestGoodwareClassification() { TraceSeam("HostAnalysisService holder", "goodware request"); }
};

// The enrichers of the event classes: no event gets one yet, so canonical
// paths (codes 7, 9, 28) and the enrichers' own fields stay empty.
struct EnricherSeam {
  static void Attach(std::u16string_view enricher) { TraceSeam(enricher, "attach to a new event"); }
};

// The host's process-tree lookup (remote-session flag of a process).
struct ProcessTreeSeam {
  static void IsProcessSessionRemote() { TraceSeam("process-tree lookup", "remote-session flag"); }
};

}  // namespace Vexo::IoaController
