// Where the data-control operations still queued when the controller stopped
// are kept until the next start: common-app-data\<company>\<product>\OL\pending.ci.tmp,
// the company and product being the setup identity of the product's setup key (32-bit view).
#pragma once

#include <cstddef>
#include <string>

class IConfigurable;

namespace Vexo::Controller {

// Whole paths are at most this many units with their NUL.
inline constexpr size_t kPendingOperationsPathUnits = 260;

// The file's path; empty when the folder or the setup identity cannot be
// read, or when the whole path does not fit (then no other file is named).
std::u16string BuildPendingOperationsFilePath();

// Whether the kept operations are read back: item 0x01012023 (data control)
// read from the store; false without one or when it cannot be read.
bool IsPendingOperationsReadBackOn(IConfigurable* store);

}  // namespace Vexo::Controller
