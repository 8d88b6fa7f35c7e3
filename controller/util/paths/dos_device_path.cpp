/*
 * Turns a drive path into its NT device form. The device behind the letter before the first ':' is
 * looked up and the rest of the path is appended. A network redirector element is shortened to
 * MUP, and the result is stored cut at kDevicePathUnits units.
 */
#include "controller/util/paths/dos_device_path.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/os/drives.h"

namespace Vexo::Controller {
namespace {

constexpr std::u16string_view kRedirectorElement = u"\\LanmanRedirector\\;";
constexpr std::u16string_view kMup = u"MUP";

// Copies the text into out, cut at kDevicePathUnits units; NUL-terminated
// when there is room.
void Store(std::u16string_view text, char16_t* out) {
  const size_t units = std::min(text.size(), kDevicePathUnits);
  std::copy_n(text.data(), units, out);
  if (units < kDevicePathUnits) {
    out[units] = u'\0';
  }
}

}  // namespace

bool DosDeviceToPath(const char16_t* path, char16_t* out) {
  if (out == nullptr) {
    return false;
  }
  out[0] = u'\0';
  if (path == nullptr) {
    return true;
  }
  const std::u16string_view text(path);
  const size_t colon = text.find(u':');
  // A ':' at index 0 has no letter before it, so the output stays empty.
  if (colon == std::u16string_view::npos || colon == 0) {
    return true;
  }
  // The letter and its colon only: for "C:\x\y" the device of "C:" is asked, and "\x\y" is
  // appended.
  const std::u16string drive(text.substr(colon - 1, 2));
  char16_t device[kDevicePathUnits] = {};
  if (Os::QueryDosDeviceW(drive.c_str(), device, kDevicePathUnits) == 0) {
    return true;
  }
  const std::u16string_view deviceName(device, kDevicePathUnits);
  // Only the text before the first NUL is used as the device name.
  std::u16string result(deviceName.substr(0, deviceName.find(u'\0')));
  result += text.substr(colon + 1);
  if (result.size() > kDevicePathUnits) {
    result.resize(kDevicePathUnits);
  }

  // \Device\LanmanRedirector\;Z:0000000000012345\server\share\rest
  //   -> \Device\MUP\server\share\rest
  const size_t element = result.find(kRedirectorElement);
  if (element != std::u16string::npos) {
    const size_t elementStart = element + kRedirectorElement.size() - 1;  // the ';'
    const size_t elementEnd = result.find(u'\\', elementStart);
    if (elementEnd != std::u16string::npos) {
      // Everything from "LanmanRedirector" up to the backslash after the ';' session part becomes
      // "MUP". Without such a backslash the text is kept unchanged.
      result.replace(element + 1, elementEnd - (element + 1), kMup);
    }
  }
  // A result of exactly kDevicePathUnits units is stored without a NUL.
  Store(result, out);
  return true;
}

}  // namespace Vexo::Controller
