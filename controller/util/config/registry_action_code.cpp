/*
 * Maps a code to a kind by scanning inclusive ranges in order and answering the first match. The
 * ranges do not overlap, so row order never changes the answer.
 */
#include "controller/util/config/registry_action_code.h"

namespace Vexo::Controller {
namespace {

struct ActionRow {
  uint32_t first;
  uint32_t last;
  int32_t kind;
};
constexpr ActionRow kActionTable[] = {
    // clang-format off
    {30001, 30002, 0},
    {30005, 30006, 1},
    {30003, 30004, 3},
    {30013, 30020, 3},
    {30007, 30008, 4},
    {30009, 30010, 5},
    // clang-format on
};
constexpr int32_t kOtherAction = -1;

}  // namespace

int32_t MapRegistryActionCode(uint32_t code) {
  for (const ActionRow& row : kActionTable) {
    if (code >= row.first && code <= row.last) {
      return row.kind;
    }
  }
  return kOtherAction;
}

}  // namespace Vexo::Controller
