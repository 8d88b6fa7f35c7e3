// Objects of the controller library's creation order whose layer is not
// built yet. Each stands in its place so that the life cycle runs in its
// order (the initialiser's completeness test counts it), does nothing, and
// says so in a trace when it is made and whenever it is asked for something.
// The layer that builds the real object replaces its use here.
#pragma once

#include <string>

namespace Vexo::Controller {

class NotBuiltObject {
 public:
  // `name`: the object as the controller names it ("RecordTableSet", ...).
  explicit NotBuiltObject(std::string name);
  ~NotBuiltObject();
  NotBuiltObject(const NotBuiltObject&) = delete;
  NotBuiltObject& operator=(const NotBuiltObject&) = delete;

  // Traces that `operation` was asked of the object and did nothing.
  void Call(const char* operation) const;

  const std::string& Name() const { return m_name; }

 private:
  std::string m_name;
};

}  // namespace Vexo::Controller
