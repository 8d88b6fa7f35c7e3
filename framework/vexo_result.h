// Result codes of the component framework. A code is a failure when its top
// bit is set: callers test success as "not negative when read as signed".
#pragma once

#include <cstdint>

namespace Vexo {

using Result = uint32_t;

inline constexpr bool Succeeded(Result code) { return static_cast<int32_t>(code) >= 0; }
inline constexpr bool Failed(Result code) { return static_cast<int32_t>(code) < 0; }

}  // namespace Vexo

inline constexpr uint32_t VEXO_OK = 0x00000000;
inline constexpr uint32_t VEXO_E_FAIL = 0x80000000;                        // general failure, archive status
inline constexpr uint32_t VEXO_E_SIZE_QUERY = 0x80000001;                  // outside size query: needed size answered
inline constexpr uint32_t VEXO_E_INVALIDARG = 0x80000101;                  // null out pointer, index out of range
inline constexpr uint32_t VEXO_E_BUFFER_TOO_SMALL = 0x80000102;            // also out of memory, no controller
inline constexpr uint32_t VEXO_E_OUT_OF_MEMORY = VEXO_E_BUFFER_TOO_SMALL;  // the same code where memory ran out
inline constexpr uint32_t VEXO_E_NOINTERFACE = 0x80000103;
inline constexpr uint32_t VEXO_E_NOT_READY = 0x80000104;  // not ready, refused, service absent
inline constexpr uint32_t VEXO_E_MORE_DATA = 0x80000105;  // element does not fit, count written back
inline constexpr uint32_t VEXO_E_EMPTY_HOLDER = 0x80000106;
inline constexpr uint32_t VEXO_E_WRONG_VERSION = 0x80000107;
inline constexpr uint32_t VEXO_E_AGENT_INTERFACE = 0x80000109;
inline constexpr uint32_t VEXO_E_UNKNOWN_KIND = 0x8000010A;
inline constexpr uint32_t VEXO_E_MISSING_INTERFACE = 0x8000010B;
inline constexpr uint32_t VEXO_E_NULL_OBJECT = 0x8000010D;
inline constexpr uint32_t VEXO_E_NO_ENTRY = 0x8000010E;
inline constexpr uint32_t VEXO_E_RETRY_LATER = 0x80000110;  // also: another value type than asked
inline constexpr uint32_t VEXO_E_INDEX_BEYOND_RESULTS = 0x800001CA;
inline constexpr uint32_t VEXO_E_NOT_CACHED = 0x800001CB;
inline constexpr uint32_t VEXO_E_NO_RECORD = 0x80000315;
inline constexpr uint32_t VEXO_E_NOT_OWNED = 0x80000403;
inline constexpr uint32_t VEXO_E_UNKNOWN_ITEM = 0x80000406;
