// The analysis service in the shape the decoy-files plug-in speaks to it for
// the evidence analysis of an offending process. The service and the
// behaviour are those of hostapi/analysis_objects.h (same ids): the plug-in
// hands its behaviour to CreateAnalysis, asks the analysis object for the
// request interface below, fills the request and starts it. The service
// then calls the behaviour back, on its own threads, with analysis events
// that offer the status view of analysis_objects.h (3: ended) or the
// verdict view below.
//
// The service's creation answers the analysis object itself, and the verdict
// view shares its id with the controller's result view but summarises the
// analysed item's notification where that one gives a property reader: this
// shape lives in a namespace of its own, and a stand-in serves one of them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/vexo_iid.h"
#include "framework/vexo_interface.h"
#include "hostapi/analysis_objects.h"

namespace Vexo::Evidence {

// The analysis type of an evidence analysis.
inline constexpr uint32_t kEvidenceAnalysisType = 7;
// The request's text property that names the subject file.
inline constexpr uint32_t kSubjectProperty = 10;
// Keys of the request's keyed texts: the offending process's image path
// and its command line.
inline constexpr VexoIID kImagePathKey = Vexo::MakeIid("{A3B193D3-7A51-12FA-1831-E1BABFDC34D7}");
inline constexpr VexoIID kCommandLineKey = Vexo::MakeIid("{D1485898-4233-3764-A035-1D6363072CA0}");

class IAnalysisService : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{0AC21154-468A-8D05-64A7-D480990016D2}");
  // The analysis object of a new analysis of `type` around the behaviour
  // (counted for the caller), or null. The service keeps the behaviour and
  // calls it back with the analysis's events.
  virtual IVexoInterface* CreateAnalysis(uint32_t type, Analysis::IAnalysisBehaviour* behaviour) = 0;

 protected:
  ~IAnalysisService() = default;
};

// The request of one analysis, asked from the analysis object that
// CreateAnalysis gives. Every operation answers whether it was taken.
class IAnalysisRequest : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{A7AC94F4-4B6C-2341-CB85-9BA84385EF7D}");
  // A text property by number (10: the subject file).
  virtual bool SetText(uint32_t property, const char16_t* text) = 0;
  // Starts the analysis on the service given; nothing is delivered when it
  // answers false.
  virtual bool Start(IAnalysisService* service) = 0;
  // The request's mode number (the plug-in passes 1).
  virtual bool SetRequestMode(uint32_t mode) = 0;
  // A text under a 16-byte key.
  virtual bool SetKeyedText(const VexoIID& key, const char16_t* text) = 0;
  // The evidence record, copied.
  virtual bool SetEvidence(const uint8_t* bytes, uint32_t size) = 0;

 protected:
  ~IAnalysisRequest() = default;
};

// One verdict of a result.
class IAnalysisVerdict : public IVexoInterface {
 public:
  virtual uint32_t GetAction() = 0;
  virtual uint32_t GetResultValue() = 0;

 protected:
  ~IAnalysisVerdict() = default;
};

// The four words a verdict view summarises; the third is the analysed
// item's notification (not counted: valid while the event is), or null.
struct VerdictSummary {
  uint32_t word0 = 0;
  uint32_t word1 = 0;
  IVexoInterface* analysedNotification = nullptr;
  uint32_t word3 = 0;
};

class IVerdictView : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{20432EE8-4A1C-6EA7-9787-8095542CDFE5}");
  virtual uint32_t GetVerdictCount() = 0;
  // Not counted: valid while the event is; null past the end.
  virtual IAnalysisVerdict* GetVerdict(uint32_t index) = 0;
  virtual void GetSummary(VerdictSummary* summary) = 0;

 protected:
  ~IVerdictView() = default;
};

// One remote session the process history knows for an interception, as the
// host delivers it: each text is NUL-terminated within its field.
struct RemoteSessionRecord {
  static constexpr uint32_t kTextUnits = 260;
  uint32_t reserved;
  char16_t userName[kTextUnits];
  char16_t domain[kTextUnits];
  char16_t computerName[kTextUnits];
  char16_t addressText[kTextUnits];  // "10.1.2.3", "fe80::5"
};
static_assert(offsetof(RemoteSessionRecord, userName) == 4 && offsetof(RemoteSessionRecord, domain) == 524 &&
              offsetof(RemoteSessionRecord, computerName) == 1044 &&
              offsetof(RemoteSessionRecord, addressText) == 1564);

}  // namespace Vexo::Evidence
