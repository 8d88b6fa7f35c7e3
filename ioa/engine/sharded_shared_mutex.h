// The engine's tables take the framework's reader/writer lock with per-thread
// reader counts.
#pragma once

#include "framework/sharded_shared_mutex.h"

namespace Vexo::Ioa {

using Vexo::ShardedSharedMutex;

}  // namespace Vexo::Ioa
