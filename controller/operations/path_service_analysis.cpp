/*
 * Analyses a file through the agent's path service. A process-wide atomic holds the installed
 * provider function, and the path-only overload asks it for the bound service and its version. The
 * explicit overload builds the zero-filled block, writes its version word and flag word, strips a
 * long-path prefix and hands the path to the service. The block moves into the answer only when
 * the service reports success; each failure returns one of two status codes.
 */
#include "controller/operations/path_service_analysis.h"

#include <atomic>
#include <new>
#include <string>
#include <vector>

namespace Vexo::Controller {
namespace {

constexpr uint32_t kPathServiceAnalysisFailed = 0x80000000;
constexpr uint32_t kPathServiceTooOld = 0x80000109;
constexpr uint32_t kPathServiceAnalysisVersion = 2;

// Swapped atomically, so a provider can be installed or removed while analyses are loading it;
// null means no path service.
std::atomic<AgentPathServiceProvider> g_agentPathServiceProvider{nullptr};

void PutBlockWord(std::vector<uint8_t>& block, uint32_t offset, uint32_t value) {
  // Writes the value little-endian, low byte first: 4 at offset 0 gives 04 00 00 00. The flag at
  // offset 2350 fills the block's last four bytes, ending exactly at 2354.
  for (uint32_t index = 0; index < 4; ++index) block[offset + index] = static_cast<uint8_t>(value >> (8 * index));
}

}  // namespace

AgentPathServiceProvider InstallAgentPathServiceProvider(AgentPathServiceProvider provider) {
  return g_agentPathServiceProvider.exchange(provider);
}

uint32_t AnalyzeWithPathService(const AgentPathService* service, uint32_t version, std::u16string_view path,
                                FileKnowledgeRecord& answer, uint8_t flag) {
  std::vector<uint8_t> block;
  try {
    block.assign(kPathServiceBlockBytes, 0);
  } catch (const std::bad_alloc&) {
    // An allocation failure is returned as the analysis failure status instead of escaping as an
    // exception.
    return kPathServiceAnalysisFailed;
  }
  PutBlockWord(block, 0, kPathServiceBlockVersion);
  PutBlockWord(block, kPathServiceFlagOffset, flag);
  if (service == nullptr || version < kPathServiceAnalysisVersion || service->AnalyzePath == nullptr) {
    return kPathServiceTooOld;
  }
  // The agent adds the long-path prefix itself.
  if (path.starts_with(u"\\\\?\\") || path.starts_with(u"\\??\\")) path.remove_prefix(4);
  // Copied into an owned string because a view need not end in a terminator, and the service takes
  // a C string.
  const std::u16string text(path);
  if (service->AnalyzePath(text.c_str(), u"", block.data(), kPathServiceBlockBytes) == 0) {
    return kPathServiceAnalysisFailed;
  }
  answer.confidentialData = std::move(block);
  return 0;
}

uint32_t AnalyzeWithPathService(std::u16string_view path, FileKnowledgeRecord& answer, uint8_t flag) {
  AgentPathService* service = nullptr;
  uint32_t version = 0;
  const AgentPathServiceProvider provider = g_agentPathServiceProvider.load();
  if (provider == nullptr || !provider(&service, &version)) return kPathServiceTooOld;
  return AnalyzeWithPathService(service, version, path, answer, flag);
}

}  // namespace Vexo::Controller
