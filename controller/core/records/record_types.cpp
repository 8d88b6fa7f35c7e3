/*
 * Builds each record from a stored image: the bytes are copied into the record's fixed-size image,
 * a longer source cut at the image size and a shorter one leaving the rest zero. Network-source
 * and account records then rebuild their attempt window from the times in the copied image.
 * References reads the reference count without the detached bit.
 */
#include "controller/core/records/record_types.h"

#include <algorithm>

#include "controller/core/records/record_table.h"

namespace Vexo::Controller {

namespace {

template <typename Image>
void CopyImage(Image& image, std::span<const uint8_t> from) {
  // A 300-byte source for a 200-byte image copies 200 bytes; a 50-byte one fills the first 50 and
  // the rest stays as the `{}` initialiser left it.
  std::copy_n(from.begin(), std::min(from.size(), image.size()), image.begin());
}

}  // namespace

uint32_t RecordHeader::References() const { return referenceCount.load(std::memory_order_acquire) & kCountMask; }

FileRecord::FileRecord(std::span<const uint8_t> from, uint8_t modifiedByte) : modified(modifiedByte) {
  CopyImage(image, from);
}
PathRecord::PathRecord(std::span<const uint8_t> from) { CopyImage(image, from); }
DataControlRecord::DataControlRecord(std::span<const uint8_t> from, uint8_t modifiedByte) : modified(modifiedByte) {
  CopyImage(image, from);
}
NetworkSourceRecord::NetworkSourceRecord(std::span<const uint8_t> from, int64_t now) {
  CopyImage(image, from);
  // The window reads the copied image rather than `from`, so times a short source lacked read as
  // zero; 400 bytes are 50 eight-byte times, and the account's 200 are 25.
  window.LoadAttempts(std::span<const uint8_t>(image).subspan(kNetworkSourceTimesOffset, 400), now);
}
AccountRecord::AccountRecord(std::span<const uint8_t> from, int64_t now) {
  CopyImage(image, from);
  window.LoadAttempts(std::span<const uint8_t>(image).subspan(kAccountTimesOffset, 200), now);
}
StateRecord::StateRecord(std::span<const uint8_t> from) { CopyImage(image, from); }

}  // namespace Vexo::Controller
