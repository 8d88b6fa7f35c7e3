/*
 * Converts Windows path texts between plain, extended-length and NT object forms by exact prefix
 * tests, and cuts off the last component. ToPlainPath is the common first step: both prefixed
 * forms call it before adding their prefix, so a path that already carries either prefix is
 * converted rather than prefixed twice.
 */
#include "controller/util/paths/path_text.h"

namespace Vexo::Controller {
namespace {

constexpr std::u16string_view kExtendedLengthPrefix = u"\\\\?\\";
constexpr std::u16string_view kNtObjectPrefix = u"\\??\\";
constexpr std::u16string_view kUncMarker = u"UNC\\";

std::u16string WithPrefix(std::u16string_view path, std::u16string_view prefix) {
  std::u16string plain = ToPlainPath(path);
  // A UNC path gives up its leading "\\" for "UNC\": "\\srv\share" becomes "\\?\UNC\srv\share".
  // Drive paths keep every unit after the prefix.
  if (plain.size() >= 3 && plain.starts_with(u"\\\\")) {
    return std::u16string(prefix) + std::u16string(kUncMarker) + plain.substr(2);
  }
  if (plain.size() >= 3 && plain[1] == u':' && plain[2] == u'\\') {
    return std::u16string(prefix) + plain;
  }
  return plain;
}

}  // namespace

std::u16string_view WithoutNtPathPrefix(std::u16string_view path) {
  if (path.starts_with(kExtendedLengthPrefix) || path.starts_with(kNtObjectPrefix)) {
    // Both prefixes are four units long, so one removal length serves either of them.
    path.remove_prefix(kExtendedLengthPrefix.size());
  }
  return path;
}

std::u16string StripNtPathPrefix(std::u16string_view path) { return std::u16string(WithoutNtPathPrefix(path)); }

std::u16string ToPlainPath(std::u16string_view path) {
  std::u16string plain = StripNtPathPrefix(path);
  // Example: "\\?\UNC\srv\s" loses its prefix and becomes "UNC\srv\s", then becomes "\\srv\s".
  if (std::u16string_view(plain).starts_with(kUncMarker)) {
    plain.replace(0, kUncMarker.size(), u"\\\\");
  }
  return plain;
}

std::u16string ToExtendedLengthPath(std::u16string_view path) { return WithPrefix(path, kExtendedLengthPrefix); }

std::u16string ToNtObjectPath(std::u16string_view path) { return WithPrefix(path, kNtObjectPrefix); }

std::u16string GetFileNameW(std::u16string_view path) {
  const size_t last = path.rfind(u'\\');
  return std::u16string(last == std::u16string_view::npos ? path : path.substr(last + 1));
}

std::u16string GetNameAfterLastBackslashW(std::u16string_view path) {
  const size_t last = path.rfind(u'\\');
  return last == std::u16string_view::npos ? std::u16string() : std::u16string(path.substr(last + 1));
}

}  // namespace Vexo::Controller
