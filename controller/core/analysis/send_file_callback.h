// The callback handed to the host's analysis service with a file sent for
// analysis. The service reports the outcome through it; a failure, or an MD5
// computed by the analysis that differs from the one the controller expected,
// gives a file-sent line. Live callbacks are counted process-wide so that the
// finalisation waits for the service to let them go before the log object
// goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "framework/vexo_interface.h"
#include "framework/vexo_ptr.h"
#include "platform/os/win_types.h"

namespace Vexo::Controller {

// The fixed-size read by name of a result's values.
class IActuationValueReader : public IVexoInterface {
 public:
  // Fills exactly `size` bytes; false when the value is absent or of another
  // size.
  virtual bool GetFixedValue(const char16_t* name, void* buffer, uint32_t size) = 0;

 protected:
  ~IActuationValueReader() = default;
};

// The service's status of a send; its result code.
class IActuationStatus : public IVexoInterface {
 public:
  virtual uint32_t GetResultCode() = 0;

 protected:
  ~IActuationStatus() = default;
};

// What the service reports.
struct ActuationResult {
  std::u16string text;
  uint32_t type = 0;
  uint32_t second = 0;
  VexoPtr<IActuationValueReader> reader;  // may be null
};

// The same in the service's flat form.
struct FlatActuationResult {
  const char16_t* text = nullptr;
  uint32_t type = 0;
  IActuationValueReader* reader = nullptr;
  uint32_t second = 0;
};

// Result codes of a send that failed outright, and the code of a mismatch.
inline constexpr uint32_t kSendFailedCodeA = 6;
inline constexpr uint32_t kSendFailedCodeB = 8;
inline constexpr uint32_t kSendMd5MismatchCode = 0xFEA00001;

class CSendFileCallback final : public IVexoInterface {
 public:
  // Count 1; `expectedMd5` the 32 lower-case hex digits the controller knew;
  // `token` (may be null) is duplicated as an impersonation token. Raises
  // the live count.
  static VexoPtr<CSendFileCallback> Create(std::u16string expectedMd5, Os::HANDLE token);

  void AddRef() override { m_refCount.fetch_add(1, std::memory_order_relaxed); }
  uint32_t Release() override;
  uint32_t QueryInterface(VexoIID id, void** out) override { return QueryInterfaceNone(id, out); }

  // The outcome: `result` or `status` may be null.
  void OnResult(const ActuationResult* result, IActuationStatus* status);
  // Notices that only trace.
  void OnNotice(const ActuationResult* result);
  void OnSecondNotice(const ActuationResult* result);
  // Flat forms: copied into an ActuationResult (the reader held for the
  // call), then as above.
  void OnResultFlat(const FlatActuationResult* result, IActuationStatus* status);
  void OnNoticeFlat(const FlatActuationResult* result);

  const std::u16string& ExpectedMd5() const { return m_expectedMd5; }
  Os::HANDLE Token() const { return m_token; }

 private:
  CSendFileCallback(std::u16string expectedMd5, Os::HANDLE token);
  ~CSendFileCallback();

  std::atomic<uint32_t> m_refCount{1};
  const std::u16string m_expectedMd5;
  Os::HANDLE m_token = nullptr;
};

// The callbacks alive in the process.
uint32_t LiveSendFileCallbacks();

// Waits while callbacks are alive, in steps of 100 ms on the process clock,
// for at most `limitMs`; wakes at once when the last one goes. Answers
// whether none is left.
bool WaitForSendFileCallbacks(uint32_t limitMs);

// The file-sent line (kind 4) of a send; its writer belongs to the log
// object's inventory lines. Replaceable for tests (null: the default).
using FileSentLineWriter = void (*)(const std::u16string& expectedMd5, const std::u16string& analysisMd5, uint32_t mode,
                                    uint32_t code);
FileSentLineWriter SetFileSentLineWriter(FileSentLineWriter writer);

}  // namespace Vexo::Controller
