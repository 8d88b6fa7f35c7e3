// The maker's development kit Zrk as its callers see it: the class of the
// application context and the interfaces of its objects, with their ids and
// slots (as the kit's type library publishes them), and the names of its
// objects. Properties of the configuration object are read by numeric id.
#pragma once

#include "platform/os/com.h"

namespace Vexo::Zrk {

using Os::BSTR;
using Os::HRESULT;
using Os::IDispatch;
using Os::IUnknown;
using Os::LONG;
using Os::VARIANT;

// {3003DE76-0439-431D-9684-881C6110504A}
inline constexpr Os::CLSID CLSID_ZrkApplicationContext = {
    0x3003DE76, 0x0439, 0x431D, {0x96, 0x84, 0x88, 0x1C, 0x61, 0x10, 0x50, 0x4A}};
// {ADEB18AB-F913-4B4F-8A37-FFA72C540873}
inline constexpr Os::IID IID_IZrkApplicationContext = {
    0xADEB18AB, 0xF913, 0x4B4F, {0x8A, 0x37, 0xFF, 0xA7, 0x2C, 0x54, 0x08, 0x73}};
// {B78D3842-D8F8-41C3-9BCC-B5CFE94EACCA}
inline constexpr Os::IID IID_IZrkContext = {
    0xB78D3842, 0xD8F8, 0x41C3, {0x9B, 0xCC, 0xB5, 0xCF, 0xE9, 0x4E, 0xAC, 0xCA}};
// {4BDA8785-F915-495B-B328-6010B2733D16}
inline constexpr Os::IID IID_IZrkCommunication = {
    0x4BDA8785, 0xF915, 0x495B, {0xB3, 0x28, 0x60, 0x10, 0xB2, 0x73, 0x3D, 0x16}};
// {2A7456A9-BCFE-44EE-9184-FEDDBA115B6D}
inline constexpr Os::IID IID_IZrkConfiguration = {
    0x2A7456A9, 0xBCFE, 0x44EE, {0x91, 0x84, 0xFE, 0xDD, 0xBA, 0x11, 0x5B, 0x6D}};

// Object names and ProgIDs.
inline constexpr char16_t kDefaultContextName[] = u"DefaultContext";
inline constexpr char16_t kConfigurationProgId[] = u"Zrk.Configuration";
inline constexpr char16_t kCommunicationProgId[] = u"Zrk.Communication";
inline constexpr char16_t kContextCommunicationProperty[] = u"ContextCommunication";

class IZrkApplicationContext : public IDispatch {
 public:
  virtual HRESULT CreateObject(BSTR progId, IUnknown* context, IUnknown** object) = 0;  // slot 7
  virtual HRESULT HasObject(BSTR name, int16_t* exists) = 0;                            // slot 8
  virtual HRESULT GetObject(BSTR name, IUnknown** object) = 0;                          // slot 9

 protected:
  ~IZrkApplicationContext() = default;
};

class IZrkContext : public IDispatch {
 public:
  virtual HRESULT GetName(BSTR* name) = 0;                     // slot 7
  virtual HRESULT GetProperty(BSTR name, VARIANT* value) = 0;  // slot 8
  virtual HRESULT RemoveProperty(BSTR name) = 0;               // slot 9
  virtual HRESULT GetPropertyCount(LONG* count) = 0;           // slot 10
  virtual HRESULT Lock() = 0;                                  // slot 11
  virtual HRESULT Unlock() = 0;                                // slot 12
  virtual HRESULT SetProperty(BSTR name, VARIANT value) = 0;   // slot 13

 protected:
  ~IZrkContext() = default;
};

class IZrkCommunication : public IDispatch {
 public:
  virtual HRESULT GetState(LONG* state) = 0;  // slot 7

 protected:
  ~IZrkCommunication() = default;
};

class IZrkConfiguration : public IDispatch {
 public:
  virtual HRESULT GetVersion(LONG* version) = 0;                          // slot 7
  virtual HRESULT HasProperty(LONG scope, LONG id, int16_t* exists) = 0;  // slot 8
  virtual HRESULT ReadProperty(LONG scope, LONG id, VARIANT* value) = 0;  // slot 9

 protected:
  ~IZrkConfiguration() = default;
};

}  // namespace Vexo::Zrk
