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

// The host's process-information service that serves the queued
// generation's process information: without it, events of that generation
// read user token 0.
struct ProcessInfoServiceSeam {
  static void Acquire() { TraceSeam("HostProcessInfoService", "acquire process information"); }
};

// The per-process cache of user tokens and names (ProcessUserCache). The
// controller's process-information operations answer null or false without
// it, so events read user token 0.
struct ProcessUserCacheSeam {
  static void Create() { TraceSeam("ProcessUserCache", "create"); }
  static void TakeCanonizer() { TraceSeam("ProcessUserCache", "path canonizer"); }
  static void Destroy() { TraceSeam("ProcessUserCache", "destroy"); }
};

// The detection settings' own build for the detection configuration: the
// parser of the detection document, the writer of the injector
// configuration, and the publication of that configuration.
struct DetectionSettingsSeam {
  // ParseDetectionSettings: the document's detections and notification ids
  // stay empty.
  static void Parse() { TraceSeam("ParseDetectionSettings", "parse the detection document"); }
  // WriteInyectorConfig: no injector configuration text is written.
  static void WriteInjectorConfiguration() { TraceSeam("WriteInyectorConfig", "write the injector configuration"); }
  // The publication of the injector configuration (item 0x01016100) at the
  // service start and on changes of item 0x01016002.
  static void PublishInjectorConfiguration(bool publish) {
    TraceSeam("InjectorConfigPublisher", publish ? "publish injector configuration" : "withdraw injector configuration");
  }
};

// The host's process-tree lookup (remote-session flag of a process).
struct ProcessTreeSeam {
  static void IsProcessSessionRemote() { TraceSeam("process-tree lookup", "remote-session flag"); }
};

}  // namespace Vexo::IoaController
