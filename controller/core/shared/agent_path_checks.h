// Small operations that reach the agent library through the controller's
// agent interface table (the path service's two checks, forwarders to the
// record store's finds) and the target-file analysis asked of the host's
// analysis service for an operation.
#pragma once

#include <cstdint>

#include "controller/core/shared/agent_interfaces.h"

namespace Vexo::Controller {

class COperationInfoBase;

// Whether the agent's path service knows `path`: 0 yes, 0x80000000 no;
// 0x80000109 without a path service (none bound, or version 0). A path that
// starts with "\\?\" or "\??\" is passed without those four units.
int32_t AgentCheckPath(const AgentInterfaceTable* table, const char16_t* path);
// Whether the path service is ready, with the same answers.
int32_t AgentCheckState(const AgentInterfaceTable* table);
// The same through the library's table (held while the call runs).
int32_t AgentCheckPath(const char16_t* path);
int32_t AgentCheckState();

// The record store's finds, with the caller's argument order. The caller
// makes sure the store is bound; the network-source find needs a store of
// version 8 or later and answers 0x80000109 otherwise.
int32_t StoreFindPath(const AgentInterfaceTable& table, uint32_t* id, uint8_t existingOnly, uint8_t* found,
                      uint32_t keyLow, uint32_t keyHigh);
int32_t StoreFindDataControl(const AgentInterfaceTable& table, uint32_t* id, uint8_t existingOnly, uint8_t* found,
                             uint32_t keyLow, uint32_t keyHigh);
int32_t StoreFindNetworkSource(const AgentInterfaceTable& table, uint32_t* id, uint8_t existingOnly, uint8_t* found,
                               uint32_t keyLow, uint32_t keyHigh);

// Asks the host's analysis service about the operation's target file
// (request kind 25, options 4, the event's user token) and answers the
// classification source learnt (0: nothing). A source of 1 marks the
// operation's object file record (state 1, classification 29); the answer's
// five data-control values go to the operation.
uint8_t RequestTargetAnalysis(COperationInfoBase* operation);

}  // namespace Vexo::Controller
