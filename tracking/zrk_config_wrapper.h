// The kit context: the Zrk kit's application context with a communication
// object wired into its "DefaultContext", and reads of the kit's
// configuration properties by numeric id.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/maker/zrk/zrk_api.h"

namespace Vexo::Tracking {

// An error raised by a class, carrying its message.
template <typename Raiser>
class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failed COM call inside a read (a missing object or interface, a value
// that cannot be converted), carrying its HRESULT.
class ComError : public std::runtime_error {
 public:
  explicit ComError(Os::HRESULT result);
  Os::HRESULT Result() const { return m_result; }

 private:
  Os::HRESULT m_result;
};

// Kit property ids.
inline constexpr uint32_t kKitMuid = 0x4009701;
inline constexpr uint32_t kKitCid = 0x4009028;
inline constexpr uint32_t kKitVersion = 0x4009015;
inline constexpr uint32_t kKitSvtid = 0x400902A;
inline constexpr uint32_t kKitSpid = 0x400905B;
inline constexpr uint32_t kKitProxyServer = 0x4009014;
inline constexpr uint32_t kKitProxyUser = 0x4009012;
inline constexpr uint32_t kKitProxyPassword = 0x4009013;
inline constexpr uint32_t kKitOsVersionMajor = 0x4009703;
inline constexpr uint32_t kKitOsVersionMinor = 0x4009704;
inline constexpr uint32_t kKitOsVersionBuild = 0x4009705;
inline constexpr uint32_t kKitOsVersionRevision = 0x4009706;
inline constexpr uint32_t kKitDi = 0x4009067;

class CZRKConfigWrapper {
 public:
  CZRKConfigWrapper() = default;
  ~CZRKConfigWrapper();
  CZRKConfigWrapper(const CZRKConfigWrapper&) = delete;
  CZRKConfigWrapper& operator=(const CZRKConfigWrapper&) = delete;

  // Throws Exception<CZRKConfigWrapper> when the kit cannot be set up.
  void Open();
  void Close();

  // False when the property is absent; throws ComError when the kit's
  // objects are missing or the value cannot be converted.
  bool GetPropertyText(uint32_t id, std::u16string& text);
  bool GetProperty(uint32_t id, uint32_t& value);

 private:
  void CreateApplicationContext();
  Os::HRESULT CreateAndRunObject();
  void SetUpCommunication();
  // The configuration interface with one added reference (null when the kit
  // has none).
  Zrk::IZrkConfiguration* GetConfigurationObject();
  // Reads a property; false when it is absent.
  bool ReadProperty(uint32_t id, Os::VARIANT& value);

  Zrk::IZrkApplicationContext* m_applicationContext = nullptr;
  Zrk::IZrkConfiguration* m_configuration = nullptr;
};

}  // namespace Vexo::Tracking
