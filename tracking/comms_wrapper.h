// The communications library's classes, all made and destroyed by the one
// factory CCommsWrapperUtil: an HTTP request (optionally signed, optionally
// tried through a list of proxies), a storage-service client, the tracking
// request and proxy lists. A request or service whose library context could
// not be made still exists and answers false to every operation.
#pragma once

#include <cstdint>
#include <string>

#include "tracking/event_tracking_request.h"
#include "tracking/http_client.h"
#include "tracking/proxy_settings.h"
#include "tracking/request_signing.h"
#include "tracking/storage_client.h"

namespace Vexo::Tracking {

class CHttpRequest {
 public:
  CHttpRequest(const char16_t* userAgent, const char16_t* url, const char16_t* verb, uint32_t flags);
  virtual ~CHttpRequest();
  CHttpRequest(const CHttpRequest&) = delete;
  CHttpRequest& operator=(const CHttpRequest&) = delete;

  virtual bool Send(const char16_t* contentType, const void* data, uint32_t size);
  virtual bool SendSigned(const char16_t* contentType, const void* data, uint32_t size, uint32_t signingFlags,
                          uint32_t signingKind, SigningRecord* signing);
  // Writes a 2xx answer's body to `path`, replacing the file only when the
  // whole body arrived.
  virtual bool Download(const char16_t* path);
  virtual bool WaitForResponse(HttpResponse* response);
  virtual bool SetProxySettings(const SimpleProxyRecord* proxy);
  virtual bool SetProxySettingsList(CProxySettingsList* list);
  virtual bool AddHeader(const char16_t* name, const char16_t* value);
  virtual uint32_t GetLastError() const;

 private:
  HttpRequestContext* m_context;
  CProxySettingsList* m_proxyList = nullptr;  // not owned
};

class CJQZStorageService {
 public:
  CJQZStorageService(const char16_t* userAgent, const char16_t* host, const char16_t* accessPath,
                     uint32_t accessVersion, const char16_t* accessName, const char16_t* deviceId, uint32_t signingKind,
                     const SigningRecord* signing);
  virtual ~CJQZStorageService();
  CJQZStorageService(const CJQZStorageService&) = delete;
  CJQZStorageService& operator=(const CJQZStorageService&) = delete;

  virtual bool ConnectAccessControl();
  virtual bool GetAccessControlSettings(AccessControlSettings* settings);
  virtual bool SetAccessControlSettings(const AccessControlSettings* settings);
  virtual bool SetProxySettings(const SimpleProxyRecord* proxy);
  virtual bool SetProxySettingsList(CProxySettingsList* list);
  virtual bool AddParameter(const char16_t* name, const char16_t* value);
  virtual bool UploadFile(const char16_t* container, const char16_t* fileName, const char16_t* localPath);
  virtual bool PushFileToQueue(const char16_t* queueName, const char16_t* localPath);
  virtual bool PushBufferToQueue(const char16_t* queueName, const void* data, uint32_t size);
  virtual bool DownloadFile(const char16_t* container, const char16_t* unused, const char16_t* localPath);
  virtual bool GetDataById(const char16_t* rowId, char16_t* etag, uint8_t* data, uint32_t* size, uint32_t* status);
  virtual bool SetDataById(const char16_t* rowId, char16_t* etag, const char* data, uint32_t* status);
  virtual bool PushEventToEventHub(const char* data, const char16_t* eventType, const char16_t* contentType);

 private:
  StorageContext* m_context;
  CProxySettingsList* m_proxyList = nullptr;  // kept, not used
};

class CCommsWrapperUtil {
 public:
  virtual ~CCommsWrapperUtil() = default;

  virtual CProxySettingsList* CreateProxySettingsList(uint32_t flags);
  virtual bool DestroyProxySettingsList(CProxySettingsList* list);
  virtual CHttpRequest* CreateHttpRequest(const char16_t* userAgent, const char16_t* url, const char16_t* verb,
                                          uint32_t flags);
  virtual bool DestroyHttpRequest(CHttpRequest* request);
  virtual CJQZStorageService* CreateStorageService(const char16_t* userAgent, const char16_t* host,
                                                   const char16_t* accessPath, uint32_t accessVersion,
                                                   const char16_t* accessName, const char16_t* deviceId,
                                                   uint32_t signingKind, const SigningRecord* signing);
  virtual bool DestroyStorageService(CJQZStorageService* service);
  virtual bool InitializeHttpResponse(HttpResponse* response);
  virtual bool TerminateHttpResponse(HttpResponse* response);
  virtual bool CrackUrl(const char16_t* url, UrlParts* parts);
  virtual CEventTrackingRequest* CreateEventTrackingRequest(const char16_t* trackingUrl);
  virtual bool DestroyEventTrackingRequest(CEventTrackingRequest* request);
};

// CreateProxySettingsList flag: start with one direct entry.
inline constexpr uint32_t kProxyListWithDirect = 0x1;

// The program's one factory.
CCommsWrapperUtil& CommsWrapperUtil();

// Tries the request through each entry of the list in turn until one send
// succeeds.
bool AUX__SendWithProxySetingsList(CProxySettingsList* list, HttpRequestContext* context, const char16_t* contentType,
                                   const void* data, uint32_t size, uint32_t signingFlags, uint32_t signingKind,
                                   SigningRecord* signing);

}  // namespace Vexo::Tracking
