// The analysis of a file through the agent's path service: the service
// fills a 2354-byte confidential-information block for the path, which
// becomes the answer's block. The controller core provides the service it
// bound (version 2 and later can analyse).
#pragma once

#include <cstdint>
#include <string_view>

#include "controller/operations/file_knowledge_record.h"
#include "platform/maker/kvxolag/kvxolag.h"

namespace Vexo::Controller {

inline constexpr uint32_t kPathServiceBlockBytes = 2354;
inline constexpr uint32_t kPathServiceBlockVersion = 4;
inline constexpr uint32_t kPathServiceFlagOffset = 2350;

// Answers the agent's path service and its version; false when none is
// bound.
using AgentPathServiceProvider = bool (*)(AgentPathService** service, uint32_t* version);
// Installs the provider (null: no path service) and answers the one it
// replaces.
AgentPathServiceProvider InstallAgentPathServiceProvider(AgentPathServiceProvider provider);

// Fills `answer`'s confidential block from `service`: a zero-filled block
// holding the version 4 at its start and `flag` as a u32 at its end, handed
// to the service for the path without a leading "\\?\" or "\??\" and an
// empty second text. 0 when it was filled; 0x80000109 without a service of
// version 2 or later; 0x80000000 when the service did not fill it. The
// answer is left unchanged on failure.
uint32_t AnalyzeWithPathService(const AgentPathService* service, uint32_t version, std::u16string_view path,
                                FileKnowledgeRecord& answer, uint8_t flag);
// The same through the installed provider.
uint32_t AnalyzeWithPathService(std::u16string_view path, FileKnowledgeRecord& answer, uint8_t flag);

}  // namespace Vexo::Controller
