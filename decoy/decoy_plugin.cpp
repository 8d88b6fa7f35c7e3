/*
 * Implements the guest object the host drives: reference counting, interface lookup, and the
 * Initialize, Start, Stop and Finalize calls, each run through Guarded so an escaping
 * std::exception is traced and answered with false. m_state moves from created to initialized to
 * started and back, while m_protection holds the protection object from Initialize until Finalize.
 */
#include "decoy/decoy_plugin.h"

#include <exception>

#include "decoy/decoy_trace.h"
#include "platform/os/handles.h"

namespace Vexo::Decoy {
namespace {

// Host callbacks never let an exception out: a failure answers false.
template <class Body>
bool Guarded(const char* operation, Body body) {
  try {
    return body();
  } catch (const std::exception& error) {
    DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelError, kMsgGuestCall, "guest: {} failed: {}", operation,
                         error.what());
    return false;
  }
}

}  // namespace

void QTDecoyPlugin::AddRef() { m_refCount.fetch_add(1, std::memory_order_relaxed); }

uint32_t QTDecoyPlugin::Release() {
  // fetch_sub returns the count before the decrement, so one is subtracted to get the new count;
  // acq_rel orders earlier uses before the delete.
  const uint32_t count = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (count == 0) {
    delete this;  // releases the protection object, then the host
  }
  return count;
}

uint32_t QTDecoyPlugin::QueryInterface(VexoIID id, void** out) {
  if (out == nullptr) {
    return VEXO_E_INVALIDARG;
  }
  if (id == IVexoGuest::kIid) {
    AddRef();
    *out = static_cast<IVexoGuest*>(this);
    return VEXO_OK;
  }
  // The service-events interface exists only while a protection object does, so before Initialize
  // or after Finalize the answer is VEXO_E_NOINTERFACE.
  if (id == IVexoServiceEvents::kIid && m_protection) {
    return m_protection->QueryInterface(id, out);
  }
  return VEXO_E_NOINTERFACE;
}

bool QTDecoyPlugin::Initialize(IVexoInterface* host) {
  return Guarded("Initialize", [&] { return DoInitialize(host); });
}

bool QTDecoyPlugin::DoInitialize(IVexoInterface* host) {
  if (host == nullptr) {
    return false;
  }
  DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelInformation, kMsgGuestCall, "guest: Initialize");
  if (m_host.get() != host) {
    m_host = VexoPtr<IVexoInterface>(host);
  }
  // On a repeated Initialize the old protection object stays alive until the new one is created
  // and is released when the function returns.
  VexoPtr<DecoyFilesTech> previous = std::move(m_protection);
  m_protection = DecoyFilesTech::Create(host);
  m_state = kGuestStateInitialized;
  return true;
}

bool QTDecoyPlugin::Start(uint32_t /*argument*/) {
  return Guarded("Start", [&] { return DoStart(); });
}

bool QTDecoyPlugin::DoStart() {
  DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelInformation, kMsgGuestCall, "guest: Start");
  if (m_protection) {
    m_protection->Activate();
  }
  m_state = kGuestStateStarted;
  return true;
}

bool QTDecoyPlugin::Stop() {
  return Guarded("Stop", [&] { return DoStop(); });
}

bool QTDecoyPlugin::DoStop() {
  DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelInformation, kMsgGuestCall, "guest: Stop");
  // Stop keeps m_protection, so a later Start activates the same object again.
  if (m_protection) {
    m_protection->WaitForPendingAnalyses();
    m_protection->Deactivate();
  }
  m_state = kGuestStateInitialized;
  return true;
}

bool QTDecoyPlugin::Finalize() {
  return Guarded("Finalize", [&] { return DoFinalize(); });
}

bool QTDecoyPlugin::DoFinalize() {
  DecoyTrace().Message(kTraceGeneral, Os::kTraceLevelInformation, kMsgGuestCall, "guest: Finalize");
  m_host = nullptr;
  m_protection = nullptr;
  m_state = kGuestStateCreated;
  return true;
}

bool QTDecoyPlugin::StopAndFinalize() {
  // Stop's result is ignored; only Finalize's is returned.
  Stop();
  return Finalize();
}

bool QTDecoyPlugin::GetPluginInfo(IVexoPluginInfo** info) {
  if (info != nullptr) {
    *info = &m_info;
  }
  return true;
}

uint32_t QTDecoyPlugin::GetLastError() { return Os::GetLastError(); }

bool QTDecoyPlugin::Info::GetState(uint32_t* state) {
  if (state != nullptr) {
    *state = m_guest.m_state;
  }
  return true;
}

uint32_t QTDecoyPlugin::Info::GetLastError() { return Os::GetLastError(); }

}  // namespace Vexo::Decoy
