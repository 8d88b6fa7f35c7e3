/*
 * Stands in for the Zrk kit's COM objects by serving a property map from one process-wide
 * KitState, which InstallKit fills and UninstallKit clears. A COM activation of the
 * application-context class runs MakeApplicationContext. That object's CreateObject makes
 * communication and configuration objects, and its GetObject hands out either a shared Context or
 * a fresh Configuration. All four object classes share KitObject's reference counting and
 * QueryInterface. The steps named in KitStep first ask Failure whether the test model assigned
 * them an HRESULT. Counters for live objects, configuration lookups and configured contexts sit
 * under the same mutex that guards the model.
 */
#include "platform/maker/zrk/zrk_stand_in.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>

namespace Vexo::Zrk {
namespace {

using Os::E_INVALIDARG;
using Os::E_NOINTERFACE;
using Os::E_NOTIMPL;
using Os::E_POINTER;
using Os::REFIID;
using Os::S_OK;
using Os::ULONG;

// One instance serves the whole process (see State); lock guards the model and the counters, which
// kit objects on any thread read and update.
struct KitState {
  std::mutex lock;
  bool installed = false;
  KitModel model;
  KitCounters counters;
};

// A function-local static, so the state is built on first use and every caller in the process gets
// the same one.
KitState& State() {
  static KitState state;
  return state;
}

// Answers the HRESULT the installed model assigns to step, or nullopt to let the step go on. It
// takes state.lock itself, and std::mutex is not recursive, so callers must not already hold it.
std::optional<HRESULT> Failure(KitStep step) {
  KitState& state = State();
  std::lock_guard guard(state.lock);
  auto found = state.model.failures.find(step);
  if (found == state.model.failures.end()) {
    return std::nullopt;
  }
  return found->second;
}

// Called with +1 by each KitObject constructor and -1 by its destructor, so liveObjects counts kit
// objects not yet deleted.
void CountObject(int delta) {
  KitState& state = State();
  std::lock_guard guard(state.lock);
  state.counters.liveObjects += delta;
}

// A null BSTR reads as empty text, so comparisons with the kit's names simply fail; the length
// comes from Os::SysStringLen, not a terminator search.
std::u16string_view TextOf(BSTR text) {
  return text != nullptr ? std::u16string_view(text, Os::SysStringLen(text)) : std::u16string_view();
}

// Reference counting, QueryInterface for one kit interface (with its
// failure step) and the automation slots every kit object answers.
template <typename Interface>
class KitObject : public Interface {
 public:
  // The object starts with one reference, which belongs to its creator (m_references starts at 1),
  // so the factories below hand it out without an extra AddRef.
  KitObject(const Os::IID& iid, std::optional<KitStep> queryStep) : m_iid(iid), m_queryStep(queryStep) {
    CountObject(1);
  }
  virtual ~KitObject() { CountObject(-1); }

  // A null out pointer gives E_POINTER; otherwise *object is cleared first so every failure leaves
  // it null. Only a request for the object's own kit interface runs the injected query failure;
  // IUnknown and IDispatch are answered with the same pointer. Example: a Context asked for
  // IID_IZrkContext while QueryContext is set in the model returns that HRESULT with *object null.
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) {
      return E_POINTER;
    }
    *object = nullptr;
    if (iid == m_iid && m_queryStep) {
      if (auto failure = Failure(*m_queryStep)) {
        return *failure;
      }
    }
    if (iid == m_iid || iid == Os::IID_IUnknown || iid == Os::IID_IDispatch) {
      // The caller owns the reference added here and will Release it.
      this->AddRef();
      *object = static_cast<Interface*>(this);
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++m_references; }
  // The count left is taken from the atomic decrement itself rather than read from m_references
  // afterwards, because the object may already be deleted then.
  ULONG Release() override {
    const ULONG left = --m_references;
    if (left == 0) {
      delete this;
    }
    return left;
  }
  // All four IDispatch slots answer E_NOTIMPL, so only the kit interfaces' own vtable methods do
  // any work.
  HRESULT GetTypeInfoCount(Os::UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(Os::UINT, Os::DWORD, void**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, Os::LPWSTR*, Os::UINT, Os::DWORD, LONG*) override { return E_NOTIMPL; }
  HRESULT Invoke(LONG, REFIID, Os::DWORD, Os::WORD, void*, void*, void*, Os::UINT*) override { return E_NOTIMPL; }

 private:
  const Os::IID m_iid;
  const std::optional<KitStep> m_queryStep;
  // Atomic so AddRef and Release from different threads do not lose counts.
  std::atomic<ULONG> m_references{1};
};

class Communication final : public KitObject<IZrkCommunication> {
 public:
  Communication() : KitObject(IID_IZrkCommunication, KitStep::QueryCommunication) {}
  // Every communication object reports the fixed state 1.
  HRESULT GetState(LONG* state) override {
    if (state == nullptr) {
      return E_POINTER;
    }
    *state = 1;
    return S_OK;
  }
};

class Context final : public KitObject<IZrkContext> {
 public:
  Context() : KitObject(IID_IZrkContext, KitStep::QueryContext) {}
  // Clearing the stored VARIANT releases the communication object that SetProperty copied in.
  ~Context() override { Os::VariantClear(&m_communication); }

