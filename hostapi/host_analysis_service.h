// The host's analysis service: a component hands it an analysis behaviour
// of its own inside a request; the service analyses what the request names
// and calls the behaviour back with each analysis event, on its own threads.
#pragma once

#include <cstdint>

#include "framework/vexo_iid.h"
#include "framework/vexo_interface.h"

// One answer of the analysis service: the file hash it found, when any.
struct HostAnalysisAnswer {
  bool hasFileHash = false;
  uint8_t fileHash[16] = {};
};

// A component's analysis behaviour, driven by the analysis service.
class IAnalysisBehaviour : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{A7C79B48-443C-2299-B029-81A438A3CC57}");

  // Boolean and 32-bit properties by id: true when the id is known.
  virtual bool GetBoolProperty(uint32_t id, bool* value) = 0;
  virtual bool SetBoolProperty(uint32_t id, bool value) = 0;
  virtual bool GetNumberProperty(uint32_t id, uint32_t* value) = 0;
  virtual bool SetNumberProperty(uint32_t id, uint32_t value) = 0;
  // One analysis event (an answer); answers whether it was taken.
  virtual bool LoadAnalysisResult(const HostAnalysisAnswer* answer) = 0;

 protected:
  ~IAnalysisBehaviour() = default;
};

// One request: filled, then submitted; it can be cancelled while it runs.
class HostAnalysisRequest : public IVexoInterface {
 public:
  virtual void SetFlags(uint32_t flags) = 0;
  // A text item of the request (item 10: the path of the file).
  virtual void SetTextItem(uint32_t item, const char16_t* text) = 0;
  // The token value of the user the file is seen for.
  virtual void SetUserToken(uint32_t token) = 0;
  // The kind of analysis asked for, by id, with its argument.
  virtual void SetAnalysisKind(VexoIID kind, uint32_t argument) = 0;
  virtual void SetPriority(uint32_t priority) = 0;
  // Hands the request to the service (the service's own interface); false
  // when it is refused.
  virtual bool Submit(IVexoInterface* service) = 0;
  // Asks the service to give the request up; true when accepted.
  virtual bool Cancel() = 0;
  // The request's state (4: finished).
  virtual bool GetState(uint32_t* state) = 0;

 protected:
  ~HostAnalysisRequest() = default;
};

class HostAnalysisService : public IVexoInterface {
 public:
  static constexpr VexoIID kIid = Vexo::MakeIid("{0AC21154-468A-8D05-64A7-D480990016D2}");

  // A new request of `kind` around the component's behaviour, with one
  // reference for the caller; null when the service makes none.
  virtual HostAnalysisRequest* CreateRequest(uint32_t kind, IAnalysisBehaviour* behaviour) = 0;

 protected:
  ~HostAnalysisService() = default;
};
