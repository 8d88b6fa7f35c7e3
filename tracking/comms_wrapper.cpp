/*
 * Wraps the HTTP client and storage-service libraries in classes that each hold one library
 * context and check it before most calls, so a context that could not be made turns those calls
 * into false. CHttpRequest sends plain, signed or downloading requests. When a proxy list is
 * attached, a signed send goes through AUX__SendWithProxySetingsList, which applies each list
 * entry to the shared context in turn and resends until one send succeeds. CJQZStorageService
 * forwards uploads, queue pushes, row reads and writes and event-hub posts to its storage context.
 * CCommsWrapperUtil creates and deletes all these objects with non-throwing new, and
 * CommsWrapperUtil hands out its single instance.
 */
#include "tracking/comms_wrapper.h"

#include <cstring>
#include <new>
#include <vector>

#include "platform/os/file_changes.h"
#include "platform/os/files.h"
#include "platform/os/handles.h"
#include "platform/os/native_files.h"
#include "tracking/file_replacement.h"
#include "tracking/tracking_trace.h"

namespace Vexo::Tracking {
namespace {

// Block size handed to the library with the file body, so a download is written in pieces of this
// many bytes.
constexpr uint32_t kDownloadBlock = 4096;

// An empty field becomes a null pointer, so the proxy record leaves that setting absent rather
// than set to an empty string.
const char16_t* OrNull(const std::u16string& text) { return text.empty() ? nullptr : text.c_str(); }

}  // namespace

bool AUX__SendWithProxySetingsList(CProxySettingsList* list, HttpRequestContext* context, const char16_t* contentType,
                                   const void* data, uint32_t size, uint32_t signingFlags, uint32_t signingKind,
                                   SigningRecord* signing) {
  TraceScope scope("AUX__SendWithProxySetingsList");
  // Without a list or a context there is nothing to try, so the result is false and the list
  // cursor is left untouched.
  if (list == nullptr || context == nullptr) {
    return false;
  }
  // Reset and Next walk the list from its first entry, and End closes the walk after the loop;
  // with an empty list the loop never runs and the result is false.
  list->Reset();
  bool sent = false;
  uint32_t position = 0;
  // position counts the entries tried and is used only for the trace message, so the third entry
  // failing logs position 2.
  for (CProxySettings* entry = list->Next(); entry != nullptr; entry = list->Next(), ++position) {
    ProxyEntryRecord record;
    record.kind = entry->GetKind();
    record.server = OrNull(entry->GetServer());
    record.user = OrNull(entry->GetUser());
    record.password = OrNull(entry->GetPassword());
    record.autoConfigUrl = OrNull(entry->GetAutoConfigUrl());
    record.token = entry->GetToken();
    // The entry's settings are applied to the same context before each attempt, so every retry
    // replaces the proxy the previous attempt used.
    LHW__SetProxySettingsEx(context, &record);
    // Without a signing record the plain send is used, and signingFlags and signingKind are
    // ignored.
    sent = signing != nullptr
               ? LHW__SendRequestSigned(context, signingKind, signing, contentType, data, size, signingFlags)
               : LHW__SendRequest(context, contentType, data, size);
    // The first successful entry ends the walk; later entries are not applied.
    if (sent) {
      break;
    }
    TraceError("sending through proxy entry {} (kind {}) failed with {}", position, record.kind,
               LHW__GetLastError(context));
  }
  list->End();
  return sent;
}

CHttpRequest::CHttpRequest(const char16_t* userAgent, const char16_t* url, const char16_t* verb, uint32_t flags)
    : m_context(LHW__CreateRequestEx(userAgent, url, verb, flags)) {}

CHttpRequest::~CHttpRequest() { LHW__CloseRequest(m_context); }

bool CHttpRequest::Send(const char16_t* contentType, const void* data, uint32_t size) {
  TraceScope scope("CHttpRequest::Send");
  // The proxy list is not consulted here; only SendSigned goes through it.
  return m_context != nullptr && LHW__SendRequest(m_context, contentType, data, size);
}

bool CHttpRequest::SendSigned(const char16_t* contentType, const void* data, uint32_t size, uint32_t signingFlags,
                              uint32_t signingKind, SigningRecord* signing) {
  TraceScope scope("CHttpRequest::SendSigned");
  if (m_context == nullptr) {
    return false;
  }
  // An attached list takes precedence over a direct signed send, and each entry is tried with the
  // same signing arguments.
  if (m_proxyList != nullptr) {
    return AUX__SendWithProxySetingsList(m_proxyList, m_context, contentType, data, size, signingFlags, signingKind,
                                         signing);
  }
  return LHW__SendRequestSigned(m_context, signingKind, signing, contentType, data, size, signingFlags);
}

bool CHttpRequest::Download(const char16_t* path) {
  TraceScope scope("CHttpRequest::Download");
  if (m_context == nullptr || path == nullptr) {
    return false;
  }
  uint32_t status = 0;
  // The request is sent with no body, and only a 2xx status goes on: integer division maps 204 to
  // 2 and passes it, while 304 maps to 3 and stops here.
  if (!LHW__SendRequest(m_context, nullptr, nullptr, 0) || !LHW__WaitForRequest(m_context, &status, nullptr) ||
      status / 100 != 2) {
    TraceInformation("download of {} not made (status {})", path, status);
    return false;
  }
  // The body goes into a staged file first, so the file at path is not touched until Commit
  // succeeds.
  StagedFile staged(path);
  if (staged.Handle() == nullptr) {
    TraceError("the download file {} cannot be created", path);
    return false;
  }
  FileBody body;
  body.file = staged.Handle();
  body.blockSize = kDownloadBlock;
  // Commit runs only after the library has streamed the whole body into the staged handle; if the
  // query fails, nothing is committed.
  const bool written = LHW__QueryResponseDataEx(m_context, nullptr, kFileBodyClass, &body) && staged.Commit();
  TraceInformation("download of {} ended: {}", path, written ? "complete" : "failed");
  return written;
}

bool CHttpRequest::WaitForResponse(HttpResponse* response) {
  TraceScope scope("CHttpRequest::WaitForResponse");
  // The wait passes no status out, so any completed request, whatever its status, goes on to fill
  // response; InitializeHttpResponse and TerminateHttpResponse on the factory wrap the library's
  // setup and release of that record.
  return m_context != nullptr && LHW__WaitForRequest(m_context, nullptr, nullptr) &&
         LHW__QueryResponseData(m_context, response);
}

bool CHttpRequest::SetProxySettings(const SimpleProxyRecord* proxy) {
  TraceScope scope("CHttpRequest::SetProxySettings");
  return m_context != nullptr && LHW__SetProxySettings(m_context, proxy);
}

bool CHttpRequest::SetProxySettingsList(CProxySettingsList* list) {
  TraceScope scope("CHttpRequest::SetProxySettingsList");
  // Only the pointer is stored and true is always returned. The list must outlive the signed sends
  // that use it, and passing null returns SendSigned to the direct path.
  m_proxyList = list;
  return true;
}

bool CHttpRequest::AddHeader(const char16_t* name, const char16_t* value) {
  TraceScope scope("CHttpRequest::AddHeader");
  return m_context != nullptr && LHW__AddCustomHeader(m_context, name, value);
}

// Unlike the other methods, this forwards the context even when it is null.
uint32_t CHttpRequest::GetLastError() const { return LHW__GetLastError(m_context); }

// Every argument goes straight to the library, and a failed initialization leaves m_context null.
CJQZStorageService::CJQZStorageService(const char16_t* userAgent, const char16_t* host, const char16_t* accessPath,
                                       uint32_t accessVersion, const char16_t* accessName, const char16_t* deviceId,
                                       uint32_t signingKind, const SigningRecord* signing)
    : m_context(LSS__InitializeEx(userAgent, host, accessPath, accessVersion, accessName, deviceId, signingKind,
                                  signing)) {}

CJQZStorageService::~CJQZStorageService() { LSS__Terminate(m_context); }

bool CJQZStorageService::ConnectAccessControl() {
  TraceScope scope("CJQZStorageService::ConnectAccessControl");
  if (m_context == nullptr) {
    return false;
  }
  // Passing true asks the library for the settings record before the access-control request is
  // made.
  LSS__AccessControlSettings(m_context, true);
  return LSS__RequestAccessControl(m_context);
}

bool CJQZStorageService::GetAccessControlSettings(AccessControlSettings* settings) {
  TraceScope scope("CJQZStorageService::GetAccessControlSettings");
  // With false, the library yields null when it holds no settings, and that case returns false
  // without writing to settings.
  const AccessControlSettings* held = LSS__AccessControlSettings(m_context, false);
  if (held == nullptr || settings == nullptr) {
    return false;
  }
  *settings = *held;
  return true;
}

bool CJQZStorageService::SetAccessControlSettings(const AccessControlSettings* settings) {
  TraceScope scope("CJQZStorageService::SetAccessControlSettings");
  if (m_context == nullptr || settings == nullptr) {
    return false;
  }
  *LSS__AccessControlSettings(m_context, true) = *settings;
  return true;
}

bool CJQZStorageService::SetProxySettings(const SimpleProxyRecord* proxy) {
  TraceScope scope("CJQZStorageService::SetProxySettings");
  return m_context != nullptr && LSS__SetProxySettings(m_context, proxy);
}

bool CJQZStorageService::SetProxySettingsList(CProxySettingsList* list) {
  TraceScope scope("CJQZStorageService::SetProxySettingsList");
  m_proxyList = list;
  return true;
}

bool CJQZStorageService::AddParameter(const char16_t* name, const char16_t* value) {
  TraceScope scope("CJQZStorageService::AddParameter");
  return m_context != nullptr && LSS__AddParameter(m_context, name, value);
}

bool CJQZStorageService::UploadFile(const char16_t* container, const char16_t* fileName, const char16_t* localPath) {
  TraceScope scope("CJQZStorageService::UploadFile");
  return m_context != nullptr && LSS__UploadFile(m_context, container, fileName, localPath);
}

bool CJQZStorageService::PushFileToQueue(const char16_t* queueName, const char16_t* localPath) {
  TraceScope scope("CJQZStorageService::PushFileToQueue");
  if (m_context == nullptr || localPath == nullptr) {
    return false;
  }
  // The file is opened read-only and shared for reading, so another reader does not block the
  // push.
  Os::HANDLE file =
      Os::CreateFileW(localPath, Os::GENERIC_READ, Os::FILE_SHARE_READ, nullptr, Os::OPEN_EXISTING, 0, nullptr);
  if (file == Os::INVALID_HANDLE_VALUE || file == nullptr) {
    return false;
  }
  Os::LARGE_INTEGER size{};
  std::vector<uint8_t> bytes;
  // The whole file is read into memory only when its size is non-negative and no larger than
  // kMaxQueueMessage; a larger file returns false without being read.
  bool read = Os::GetFileSizeEx(file, &size) && size.QuadPart >= 0 && size.QuadPart <= kMaxQueueMessage;
  if (read) {
    bytes.resize(static_cast<size_t>(size.QuadPart));
    Os::DWORD got = 0;
    // A short read counts as failure, so the buffer is pushed only when every byte arrived; an
    // empty file is pushed as a zero-length message.
    read = Os::ReadFile(file, bytes.data(), static_cast<Os::DWORD>(bytes.size()), &got, nullptr) && got == bytes.size();
  }
  // The handle is closed before the push, on both the read and failure paths.
  Os::CloseHandle(file);
  return read && LSS__PushBufferToQueue(m_context, queueName, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

bool CJQZStorageService::PushBufferToQueue(const char16_t* queueName, const void* data, uint32_t size) {
  TraceScope scope("CJQZStorageService::PushBufferToQueue");
  return m_context != nullptr && LSS__PushBufferToQueue(m_context, queueName, data, size);
}

bool CJQZStorageService::DownloadFile(const char16_t* container, const char16_t* /*unused*/,
                                      const char16_t* localPath) {
  TraceScope scope("CJQZStorageService::DownloadFile");
  // The second argument is ignored; the library receives only the container and the local path.
  return m_context != nullptr && LSS__DownloadFile(m_context, container, localPath);
}

bool CJQZStorageService::GetDataById(const char16_t* rowId, char16_t* etag, uint8_t* data, uint32_t* size,
                                     uint32_t* status) {
  TraceScope scope("CJQZStorageService::GetDataById");
  if (m_context == nullptr) {
    return false;
  }
  MemoryBody body;
  // A non-zero answer is both the success signal and the status reported to the caller; zero means
  // failure, and status and size are left unchanged.
  const uint32_t answered = LSS__GetDataById(m_context, rowId, etag, &body);
  bool result = false;
  if (answered != 0) {
    result = true;
    if (status != nullptr) {
      *status = answered;
    }
    if (size != nullptr) {
      // size works in two passes: with no buffer it reports the body length. With a buffer it
      // copies only when the body fits, so a 10-byte body against *size 8 sets *size to 0 and
      // still returns true.
      if (data == nullptr) {
        *size = body.length;
      } else if (body.length <= *size) {
        if (body.length != 0) {
          std::memcpy(data, body.data, body.length);
        }
        *size = body.length;
      } else {
        *size = 0;
      }
    }
  }
  // The memory body is released on every path after the library call, including failure, so data
  // must already have been copied out.
  LHW__TerminateByInformationClass(&body, kMemoryBodyClass);
  return result;
}

bool CJQZStorageService::SetDataById(const char16_t* rowId, char16_t* etag, const char* data, uint32_t* status) {
  TraceScope scope("CJQZStorageService::SetDataById");
  if (m_context == nullptr) {
    return false;
  }
  // As in GetDataById, a zero answer means failure and a non-zero answer is passed back as the
  // status.
  const uint32_t answered = LSS__SetDataById(m_context, etag, rowId, data);
  if (answered != 0 && status != nullptr) {
    *status = answered;
  }
  return answered != 0;
}

bool CJQZStorageService::PushEventToEventHub(const char* data, const char16_t* eventType, const char16_t* contentType) {
  TraceScope scope("CJQZStorageService::PushEventToEventHub");
  // The library's answer is treated as an HTTP status, so 201 succeeds and 404 fails.
  return m_context != nullptr && LSS__PushEventToEventHub(m_context, data, eventType, contentType) / 100 == 2;
}

CProxySettingsList* CCommsWrapperUtil::CreateProxySettingsList(uint32_t flags) {
  TraceScope scope("CCommsWrapperUtil::CreateProxySettingsList");
  // Non-throwing new gives null on allocation failure, and the direct entry is added only to a
  // list that was actually made.
  auto* list = new (std::nothrow) CProxySettingsList();
  if (list != nullptr && (flags & kProxyListWithDirect) != 0) {
    list->AddDirect();
  }
  return list;
}

bool CCommsWrapperUtil::DestroyProxySettingsList(CProxySettingsList* list) {
  TraceScope scope("CCommsWrapperUtil::DestroyProxySettingsList");
  // Each Destroy method deletes its argument, accepts null and always returns true.
  delete list;
  return true;
}

CHttpRequest* CCommsWrapperUtil::CreateHttpRequest(const char16_t* userAgent, const char16_t* url, const char16_t* verb,
                                                   uint32_t flags) {
  TraceScope scope("CCommsWrapperUtil::CreateHttpRequest");
  // The object is returned even when its library context could not be made; only allocation
  // failure gives null.
  return new (std::nothrow) CHttpRequest(userAgent, url, verb, flags);
}

bool CCommsWrapperUtil::DestroyHttpRequest(CHttpRequest* request) {
  TraceScope scope("CCommsWrapperUtil::DestroyHttpRequest");
  delete request;
  return true;
}

CJQZStorageService* CCommsWrapperUtil::CreateStorageService(const char16_t* userAgent, const char16_t* host,
                                                            const char16_t* accessPath, uint32_t accessVersion,
                                                            const char16_t* accessName, const char16_t* deviceId,
                                                            uint32_t signingKind, const SigningRecord* signing) {
  TraceScope scope("CCommsWrapperUtil::CreateStorageService");
  return new (std::nothrow)
      CJQZStorageService(userAgent, host, accessPath, accessVersion, accessName, deviceId, signingKind, signing);
}

bool CCommsWrapperUtil::DestroyStorageService(CJQZStorageService* service) {
  TraceScope scope("CCommsWrapperUtil::DestroyStorageService");
  delete service;
  return true;
}

bool CCommsWrapperUtil::InitializeHttpResponse(HttpResponse* response) {
  TraceScope scope("CCommsWrapperUtil::InitializeHttpResponse");
  return LHW__InitializeResponseData(response);
}

bool CCommsWrapperUtil::TerminateHttpResponse(HttpResponse* response) {
  TraceScope scope("CCommsWrapperUtil::TerminateHttpResponse");
  return LHW__TerminateResponseData(response);
}

bool CCommsWrapperUtil::CrackUrl(const char16_t* url, UrlParts* parts) {
  TraceScope scope("CCommsWrapperUtil::CrackUrl");
  return LHW__CrackUrl(url, parts);
}

CEventTrackingRequest* CCommsWrapperUtil::CreateEventTrackingRequest(const char16_t* trackingUrl) {
  TraceScope scope("CCommsWrapperUtil::CreateEventTrackingRequest");
  // A null URL gives no object, because the constructor needs text to build its string from.
  if (trackingUrl == nullptr) {
    return nullptr;
  }
  return new (std::nothrow) CEventTrackingRequest(trackingUrl);
}

bool CCommsWrapperUtil::DestroyEventTrackingRequest(CEventTrackingRequest* request) {
  TraceScope scope("CCommsWrapperUtil::DestroyEventTrackingRequest");
  delete request;
  return true;
}

CCommsWrapperUtil& CommsWrapperUtil() {
  // A function-local static, built on first call with thread-safe initialization and shared by
  // every caller after that.
  static CCommsWrapperUtil factory;
  return factory;
}

}  // namespace Vexo::Tracking
