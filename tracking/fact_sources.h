// Where the tracking program's facts come from: the setup folder and the
// kit's activation context, the client's install path and customer data
// file, the Doorline version files and the Windows build.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/win_types.h"

namespace Vexo::Tracking {

// The kit's activation context, kept for the life of the process.
struct KitActivationContext {
  std::u16string assemblyDirectory;
  Os::HANDLE handle = Os::INVALID_HANDLE_VALUE;
  uint32_t lastError = 0;
};

// The record for the setup folder of the registry, made on the first
// success; null when the folder cannot be read.
KitActivationContext* ReadSetupPath(void* module);
void CreateKitActivationContext(KitActivationContext& record, void* module, const char16_t* directory);
// Drops the process's record (for tests that run the main function again).
void ForgetKitActivationContext();

// The client's install path with a final backslash (empty when unread).
std::u16string ReadClientInstallPath();
// The customer id of the customer data file, or "Unknown".
std::u16string ReadCustomerId();
// The text between the braces of the first
// "<CustomerGUID>{...}</CustomerGUID>" whose braces hold at least one
// character and no "}"; none without one.
std::optional<std::string_view> FindCustomerId(std::string_view content);
// The value of the first VERSION entry: the name in double quotes, optional
// white space, ":", optional white space and a value in double quotes with
// at least one character; none without one.
std::optional<std::string_view> FindBuildConfigVersion(std::string_view content);
std::u16string GetDoorlineVersion();
std::u16string ReadBuildConfigVersion();
std::u16string ReadProductVersionFile();
// The build number as a decimal into `text`; false (text unchanged) when
// the version cannot be read.
bool GetOsBuildNumber(std::u16string& text);
// The site id of "%Skirra_SiteId%", or none when it counts as absent.
std::optional<std::u16string> ReadSiteId();

// The file's bytes as 8-bit text; none when it cannot be opened.
std::optional<std::string> ReadWholeFile(const std::u16string& path);
// 8-bit text widened one character per byte, with no decoding.
std::u16string WidenBytes(std::string_view text);

}  // namespace Vexo::Tracking