  HRESULT GetName(BSTR* name) override {
    if (name == nullptr) {
      return E_POINTER;
    }
    *name = Os::SysAllocString(kDefaultContextName);
    return S_OK;
  }
  // Only the ContextCommunication name is known; any other name, a null BSTR included, gives
  // kPropertyNotFound.
  HRESULT GetProperty(BSTR name, VARIANT* value) override {
    if (value == nullptr) {
      return E_POINTER;
    }
    if (TextOf(name) != kContextCommunicationProperty) {
      return kPropertyNotFound;
    }
    return Os::VariantCopy(value, &m_communication);
  }
  HRESULT RemoveProperty(BSTR) override { return E_NOTIMPL; }
  // Reports 1 once a communication object is stored and 0 before that.
  HRESULT GetPropertyCount(LONG* count) override {
    if (count == nullptr) {
      return E_POINTER;
    }
    *count = m_communication.vt == Os::VT_EMPTY ? 0 : 1;
    return S_OK;
  }
  HRESULT Lock() override { return S_OK; }
  HRESULT Unlock() override { return S_OK; }
  // The injected ConfigureContext failure is checked before the arguments, so it wins even over an
  // invalid call. Only a non-null VT_DISPATCH under the ContextCommunication name is kept, and
  // VariantCopy replaces any earlier value. The counter rises only when the copy succeeds, so two
  // successful calls count 2.
  HRESULT SetProperty(BSTR name, VARIANT value) override {
    if (auto failure = Failure(KitStep::ConfigureContext)) {
      return *failure;
    }
    if (TextOf(name) != kContextCommunicationProperty || value.vt != Os::VT_DISPATCH || value.pdispVal == nullptr) {
      return E_INVALIDARG;
    }
    const HRESULT copied = Os::VariantCopy(&m_communication, &value);
    if (Os::SUCCEEDED(copied)) {
      KitState& state = State();
      std::lock_guard guard(state.lock);
      ++state.counters.contextsConfigured;
    }
    return copied;
  }

 private:
  // Starts as VT_EMPTY, so GetPropertyCount reads 0 and the destructor's VariantClear has nothing
  // to release.
  VARIANT m_communication{Os::VT_EMPTY, {}};
};

class Configuration final : public KitObject<IZrkConfiguration> {
 public:
  Configuration() : KitObject(IID_IZrkConfiguration, KitStep::QueryConfiguration) {}

  HRESULT GetVersion(LONG* version) override {
    if (version == nullptr) {
      return E_POINTER;
    }
    *version = 1;
    return S_OK;
  }
  // The first argument is ignored. Ids are looked up as uint32_t, so a LONG of -1 matches key
  // 0xFFFFFFFF. exists follows the VARIANT_BOOL convention: -1 for true, 0 for false.
  HRESULT HasProperty(LONG, LONG id, int16_t* exists) override {
    if (exists == nullptr) {
      return E_POINTER;
    }
    KitState& state = State();
    std::lock_guard guard(state.lock);
    *exists = state.model.properties.count(static_cast<uint32_t>(id)) != 0 ? -1 : 0;
    return S_OK;
  }
  // The value is copied out under the lock and the VARIANT is built after the lock is released, so
  // the string allocation runs unlocked. Numbers in the 32-bit range come back as VT_I4 and larger
  // ones as VT_I8: 5 gives VT_I4 5, while 3000000000 gives VT_I8.
  HRESULT ReadProperty(LONG, LONG id, VARIANT* value) override {
    if (value == nullptr) {
      return E_POINTER;
    }
    KitValue found;
    {
      KitState& state = State();
      std::lock_guard guard(state.lock);
      auto entry = state.model.properties.find(static_cast<uint32_t>(id));
      if (entry == state.model.properties.end()) {
        return kPropertyNotFound;
      }
      found = entry->second;
    }
    // Whatever the caller's VARIANT held is cleared before it is overwritten.
    Os::VariantClear(value);
    if (const auto* number = std::get_if<int64_t>(&found)) {
      if (*number >= INT32_MIN && *number <= INT32_MAX) {
        value->vt = Os::VT_I4;
        value->lVal = static_cast<LONG>(*number);
      } else {
        value->vt = Os::VT_I8;
        value->llVal = *number;
      }
      return S_OK;
    }
    // KitValue holds either int64_t or u16string, so a value that is not a number is text and
    // std::get cannot throw here.
    const auto& text = std::get<std::u16string>(found);
    value->vt = Os::VT_BSTR;
    // Allocated with an explicit length, so text containing NUL units keeps its full length; a
    // null allocation is reported as E_OUTOFMEMORY.
    value->bstrVal = Os::SysAllocStringLen(text.data(), static_cast<Os::UINT>(text.size()));
    return value->bstrVal != nullptr ? S_OK : Os::E_OUTOFMEMORY;
  }
};

class ApplicationContext final : public KitObject<IZrkApplicationContext> {
 public:
  ApplicationContext() : KitObject(IID_IZrkApplicationContext, KitStep::QueryApplicationContext) {}
  // Drops the reference this object kept when GetObject made the shared Context.
  ~ApplicationContext() override {
    if (m_context != nullptr) {
      m_context->Release();
    }
  }

