/*
 * Builds the path of the file that keeps queued data-control operations across restarts, and tells
 * whether reading them back is turned on. The path joins the common application-data folder with
 * two identity texts read from a setup key in the 32-bit registry view. Any failed step, or a path
 * too long for its buffer, gives an empty path.
 */
#include "controller/util/config/pending_operations_file.h"

#include <algorithm>
#include <array>
#include <optional>

#include "managers/config_access.h"
#include "platform/os/files.h"
#include "platform/os/profiles.h"
#include "platform/os/registry.h"

namespace Vexo::Controller {
namespace {

constexpr char16_t kSetupKey[] = u"SOFTWARE\\Tarsk Software\\Setup";
constexpr uint32_t kItemDataControl = 0x01012023;
// Each identity value is read into 520 bytes.
constexpr Os::DWORD kIdentityValueBytes = 520;

// A non-empty text value of at most 520 bytes (its NUL included).
std::optional<std::u16string> ReadIdentityValue(Os::HKEY key, const char16_t* name) {
  // The array holds 260 units. The size passed below is in bytes, so the query writes no further
  // than the array.
  std::array<char16_t, kIdentityValueBytes / 2> buffer{};
  Os::DWORD type = 0;
  Os::DWORD size = kIdentityValueBytes;
  if (Os::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<Os::BYTE*>(buffer.data()), &size) !=
      Os::ERROR_SUCCESS) {
    return std::nullopt;
  }
  // The unit count comes from the byte count, capped at the array's size. The cut at the first NUL
  // then drops the terminator and anything after it.
  std::u16string text(buffer.data(), std::min<size_t>(size / 2, buffer.size()));
  if (const size_t end = text.find(u'\0'); end != std::u16string::npos) text.resize(end);
  // An empty text counts as missing, so an empty company or product never joins the path.
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::u16string BuildPendingOperationsFilePath() {
  std::array<char16_t, Os::MAX_PATH> folder{};
  if (Os::SHGetFolderPathW(nullptr, Os::CSIDL_COMMON_APPDATA, nullptr, 0, folder.data()) != 0) return {};
  std::u16string path(folder.data());
  Os::HKEY key = nullptr;
  if (Os::RegOpenKeyExW(Os::HKEY_LOCAL_MACHINE, kSetupKey, 0, Os::KEY_READ | Os::KEY_WOW64_32KEY, &key) !=
      Os::ERROR_SUCCESS) {
    return {};
  }
  const std::optional<std::u16string> company = ReadIdentityValue(key, u"InitialCompanyName");
  // The product is asked for only when the company was read, so a product present below means both
  // are.
  const std::optional<std::u16string> product =
      company.has_value() ? ReadIdentityValue(key, u"InitialProductName") : std::nullopt;
  Os::RegCloseKey(key);
  if (!product.has_value()) return {};
  path += u'\\';
  path += *company;
  path += u'\\';
  path += *product;
  // With folder F, company A and product B, the path is F\A\B\OL\pending.ci.tmp.
  path += u"\\OL";
  path += u"\\pending.ci.tmp";
  // A path cut short to fit its buffer would name another file: none then.
  if (path.size() + 1 > kPendingOperationsPathUnits) return {};
  return path;
}

bool IsPendingOperationsReadBackOn(IConfigurable* store) {
  bool on = false;
  // A store result of 0 counts as read. A missing store, a failed read or a false value all answer
  // false.
  return store != nullptr && GetConfigBoolValue(store, 0, kItemDataControl, &on) == 0 && on;
}

}  // namespace Vexo::Controller
