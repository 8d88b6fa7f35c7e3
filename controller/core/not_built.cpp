#include "controller/core/not_built.h"

#include "controller/core/core_trace.h"

namespace Vexo::Controller {

NotBuiltObject::NotBuiltObject(std::string name) : m_name(std::move(name)) {
  CoreTrace().Message(kCoreTraceSeams, Os::kTraceLevelInformation, kCoreTraceNotBuilt,
                      "{}: not built yet; made as an empty stand-in", m_name);
}

NotBuiltObject::~NotBuiltObject() {
  CoreTrace().Message(kCoreTraceSeams, Os::kTraceLevelVerbose, kCoreTraceNotBuilt, "{}: stand-in destroyed",
                      m_name);
}

// Only traces the request; callers get no result and no effect.
void NotBuiltObject::Call(const char* operation) const {
  CoreTrace().Message(kCoreTraceSeams, Os::kTraceLevelInformation, kCoreTraceNotBuilt,
                      "{}.{}: not built yet; nothing done", m_name, operation);
}

}  // namespace Vexo::Controller
