/*
 * Wraps the kit's COM application context. Open creates and runs the context object, fetches its
 * default context, creates a communication object and stores it in that context as a property.
 * Property reads then go through a configuration object that is fetched on first use and cached
 * until Close. Setup failures throw Exception<CZRKConfigWrapper> with the hex result appended,
 * other COM failures throw ComError, and the Bstr, Held and VariantScope helpers release what they
 * hold when these exceptions pass through.
 */
#include "tracking/zrk_config_wrapper.h"

#include <cstdio>

#include "tracking/tracking_trace.h"

namespace Vexo::Tracking {
namespace {

// Writes eight upper-case hex digits, so 0x1F gives "0000001F".
std::string HexResult(Os::HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof(text), "%08X", static_cast<unsigned>(result));
  return text;
}

[[noreturn]] void Raise(const char* text, Os::HRESULT result) {
  throw Exception<CZRKConfigWrapper>(std::string(text) + HexResult(result));
}

// A BSTR for the life of a call.
class Bstr {
 public:
  explicit Bstr(const char16_t* text) : m_text(Os::SysAllocString(text)) {
    if (m_text == nullptr) {
      throw ComError(Os::E_OUTOFMEMORY);
    }
  }
  ~Bstr() { Os::SysFreeString(m_text); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  Os::BSTR Get() const { return m_text; }

 private:
  Os::BSTR m_text;
};

// Releases an interface at the end of a scope.
template <typename Interface>
class Held {
 public:
  Held() = default;
  ~Held() {
    if (m_pointer != nullptr) {
      m_pointer->Release();
    }
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  Interface** Out() { return &m_pointer; }
  void** OutVoid() { return reinterpret_cast<void**>(&m_pointer); }
  Interface* Get() const { return m_pointer; }

 private:
  Interface* m_pointer = nullptr;
};

class VariantScope {
 public:
  VariantScope() { Os::VariantInit(&m_value); }
  ~VariantScope() { Os::VariantClear(&m_value); }
  VariantScope(const VariantScope&) = delete;
  VariantScope& operator=(const VariantScope&) = delete;
  Os::VARIANT& Get() { return m_value; }

