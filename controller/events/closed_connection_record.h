// What the firewall event keeps of a closed connection for its log line. The
// events that carry no connection answer one shared zero-filled record.
#pragma once

#include <cstdint>
#include <string>

namespace Vexo::Controller {

struct ClosedConnectionRecord {
  uint64_t processUid = 0;
  std::u16string imagePath;           // written by the operation that reports the closed connection
  std::u16string canonicalImagePath;  // or "UNKNOWN_PATH"
  uint64_t bytesSent = 0;
  uint64_t bytesReceived = 0;
  std::u16string user;
  std::u16string remoteAddress;
  uint16_t destinationPort = 0;
  std::u16string remoteHost;
  uint64_t threadKey = 0;
  // The acting image's MD5 text, filled by the connection-traffic act.
  std::u16string imageMd5;
};

}  // namespace Vexo::Controller
