// COM and OLE automation as a stand-alone program uses them: apartments and
// process security, in-process classes made by CLSID, and the automation
// types BSTR and VARIANT with their conversions.
//
// Classes: the stand-in of a component registers a factory for its CLSID
// (RegisterComClass); CoCreateInstance makes an object of a registered class
// and asks it for the interface wanted (REGDB_E_CLASSNOTREG for any other
// CLSID). Interfaces are C++ classes with virtual methods in the order of
// their slots, beginning with IUnknown's three.
//
// Where it stops short of COM: one process, no marshalling, no apartments
// beyond counting CoInitializeEx calls; OleRun runs nothing (an object is
// running once made). Calls can be made to fail for tests
// (SetComCallFailure).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string_view>

#include "platform/os/guid.h"
#include "platform/os/win_types.h"

namespace Vexo::Os {

using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline bool operator==(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::equal(std::begin(a.Data4), std::end(a.Data4), std::begin(b.Data4));
}

// HRESULT codes of COM and automation.
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
inline constexpr HRESULT RPC_E_TOO_LATE = static_cast<HRESULT>(0x80010119);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005);
inline constexpr HRESULT DISP_E_OVERFLOW = static_cast<HRESULT>(0x8002000A);

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD CLSCTX_ALL = 0x17;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
inline constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
inline constexpr DWORD EOAC_NONE = 0;

// {00000000-0000-0000-C000-000000000046}
inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {00020400-0000-0000-C000-000000000046}
inline constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

class IUnknown {
 public:
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;  // slot 0
  virtual ULONG AddRef() = 0;                                     // slot 1
  virtual ULONG Release() = 0;                                    // slot 2

 protected:
  ~IUnknown() = default;
};

// Automation's four slots (3 to 6); this layer's objects answer E_NOTIMPL.
class IDispatch : public IUnknown {
 public:
  virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT GetTypeInfo(UINT index, DWORD locale, void** typeInfo) = 0;
  virtual HRESULT GetIDsOfNames(REFIID iid, LPWSTR* names, UINT count, DWORD locale, LONG* ids) = 0;
  virtual HRESULT Invoke(LONG id, REFIID iid, DWORD locale, WORD flags, void* parameters, void* result, void* exception,
                         UINT* argumentError) = 0;

 protected:
  ~IDispatch() = default;
};

// BSTR: a UTF-16 text with its byte length kept before it.
using BSTR = char16_t*;
BSTR SysAllocString(LPCWSTR text);
BSTR SysAllocStringLen(LPCWSTR text, UINT length);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);

using VARTYPE = uint16_t;
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_DISPATCH = 9;
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_UNKNOWN = 13;
inline constexpr VARTYPE VT_I8 = 20;
inline constexpr VARTYPE VT_UI4 = 19;
inline constexpr VARTYPE VT_UI8 = 21;

struct VARIANT {
  VARTYPE vt;
  union {
    LONG lVal;
    ULONG ulVal;
    LONGLONG llVal;
    ULONGLONG ullVal;
    int16_t boolVal;  // VARIANT_TRUE is -1
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
  };
};

void VariantInit(VARIANT* value);
// Frees a BSTR and releases an interface the variant holds; then VT_EMPTY.
HRESULT VariantClear(VARIANT* value);
// A copy with its own BSTR or an added reference.
HRESULT VariantCopy(VARIANT* destination, const VARIANT* source);
// Converts between the numeric types, VT_BOOL and VT_BSTR (decimal texts).
// DISP_E_OVERFLOW when the value does not fit the type asked,
// DISP_E_TYPEMISMATCH when it cannot be converted. `destination` may be
// `source`.
HRESULT VariantChangeType(VARIANT* destination, const VARIANT* source, WORD flags, VARTYPE type);

HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
void CoUninitialize();
HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR descriptor, LONG authServiceCount, void* authServices,
                             void* reserved1, DWORD authnLevel, DWORD impLevel, void* authList, DWORD capabilities,
                             void* reserved3);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, LPVOID* object);
HRESULT OleRun(IUnknown* object);

// Makes a new object of a class with one reference, or answers a failure.
using ComClassFactory = std::function<HRESULT(IUnknown** object)>;
void RegisterComClass(REFCLSID clsid, ComClassFactory factory);
void UnregisterComClass(REFCLSID clsid);

// Makes a named call ("CoInitializeEx", "CoInitializeSecurity",
// "CoCreateInstance", "OleRun") answer `result` from now on; S_OK puts the
// call back. Count of CoInitializeEx calls not yet undone, for tests.
void SetComCallFailure(std::string_view call, HRESULT result);
void ClearComCallFailures();
int ComInitializeCount();

}  // namespace Vexo::Os
