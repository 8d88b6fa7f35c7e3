#include "controller/util/config/classification_codes.h"

namespace Vexo::Controller {
namespace {

constexpr uint32_t kAnySubKind = 0xFFFFFFFF;

// (kind, sub-kind) -> source; the first matching row wins, so a kind's
// "any sub-kind" row comes after its listed sub-kinds.
struct SourceRow {
  uint32_t kind;
  uint32_t subKind;
  uint8_t source;
};
constexpr SourceRow kSourceTable[] = {
    // clang-format off
    {20, kAnySubKind, 3},
    {30, 0x00, 1},
    {30, 0x1F, 1},
    {30, 0x23, 1},
    {30, 0x20, 5},
    {30, 0x21, 7},
    {30, 0x22, 8},
    {30, kAnySubKind, 0},
    {100, kAnySubKind, 2},
    {200, kAnySubKind, 6},
    // clang-format on
};
constexpr uint8_t kOtherSource = 0;

struct CodeRow {
  uint32_t code;
  uint32_t classification;
};
constexpr CodeRow kCodeTable[] = {
    // clang-format off
    {0x3077000, 3},
    {0x3078000, 3},
    {0x307F000, 3},
    {0x3081000, 3},
    {0x3090000, 3},
    {0x3019000, 2},
    {0x300A000, 8},
    {0x308E000, 29},
    {0x3089000, 21},
    // clang-format on
};
constexpr uint32_t kOtherClassification = 9;

}  // namespace

uint8_t MapClassificationSource(uint32_t kind, uint32_t subKind) {
  for (const SourceRow& row : kSourceTable) {
    if (row.kind == kind && (row.subKind == kAnySubKind || row.subKind == subKind)) {
      return row.source;
    }
  }
  return kOtherSource;
}

uint32_t MapClassificationCode(uint32_t code) {
  for (const CodeRow& row : kCodeTable) {
    if (row.code == code) {
      return row.classification;
    }
  }
  return kOtherClassification;
}

}  // namespace Vexo::Controller
