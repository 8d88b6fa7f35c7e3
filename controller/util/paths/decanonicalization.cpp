/*
 * Finds the real path behind a canonical text among the remembered paths while holding the list's
 * exclusive lock. The answer is copied into the caller's buffer only after the lock is released.
 */
#include "controller/util/paths/decanonicalization.h"

#include <algorithm>
#include <string>

#include "controller/util/text/process_locale.h"
#include "framework/vexo_result.h"

namespace Vexo::Controller {
uint32_t DecanonicalizePathForExport(RememberedPathList& list, const char16_t* text, const char16_t* suffix,
                                     char16_t* buffer, uint32_t* size) {
  if (text == nullptr || suffix == nullptr || buffer == nullptr || size == nullptr) {
    return VEXO_E_INVALIDARG;
  }
  const std::u16string canonical(text);
  const std::u16string suffixText(suffix);
  // Any first unit followed by '|' counts as this form, so "3|TEMP|x" does and "TEMP|x" does not.
  const bool digitForm = canonical.size() >= 2 && canonical[1] == u'|';
  std::u16string answer;
  {
    ExclusiveLock lock(list.Lock());
    // A suffix given with a text that is not in that form still takes the text comparison below.
    if (!suffixText.empty() && digitForm) {
      const uint64_t key = RememberedPathList::KeyOf(canonical, suffixText);
      for (const RememberedPath& entry : list.Entries()) {
        if (entry.key == key) {
          answer = entry.realPath;
          break;
        }
      }
    } else {
      const std::u16string lower = ProcessLocale::ToLower(canonical);
      for (const RememberedPath& entry : list.Entries()) {
        std::u16string_view compared(entry.canonicalLower);
        // Without that form, the entry's first two units are dropped, so "temp|a.txt" matches an
        // entry "3|temp|a.txt"; entries shorter than two units are skipped.
        if (!digitForm) {
          if (compared.size() < 2) {
            continue;
          }
          compared.remove_prefix(2);
        }
        if (compared == lower) {
          answer = entry.realPath;
          break;
        }
      }
    }
  }
  if (answer.empty()) {
    return VEXO_E_NO_ENTRY;
  }
  // A 10-unit path needs *size of at least 11; on refusal *size reports 10, the length without the
  // NUL.
  if (answer.size() + 1 > *size) {
    *size = static_cast<uint32_t>(answer.size());
    return VEXO_E_MORE_DATA;
  }
  std::copy(answer.begin(), answer.end(), buffer);
  buffer[answer.size()] = u'\0';
  *size = static_cast<uint32_t>(answer.size());
  return VEXO_OK;
}

}  // namespace Vexo::Controller