  // For kCommunicationProgId, the injected CreateCommunication failure is checked before a
  // non-null context is required. The new object is returned with its initial reference.
  // kConfigurationProgId never fails, and any other ProgID, null included, gives
  // REGDB_E_CLASSNOTREG.
  HRESULT CreateObject(BSTR progId, IUnknown* context, IUnknown** object) override {
    if (object == nullptr) {
      return E_POINTER;
    }
    *object = nullptr;
    if (TextOf(progId) == kCommunicationProgId) {
      if (auto failure = Failure(KitStep::CreateCommunication)) {
        return *failure;
      }
      if (context == nullptr) {
        return E_INVALIDARG;
      }
      *object = static_cast<IZrkCommunication*>(new Communication());
      return S_OK;
    }
    if (TextOf(progId) == kConfigurationProgId) {
      *object = static_cast<IZrkConfiguration*>(new Configuration());
      return S_OK;
    }
    return Os::REGDB_E_CLASSNOTREG;
  }
  // Answers -1 for the two names GetObject serves and 0 for anything else.
  HRESULT HasObject(BSTR name, int16_t* exists) override {
    if (exists == nullptr) {
      return E_POINTER;
    }
    const std::u16string_view text = TextOf(name);
    *exists = text == kDefaultContextName || text == kConfigurationProgId ? -1 : 0;
    return S_OK;
  }
  // The default context is made on the first request and kept in m_context, so later calls on this
  // object return the same Context with one more reference each. Configuration lookups are counted
  // before the injected failure is checked, so a failed GetConfiguration still shows in
  // configurationLookups. Each success makes a new Configuration.
  HRESULT GetObject(BSTR name, IUnknown** object) override {
    if (object == nullptr) {
      return E_POINTER;
    }
    *object = nullptr;
    const std::u16string_view text = TextOf(name);
    if (text == kDefaultContextName) {
      if (auto failure = Failure(KitStep::GetDefaultContext)) {
        return *failure;
      }
      if (m_context == nullptr) {
        m_context = new Context();
      }
      // The caller gets its own reference, while m_context keeps the one from construction.
      m_context->AddRef();
      *object = static_cast<IZrkContext*>(m_context);
      return S_OK;
    }
    if (text == kConfigurationProgId) {
      {
        KitState& state = State();
        std::lock_guard guard(state.lock);
        ++state.counters.configurationLookups;
      }
      if (auto failure = Failure(KitStep::GetConfiguration)) {
        return *failure;
      }
      *object = static_cast<IZrkConfiguration*>(new Configuration());
      return S_OK;
    }
    return kPropertyNotFound;
  }

 private:
  // Holds one reference to the shared context; null until the first DefaultContext request.
  Context* m_context = nullptr;
};

// The factory that InstallKit registers; the new object's initial reference passes to the caller
// through *object.
HRESULT MakeApplicationContext(IUnknown** object) {
  if (auto failure = Failure(KitStep::CreateApplicationContext)) {
    return *failure;
  }
  *object = static_cast<IZrkApplicationContext*>(new ApplicationContext());
  return S_OK;
}

}  // namespace

// The model is replaced and the counters reset under the lock before the class is registered. The
// first activation therefore already sees the new failures and properties and counts from zero.
void InstallKit(KitModel model) {
  {
    KitState& state = State();
    std::lock_guard guard(state.lock);
    state.installed = true;
    state.model = std::move(model);
    state.counters = {};
  }
  Os::RegisterComClass(CLSID_ZrkApplicationContext, &MakeApplicationContext);
}

// Unregisters first so no new application context can be made, then clears the model. The counters
// are left untouched, so a test can still read them afterwards.
void UninstallKit() {
  Os::UnregisterComClass(CLSID_ZrkApplicationContext);
  KitState& state = State();
  std::lock_guard guard(state.lock);
  state.installed = false;
  state.model = {};
}

// Returns a copy taken under the lock, so the caller gets one consistent snapshot.
KitCounters Counters() {
  KitState& state = State();
  std::lock_guard guard(state.lock);
  return state.counters;
}

}  // namespace Vexo::Zrk
