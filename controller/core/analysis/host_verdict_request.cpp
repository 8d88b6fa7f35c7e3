/*
 * Asks the shared analysis service for a stored verdict on a file. The request is built with kind
 * 3, the caller's context and flag, then the returned analysis object's file-knowledge record is
 * read, and its class and type are mapped to a verdict class. Any failure along the way returns
 * false.
 */
#include "controller/core/analysis/host_verdict_request.h"

#include "controller/operations/file_knowledge_record.h"
#include "controller/util/config/classification_codes.h"

namespace Vexo::Controller {
namespace {

constexpr uint32_t kVerdictRequestKind = 3;
constexpr uint32_t kVerdictAnalysisKind = 2;
constexpr uint32_t kVerdictParameterA = 4;

}  // namespace

bool RequestHostVerdict(const SharedAnalysisServiceHolder& holder, const std::u16string& path, uint32_t context,
                        uint8_t flag, uint8_t& verdictClass) {
  // Cleared first, so every false return leaves the class at 0.
  verdictClass = 0;
  if (holder == nullptr || !holder->IsAvailable() || holder->Service() == nullptr) return false;
  AnalysisRequest request;
  InitAnalysisRequest(&request);
  request.kind = kVerdictRequestKind;
  request.number1 = context;
  request.wantsType5 = 1;
  request.wantsType2 = flag;
  CAnalysisBehaviourGoodware2* analysis = nullptr;
  if (RequestGoodwareAnalysis(holder, path.c_str(), kVerdictAnalysisKind, kVerdictParameterA, &request, &analysis) !=
          0 ||
      analysis == nullptr) {
    return false;
  }
  // Takes ownership of the returned analysis so it is released on both of the returns that follow.
  auto held = VexoPtr<CAnalysisBehaviourGoodware2>::Adopt(analysis);
  FileKnowledgeRecord answer;
  InitFileKnowledgeRecord(answer);
  if (ReadFileKnowledgeRecord(holder, held.get(), answer) != 0) return false;
  // Maps the answer's class and type to a classification source.
  verdictClass = MapClassificationSource(answer.mwClass, answer.mwType);
  return true;
}

}  // namespace Vexo::Controller
