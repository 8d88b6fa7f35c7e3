/*
 * Keeps all COM state in one mutex-guarded singleton: the CoInitializeEx count, the registered
 * class factories and the injected failures by call name. A BSTR is a malloc'd block with a 4-byte
 * byte-length prefix placed just before the returned pointer, so SysFreeString and SysStringLen
 * step back kPrefix bytes. VariantChangeType converts through a sign-and-magnitude Number:
 * ReadNumber or ParseNumber fill it from the source, and StoreNumber range-checks it into the
 * target type. CoCreateInstance copies the matching factory out under the lock and calls it after
 * releasing the lock.
 */
#include "platform/os/com.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/text/text.h"

namespace Vexo::Os {
namespace {

struct ComState {
  std::mutex lock;
  // Raised by each successful CoInitializeEx and lowered by CoUninitialize, but never below zero.
  int initializeCount = 0;
  // Searched linearly; RegisterComClass keeps at most one entry per CLSID.
  std::vector<std::pair<CLSID, ComClassFactory>> classes;
  // std::less<> lets find take a string_view without building a std::string.
  std::map<std::string, HRESULT, std::less<>> failures;
};

ComState& State() {
  static ComState state;
  return state;
}

// S_OK means no failure is set for that name, and callers treat it as leave to go on.
HRESULT InjectedFailure(std::string_view call) {
  ComState& state = State();
  std::lock_guard guard(state.lock);
  auto found = state.failures.find(call);
  return found == state.failures.end() ? S_OK : found->second;
}

// A BSTR's block: the byte length, then the units and a NUL.
constexpr size_t kPrefix = sizeof(uint32_t);

// The value of a numeric or boolean variant, as a wide signed or unsigned
// number.
struct Number {
  bool negative = false;
  // Holding the absolute value lets both INT64_MIN and UINT64_MAX fit; -5 is stored as {true, 5}.
  uint64_t magnitude = 0;
};

bool ReadNumber(const VARIANT& value, Number& out) {
  switch (value.vt) {
    case VT_I4:
      // Negating in int64 keeps LONG's minimum in range: -2147483648 becomes magnitude 2147483648.
      out = {value.lVal < 0, value.lVal < 0 ? uint64_t(-int64_t(value.lVal)) : uint64_t(value.lVal)};
      return true;
    case VT_UI4:
      out = {false, value.ulVal};
      return true;
    case VT_I8:
      // Unsigned subtraction turns INT64_MIN into 9223372036854775808 without signed overflow.
      out = {value.llVal < 0, value.llVal < 0 ? uint64_t(0) - uint64_t(value.llVal) : uint64_t(value.llVal)};
      return true;
    case VT_UI8:
      out = {false, value.ullVal};
      return true;
    case VT_BOOL:
      // A true VT_BOOL reads as -1 (negative, magnitude 1), so converting it to VT_I4 gives -1.
      out = {value.boolVal != 0, value.boolVal != 0 ? 1u : 0u};
      return true;
    default:
      return false;
  }
}

HRESULT ParseNumber(BSTR text, Number& out) {
  const std::string narrow =
      Vexo::Text::Utf16ToUtf8(text != nullptr ? std::u16string_view(text, SysStringLen(text)) : std::u16string_view());
  size_t start = 0;
  // Only spaces are trimmed; a tab at either end makes the text fail the digit check.
  while (start < narrow.size() && narrow[start] == ' ') {
    ++start;
  }
  size_t end = narrow.size();
  while (end > start && narrow[end - 1] == ' ') {
    --end;
  }
  std::string digits = narrow.substr(start, end - start);
  out.negative = !digits.empty() && digits[0] == '-';
  if (out.negative || (!digits.empty() && digits[0] == '+')) {
    digits.erase(0, 1);
  }
  // A lone sign such as "+" leaves no digits, and inner spaces such as "1 2" fail the digit check;
  // both give DISP_E_TYPEMISMATCH.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
    return DISP_E_TYPEMISMATCH;
  }
  // strtoull only sets errno on error, so it is cleared first; "18446744073709551616" sets ERANGE
  // and gives DISP_E_OVERFLOW.
  errno = 0;
  out.magnitude = std::strtoull(digits.c_str(), nullptr, 10);
  if (errno == ERANGE) {
    return DISP_E_OVERFLOW;
  }
  // "-0" loses its sign here, so it can still be stored into the unsigned types.
  if (out.magnitude == 0) {
    out.negative = false;
  }
  return S_OK;
}

HRESULT StoreNumber(const Number& number, VARTYPE type, VARIANT& out) {
  const uint64_t magnitude = number.magnitude;
  switch (type) {
    case VT_I4:
      // A negative value may reach 0x80000000 (-2147483648), while a positive one stops at
      // 0x7FFFFFFF.
      if (number.negative ? magnitude > 0x80000000ull : magnitude > 0x7FFFFFFFull) {
        return DISP_E_OVERFLOW;
      }
      out.vt = VT_I4;
      out.lVal = number.negative ? static_cast<LONG>(-static_cast<int64_t>(magnitude)) : static_cast<LONG>(magnitude);
      return S_OK;
    case VT_UI4:
      if (number.negative || magnitude > 0xFFFFFFFFull) {
        return DISP_E_OVERFLOW;
      }
      out.vt = VT_UI4;
      out.ulVal = static_cast<ULONG>(magnitude);
      return S_OK;
    case VT_I8:
      if (number.negative ? magnitude > (uint64_t{1} << 63)
                          : magnitude > uint64_t(std::numeric_limits<int64_t>::max())) {
        return DISP_E_OVERFLOW;
      }
      out.vt = VT_I8;
      // Subtracting from zero wraps the magnitude to two's complement: magnitude 1 becomes all
      // ones, which reads as -1.
      out.llVal = number.negative ? static_cast<LONGLONG>(uint64_t(0) - magnitude) : static_cast<LONGLONG>(magnitude);
      return S_OK;
    case VT_UI8:
      if (number.negative) {
        return DISP_E_OVERFLOW;
      }
      out.vt = VT_UI8;
      out.ullVal = magnitude;
      return S_OK;
    case VT_BOOL:
      out.vt = VT_BOOL;
      // Any non-zero value becomes VARIANT_TRUE (-1), so 5 stores as -1.
      out.boolVal = magnitude != 0 ? -1 : 0;
      return S_OK;
    case VT_BSTR: {
      // A '-' is written only for negatives; zero never carries a sign after ParseNumber.
      std::string text = (number.negative ? "-" : "") + std::to_string(magnitude);
      const std::u16string wide = Vexo::Text::Utf8ToUtf16(text);
      out.vt = VT_BSTR;
      out.bstrVal = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
      return out.bstrVal != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

}  // namespace

BSTR SysAllocString(LPCWSTR text) {
  if (text == nullptr) {
    return nullptr;
  }
  return SysAllocStringLen(text, static_cast<UINT>(std::u16string_view(text).size()));
}

BSTR SysAllocStringLen(LPCWSTR text, UINT length) {
  // The cap keeps the byte length, length times 2, inside the 32-bit prefix.
  if (length > 0x3FFFFFF0u) {
    return nullptr;
  }
  // The block holds the prefix, the units and a NUL; length 3 needs 4 + 4 * 2 = 12 bytes.
  auto* block = static_cast<uint8_t*>(std::malloc(kPrefix + (size_t{length} + 1) * sizeof(char16_t)));
  if (block == nullptr) {
    return nullptr;
  }
  const uint32_t bytes = length * static_cast<uint32_t>(sizeof(char16_t));
  std::memcpy(block, &bytes, kPrefix);
  auto* units = reinterpret_cast<char16_t*>(block + kPrefix);
  if (text != nullptr) {
    std::memcpy(units, text, size_t{length} * sizeof(char16_t));
  } else {
    // With no source text, the requested number of units is zero-filled.
    std::memset(units, 0, size_t{length} * sizeof(char16_t));
  }
  units[length] = u'\0';
  // Callers get a pointer to the units, not to the block start; SysFreeString reverses this
  // offset.
  return units;
}

void SysFreeString(BSTR text) {
  if (text != nullptr) {
    std::free(reinterpret_cast<uint8_t*>(text) - kPrefix);
  }
}

UINT SysStringLen(BSTR text) {
  if (text == nullptr) {
    return 0;
  }
  uint32_t bytes = 0;
  std::memcpy(&bytes, reinterpret_cast<uint8_t*>(text) - kPrefix, kPrefix);
  return bytes / sizeof(char16_t);
}

void VariantInit(VARIANT* value) {
  if (value != nullptr) {
    value->vt = VT_EMPTY;
    // Zeroing the 8-byte integer member clears any stale payload left in the union.
    value->ullVal = 0;
  }
}

HRESULT VariantClear(VARIANT* value) {
  if (value == nullptr) {
    return E_POINTER;
  }
  if (value->vt == VT_BSTR) {
    SysFreeString(value->bstrVal);
  } else if ((value->vt == VT_UNKNOWN || value->vt == VT_DISPATCH) && value->punkVal != nullptr) {
    value->punkVal->Release();
  }
  VariantInit(value);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* destination, const VARIANT* source) {
  if (destination == nullptr || source == nullptr) {
    return E_POINTER;
  }
  // The shallow copy is deepened below: a BSTR gets its own allocation, and an interface gets an
  // AddRef.
  VARIANT copy = *source;
  if (source->vt == VT_BSTR && source->bstrVal != nullptr) {
    copy.bstrVal = SysAllocStringLen(source->bstrVal, SysStringLen(source->bstrVal));
    if (copy.bstrVal == nullptr) {
      return E_OUTOFMEMORY;
    }
  } else if ((source->vt == VT_UNKNOWN || source->vt == VT_DISPATCH) && source->punkVal != nullptr) {
    source->punkVal->AddRef();
  }
  // The destination is cleared only after the copy exists, so destination == source works, and a
  // failed allocation leaves the destination unchanged.
  VariantClear(destination);
  *destination = copy;
  return S_OK;
}

HRESULT VariantChangeType(VARIANT* destination, const VARIANT* source, WORD /*flags*/, VARTYPE type) {
  if (destination == nullptr || source == nullptr) {
    return E_POINTER;
  }
  // Equal types are copied even when ReadNumber would not know them, such as VT_EMPTY to VT_EMPTY.
  if (source->vt == type) {
    if (destination == source) {
      return S_OK;
    }
    return VariantCopy(destination, source);
  }
  Number number;
  // A BSTR source is parsed as decimal; any other source must be one of the five types ReadNumber
  // accepts.
  if (source->vt == VT_BSTR) {
    const HRESULT parsed = ParseNumber(source->bstrVal, number);
    if (!SUCCEEDED(parsed)) {
      return parsed;
    }
  } else if (!ReadNumber(*source, number)) {
    return DISP_E_TYPEMISMATCH;
  }
  // The result is built apart, so any conversion failure leaves the destination untouched.
  VARIANT result;
  VariantInit(&result);
  const HRESULT stored = StoreNumber(number, type, result);
  if (!SUCCEEDED(stored)) {
    return stored;
  }
  // In place (destination == source) this frees the source's old value, which
  // `result` no longer needs.
  VariantClear(destination);
  *destination = result;
  return S_OK;
}

HRESULT CoInitializeEx(LPVOID reserved, DWORD /*coInit*/) {
  if (reserved != nullptr) {
    return E_INVALIDARG;
  }
  const HRESULT failure = InjectedFailure("CoInitializeEx");
  if (!SUCCEEDED(failure)) {
    return failure;
  }
  ComState& state = State();
  std::lock_guard guard(state.lock);
  // Only the call that moves the count off zero answers S_OK; later ones answer S_FALSE.
  return state.initializeCount++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  ComState& state = State();
  std::lock_guard guard(state.lock);
  // An unmatched CoUninitialize leaves the count at zero.
  if (state.initializeCount > 0) {
    --state.initializeCount;
  }
}

HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR, LONG, void*, void*, DWORD, DWORD, void*, DWORD, void*) {
  const HRESULT failure = InjectedFailure("CoInitializeSecurity");
  if (!SUCCEEDED(failure)) {
    return failure;
  }
  ComState& state = State();
  std::lock_guard guard(state.lock);
  // An injected failure takes precedence; otherwise a prior CoInitializeEx is required.
  return state.initializeCount > 0 ? S_OK : CO_E_NOTINITIALIZED;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD /*context*/, REFIID iid, LPVOID* object) {
  if (object == nullptr) {
    return E_POINTER;
  }
  *object = nullptr;
  if (outer != nullptr) {
    return static_cast<HRESULT>(0x80040110);  // CLASS_E_NOAGGREGATION
  }
  const HRESULT failure = InjectedFailure("CoCreateInstance");
  if (!SUCCEEDED(failure)) {
    return failure;
  }
  // The factory is copied so it can run without the state lock held.
  ComClassFactory factory;
  {
    ComState& state = State();
    std::lock_guard guard(state.lock);
    if (state.initializeCount == 0) {
      return CO_E_NOTINITIALIZED;
    }
    // The loop does not stop at a match; RegisterComClass keeps each CLSID once, so at most one
    // entry matches.
    for (const auto& [registered, make] : state.classes) {
      if (registered == clsid) {
        factory = make;
      }
    }
  }
  if (!factory) {
    return REGDB_E_CLASSNOTREG;
  }
  IUnknown* made = nullptr;
  // The factory hands over one reference. QueryInterface adds its own, and the Release below drops
  // the factory's reference whether or not the query succeeded.
  const HRESULT result = factory(&made);
  if (!SUCCEEDED(result)) {
    return result;
  }
  const HRESULT asked = made->QueryInterface(iid, object);
  made->Release();
  return asked;
}

HRESULT OleRun(IUnknown* object) {
  if (object == nullptr) {
    return E_INVALIDARG;
  }
  return InjectedFailure("OleRun");
}

void RegisterComClass(REFCLSID clsid, ComClassFactory factory) {
  ComState& state = State();
  std::lock_guard guard(state.lock);
  // An existing CLSID gets its factory replaced in place instead of gaining a second entry.
  for (auto& [registered, make] : state.classes) {
    if (registered == clsid) {
      make = std::move(factory);
      return;
    }
  }
  state.classes.emplace_back(clsid, std::move(factory));
}

void UnregisterComClass(REFCLSID clsid) {
  ComState& state = State();
  std::lock_guard guard(state.lock);
  std::erase_if(state.classes, [&](const auto& entry) { return entry.first == clsid; });
}

void SetComCallFailure(std::string_view call, HRESULT result) {
  ComState& state = State();
  std::lock_guard guard(state.lock);
  // A success code (S_OK or S_FALSE) removes the entry rather than being stored.
  if (SUCCEEDED(result)) {
    state.failures.erase(std::string(call));
  } else {
    state.failures[std::string(call)] = result;
  }
}

void ClearComCallFailures() {
  ComState& state = State();
  std::lock_guard guard(state.lock);
  state.failures.clear();
}

int ComInitializeCount() {
  ComState& state = State();
  std::lock_guard guard(state.lock);
  return state.initializeCount;
}

}  // namespace Vexo::Os