 private:
  Os::VARIANT m_value;
};

}  // namespace

ComError::ComError(Os::HRESULT result) : std::runtime_error("COM error " + HexResult(result)), m_result(result) {}

CZRKConfigWrapper::~CZRKConfigWrapper() { Close(); }

void CZRKConfigWrapper::Open() {
  TraceScope scope("CZRKConfigWrapper::Open");
  // Releases anything left by an earlier Open, so Open can be called again.
  Close();
  CreateApplicationContext();
}

void CZRKConfigWrapper::Close() {
  // Releases the configuration first, since it was obtained from the application context.
  if (m_configuration != nullptr) {
    m_configuration->Release();
    m_configuration = nullptr;
  }
  if (m_applicationContext != nullptr) {
    m_applicationContext->Release();
    m_applicationContext = nullptr;
  }
}

void CZRKConfigWrapper::CreateApplicationContext() {
  const Os::HRESULT created = CreateAndRunObject();
  if (!Os::SUCCEEDED(created)) {
    Raise("ERROR creating application context. Return code ", created);
  }
  SetUpCommunication();
}

Os::HRESULT CZRKConfigWrapper::CreateAndRunObject() {
  if (m_applicationContext != nullptr) {
    m_applicationContext->Release();
    m_applicationContext = nullptr;
  }
  // Held releases this object on return, while the stored interface keeps its own reference from
  // QueryInterface.
  Held<Os::IUnknown> object;
  Os::HRESULT result = Os::CoCreateInstance(Zrk::CLSID_ZrkApplicationContext, nullptr, Os::CLSCTX_ALL, Os::IID_IUnknown,
                                            object.OutVoid());
  if (!Os::SUCCEEDED(result)) {
    return result;
  }
  result = Os::OleRun(object.Get());
  if (!Os::SUCCEEDED(result)) {
    return result;
  }
  result =
      object.Get()->QueryInterface(Zrk::IID_IZrkApplicationContext, reinterpret_cast<void**>(&m_applicationContext));
  if (!Os::SUCCEEDED(result)) {
    // Keeps the member null after a failed query, so Close finds nothing to release.
    m_applicationContext = nullptr;
  }
  return result;
}

void CZRKConfigWrapper::SetUpCommunication() {
  if (m_applicationContext == nullptr) {
    throw ComError(Os::E_POINTER);
  }
  Held<Os::IUnknown> contextObject;
  // The temporary Bstr lives until the end of the full expression, so its string stays valid for
  // the whole call.
  Os::HRESULT result = m_applicationContext->GetObject(Bstr(Zrk::kDefaultContextName).Get(), contextObject.Out());
  if (!Os::SUCCEEDED(result)) {
    Raise("ERROR getting context. Return code ", result);
  }
  Held<Zrk::IZrkContext> context;
  result = contextObject.Get()->QueryInterface(Zrk::IID_IZrkContext, context.OutVoid());
  if (!Os::SUCCEEDED(result)) {
    Raise("ERROR query for context interface. Return code ", result);
  }
  Held<Os::IUnknown> communicationObject;
  result = m_applicationContext->CreateObject(Bstr(Zrk::kCommunicationProgId).Get(), context.Get(),
                                              communicationObject.Out());
  if (!Os::SUCCEEDED(result)) {
    Raise("ERROR creating communication object. Return code ", result);
  }
  Held<Zrk::IZrkCommunication> communication;
  result = communicationObject.Get()->QueryInterface(Zrk::IID_IZrkCommunication, communication.OutVoid());
  if (!Os::SUCCEEDED(result)) {
    Raise("ERROR query for communication interface return code ", result);
  }
  VariantScope value;
  // VariantClear in VariantScope's destructor releases pdispVal, which the AddRef below balances.
  value.Get().vt = Os::VT_DISPATCH;
  value.Get().pdispVal = communication.Get();
  communication.Get()->AddRef();  // the variant's own reference
  result = context.Get()->SetProperty(Bstr(Zrk::kContextCommunicationProperty).Get(), value.Get());
  if (!Os::SUCCEEDED(result)) {
    Raise("ERROR configurating context. Return code ", result);
  }
}

// Answers the cached configuration with one extra reference that the caller must Release, or null.
// A failed fetch is not cached, so the next call tries again.
Zrk::IZrkConfiguration* CZRKConfigWrapper::GetConfigurationObject() {
  if (m_configuration == nullptr) {
    if (m_applicationContext == nullptr) {
      throw ComError(Os::E_POINTER);
    }
    Held<Os::IUnknown> object;
    if (Os::SUCCEEDED(m_applicationContext->GetObject(Bstr(Zrk::kConfigurationProgId).Get(), object.Out())) &&
        object.Get() != nullptr) {
      Zrk::IZrkConfiguration* configuration = nullptr;
      if (Os::SUCCEEDED(object.Get()->QueryInterface(Zrk::IID_IZrkConfiguration,
                                                     reinterpret_cast<void**>(&configuration)))) {
        m_configuration = configuration;
      }
    }
  }
  if (m_configuration != nullptr) {
    m_configuration->AddRef();
  }
  return m_configuration;
}

// Throws ComError with E_POINTER when no configuration can be had, but answers false when only the
// read fails.
bool CZRKConfigWrapper::ReadProperty(uint32_t id, Os::VARIANT& value) {
  Zrk::IZrkConfiguration* configuration = GetConfigurationObject();
  if (configuration == nullptr) {
    throw ComError(Os::E_POINTER);
  }
  const Os::HRESULT result = configuration->ReadProperty(0, static_cast<Os::LONG>(id), &value);
  configuration->Release();
  return Os::SUCCEEDED(result);
}

bool CZRKConfigWrapper::GetPropertyText(uint32_t id, std::u16string& text) {
  VariantScope value;
  if (!ReadProperty(id, value.Get())) {
    return false;
  }
  if (value.Get().vt != Os::VT_BSTR) {
    // Converts in place, so a VT_I4 42 becomes the text "42". A failed conversion throws rather
    // than answering false.
    const Os::HRESULT changed = Os::VariantChangeType(&value.Get(), &value.Get(), 0, Os::VT_BSTR);
    if (!Os::SUCCEEDED(changed)) {
      throw ComError(changed);
    }
  }
  const Os::BSTR bstr = value.Get().bstrVal;
  // Uses the BSTR's length, so embedded NULs are kept; a null BSTR gives empty text.
  text.assign(bstr != nullptr ? bstr : u"", Os::SysStringLen(bstr));
  return true;
}

bool CZRKConfigWrapper::GetProperty(uint32_t id, uint32_t& number) {
  VariantScope value;
  if (!ReadProperty(id, value.Get())) {
    return false;
  }
  // A BSTR "7" becomes 7; a value that cannot be converted to VT_UI4 throws.
  const Os::HRESULT changed = Os::VariantChangeType(&value.Get(), &value.Get(), 0, Os::VT_UI4);
  if (!Os::SUCCEEDED(changed)) {
    throw ComError(changed);
  }
  number = value.Get().ulVal;
  return true;
}

}  // namespace Vexo::Tracking
