// IConfigResult: one answer of a configuration query. The host's
// configuration store makes one per answer and appends it to the caller's
// IList<IConfigResult*>; the reader takes what it needs and releases each
// result with the root Release.
#pragma once

#include <cstdint>

#include "framework/vexo_interface.h"

class IVexoSerializable;

// The two fields follow the operation table, where readers read them
// directly; the result owns the value's count.
class IConfigResult : public IVexoInterface {
 public:
  IVexoSerializable* m_value = nullptr;  // the answer's value; may be null
  int32_t m_status = 0;                  // result code of this item; negative is a failure

 protected:
  ~IConfigResult() = default;
};
