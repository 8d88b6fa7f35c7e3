// The library's requests to the host's analysis service: the holder of the
// service (bound at initialisation, marked unavailable at pre-stop and
// finalisation), and the goodware request that asks the service for the
// hash of a file and waits for the answer in one-second steps of the
// process clock. A stop wakes every request waiting at that moment, so that
// no evaluating thread outlives the stop by more than its cancellation.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include "framework/vexo_ptr.h"
#include "hostapi/host_analysis_service.h"

namespace Vexo::IoaController {

class GoodwareRequest;

// Made shared only: each request object holds its holder counted, since the
// host may keep the request and answer it after the library let the holder
// go.
class AnalysisServiceHolder : public std::enable_shared_from_this<AnalysisServiceHolder> {
 public:
  static std::shared_ptr<AnalysisServiceHolder> Create();
  AnalysisServiceHolder(const AnalysisServiceHolder&) = delete;
  AnalysisServiceHolder& operator=(const AnalysisServiceHolder&) = delete;

  // 0x80000000 without a host; otherwise the host's answer for the
  // service's id. Success makes the holder available.
  uint32_t Bind(IVexoInterface* host);
  // Unavailable from now on: the interface is released and every waiting
  // request is woken.
  void MarkUnavailable();
  bool IsAvailable() const { return !m_unavailable.load(); }

  // The hash of the file (canonical path, seen for the token's user) as the
  // analysis service answers it; false when it answers none, when the
  // service is unavailable or the library stops, and for an empty path
  // (the digest is then left as it was, or zero once a request was made).
  bool RequestGoodwareClassification(std::u16string_view path, uint32_t userToken, std::array<uint8_t, 16>& digest);

 private:
  AnalysisServiceHolder() = default;
  VexoPtr<HostAnalysisService> Service() const;
  void Register(GoodwareRequest* request);
  void Unregister(GoodwareRequest* request);

  std::atomic<bool> m_unavailable{true};
  mutable std::mutex m_mutex;
  VexoPtr<HostAnalysisService> m_service;
  std::set<GoodwareRequest*> m_waiting;
};

}  // namespace Vexo::IoaController
