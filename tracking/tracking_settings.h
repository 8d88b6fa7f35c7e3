// The program's settings that no installation fact gives: the host name (and
// port) of the event-tracking server. Nothing is built in; the program's
// environment puts the host in place before the main function runs.
#pragma once

#include <optional>
#include <string>

namespace Vexo::Tracking {

void SetTrackingServerHost(std::optional<std::u16string> host);
std::optional<std::u16string> TrackingServerHost();

}  // namespace Vexo::Tracking
