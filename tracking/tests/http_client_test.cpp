#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/machine.h"
#include "platform/os/win_http.h"
#include "tracking/http_client.h"
#include "tracking/tests/local_http_server.h"
#include "tracking/tests/test_files.h"

namespace Vexo::Tracking::Testing {
namespace {

std::u16string U16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

TEST(HttpClientUrlTest, CanonicalResourceAndSortedQuery) {
  HttpRequestContext* request =
      LHW__CreateRequestEx(nullptr, u"http://example.invalid:8080/p/a?b=2&a=1&&B=3#frag", u"GET", 0);
  ASSERT_NE(request, nullptr);
  struct Case {
    uint32_t options;
    std::u16string resource;
  };
  for (const Case& item : std::vector<Case>{
           {0, u"/p/a?b=2&a=1&&B=3#frag"},
           {kResourceNoFragment, u"/p/a?b=2&a=1&&B=3"},
           {kResourceSortedQuery | kResourceNoFragment, u"/p/a?B=3&a=1&b=2"},
           {kResourceWithOrigin, u"http://example.invalid:8080/p/a?b=2&a=1&&B=3#frag"},
       }) {
    EXPECT_EQ(LHW__CanonicalResource(request, item.options), item.resource) << item.options;
  }
  LHW__CloseRequest(request);
  EXPECT_EQ(SortQuery(u"?a=1&&b=2"), u"?a=1&b=2");
  EXPECT_EQ(SortQuery(u"b=2&a=1"), u"a=1&b=2");
  EXPECT_EQ(SortQuery(u"?"), u"?");
}

TEST(HttpClientUrlTest, CrackUrlSplitsQueryAndFragmentAndDefaultsThePort) {
  UrlParts parts;
  ASSERT_TRUE(LHW__CrackUrl(u"https://user:pw@host.invalid/a/b?x=1#f", &parts));
  EXPECT_EQ(std::u16string(parts.scheme, parts.schemeLength), u"https");
  EXPECT_EQ(std::u16string(parts.host, parts.hostLength), u"host.invalid");
  EXPECT_EQ(std::u16string(parts.userName, parts.userNameLength), u"user");
  EXPECT_EQ(std::u16string(parts.password, parts.passwordLength), u"pw");
  EXPECT_EQ(std::u16string(parts.path, parts.pathLength), u"/a/b");
  EXPECT_EQ(std::u16string(parts.query, parts.queryLength), u"?x=1");
  EXPECT_EQ(std::u16string(parts.fragment, parts.fragmentLength), u"#f");
  EXPECT_EQ(parts.port, 443u);
  ASSERT_TRUE(LHW__CrackUrl(u"http://h.invalid/#only", &parts));
  EXPECT_EQ(parts.query, nullptr);
  EXPECT_EQ(std::u16string(parts.fragment, parts.fragmentLength), u"#only");
  EXPECT_EQ(parts.port, 80u);
  EXPECT_FALSE(LHW__CrackUrl(u"ftp://h.invalid/", &parts));
  EXPECT_FALSE(LHW__CrackUrl(u"http://h.invalid:99999/", &parts));
  // https without a port: secure, port 443, whatever flags the caller gave.
  HttpRequestContext* request = LHW__CreateRequestEx(nullptr, u"https://h.invalid/x", u"GET", 0);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(LHW__CanonicalResource(request, kResourceWithOrigin), u"https://h.invalid:443/x");
  LHW__CloseRequest(request);
  EXPECT_EQ(LHW__CreateRequestEx(nullptr, u"no-scheme", u"GET", 0), nullptr);
  EXPECT_EQ(LHW__CreateRequestEx(nullptr, u"http://h.invalid/", nullptr, 0), nullptr);
}

class HttpClientTest : public ::testing::Test {
 protected:
  HttpRequestContext* Request(const std::u16string& path, const char16_t* verb = u"GET", uint32_t flags = 0) {
    const std::u16string url = u"http://" + m_server.HostPort16() + path;
    return LHW__CreateRequestEx(u"test-agent", url.c_str(), verb, flags);
  }

  Os::SimMachineScope m_machine = Os::SimMachineBuilder().Directory(u"C:\\Data").Install();
  LocalHttpServer m_server;
};

TEST_F(HttpClientTest, SendsHeadersAndAMemoryBodyAndReadsTheResponse) {
  m_server.Script({ScriptedAnswer::Status(201, "created!").With("ETag", "\"v1\"")});
  HttpRequestContext* request = Request(u"/items?id=5", u"POST", kRequestHttp11);
  ASSERT_TRUE(LHW__AddCustomHeader(request, u"X-One", u"1"));
  ASSERT_TRUE(LHW__AddCustomHeaderRaw(request, u"X-Two: 2\r\nX-Three: 3\r\n"));
  const std::string body = "payload bytes";
  ASSERT_TRUE(LHW__SendRequest(request, u"text/plain", body.data(), static_cast<uint32_t>(body.size())));
  HttpResponse response;
  ASSERT_TRUE(LHW__QueryResponseData(request, &response));
  EXPECT_EQ(response.status, 201u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(response.body), response.bodyLength), "created!");
  EXPECT_NE(std::u16string(response.headers).find(u"ETag: \"v1\"\r\n"), std::u16string::npos);
  EXPECT_EQ(response.date.wYear, 1994);
  EXPECT_TRUE(LHW__TerminateResponseData(&response));
  LHW__CloseRequest(request);

  const std::vector<RecordedRequest> requests = m_server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/items?id=5");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].Header("Content-Type"), "text/plain");
  EXPECT_EQ(requests[0].Header("X-One"), "1");
  EXPECT_EQ(requests[0].Header("X-Three"), "3");
  EXPECT_EQ(requests[0].Header("User-Agent"), "test-agent");
}

TEST_F(HttpClientTest, StreamsAFileBodyInBlocks) {
  std::string content;
  for (int index = 0; content.size() < 100'000; ++index) {
    content += std::to_string(index) + ",";
  }
  {
    MachineFile file(u"C:\\Data\\up.bin", Os::GENERIC_WRITE, Os::CREATE_ALWAYS);
    Os::DWORD written = 0;
    ASSERT_TRUE(Os::WriteFile(file.Get(), content.data(), static_cast<Os::DWORD>(content.size()), &written, nullptr));
  }
  MachineFile file(u"C:\\Data\\up.bin", Os::GENERIC_READ, Os::OPEN_EXISTING);
  HttpRequestContext* request = Request(u"/upload", u"PUT");
  FileBody body;
  body.file = file.Get();
  body.blockSize = 1000;
  body.byteCount = static_cast<uint32_t>(content.size());
  ASSERT_TRUE(LHW__SendRequestEx(request, u"application/octet-stream", kFileBodyClass, &body));
  uint32_t status = 0;
  ASSERT_TRUE(LHW__WaitForRequest(request, &status, nullptr));
  EXPECT_EQ(status, 200u);
  LHW__CloseRequest(request);
  const std::vector<RecordedRequest> requests = m_server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, content);
}

TEST_F(HttpClientTest, AResponseBodyThatCannotBeWrittenFailsTheCall) {
  m_server.Script({ScriptedAnswer::Status(200, std::string(5000, 'z'))});
  { MachineFile create(u"C:\\Data\\out.bin", Os::GENERIC_WRITE, Os::CREATE_ALWAYS); }
  MachineFile readOnly(u"C:\\Data\\out.bin", Os::GENERIC_READ, Os::OPEN_EXISTING);
  HttpRequestContext* request = Request(u"/file");
  ASSERT_TRUE(LHW__SendRequest(request, nullptr, nullptr, 0));
  FileBody body;
  body.file = readOnly.Get();
  EXPECT_FALSE(LHW__QueryResponseDataEx(request, nullptr, kFileBodyClass, &body));
  EXPECT_NE(LHW__GetLastError(request), 0u);
  LHW__CloseRequest(request);
}

TEST_F(HttpClientTest, RecordsAndLimitsAreChecked) {
  HttpRequestContext* request = Request(u"/x");
  SimpleProxyRecord proxy;
  proxy.server = u"";
  EXPECT_FALSE(LHW__SetProxySettings(request, &proxy));
  proxy.server = u"proxy.invalid:3128";
  proxy.size = 12;
  EXPECT_FALSE(LHW__SetProxySettings(request, &proxy));
  EXPECT_EQ(LHW__GetLastError(request), 87u);
  MemoryBody body;
  body.size = 20;
  EXPECT_FALSE(LHW__SendRequestEx(request, nullptr, kMemoryBodyClass, &body));
  EXPECT_EQ(LHW__GetLastError(request), 87u);
  EXPECT_FALSE(LHW__SendRequestEx(request, nullptr, 3, nullptr));
  EXPECT_EQ(LHW__GetLastError(request), 87u);
  // Header lines and content types are never cut: too long fails.
  EXPECT_TRUE(LHW__AddCustomHeader(request, u"X-Long", std::u16string(1014, u'v').c_str()));
  EXPECT_FALSE(LHW__AddCustomHeader(request, u"X-Long", std::u16string(1015, u'v').c_str()));
  EXPECT_EQ(LHW__GetLastError(request), 122u);
  EXPECT_FALSE(LHW__SendRequest(request, std::u16string(500, u't').c_str(), "x", 1));
  EXPECT_EQ(LHW__GetLastError(request), 122u);
  EXPECT_TRUE(m_server.Requests().empty());
  ASSERT_TRUE(LHW__SendRequest(request, std::u16string(499, u't').c_str(), "x", 1));
  EXPECT_EQ(m_server.Requests().at(0).Header("X-Long"), std::string(1014, 'v'));
  LHW__CloseRequest(request);
}

TEST_F(HttpClientTest, ProxiesOfARequest) {
  LocalHttpServer proxyServer;
  const std::u16string proxyAddress = proxyServer.HostPort16();
  // Without a proxy the request goes direct, even with one staged as the
  // machine's default.
  Os::HttpNetworkModel network;
  network.defaultProxy = {{Os::WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxyAddress}};
  network.autoConfigResults[u"http://wpad.invalid/proxy.pac"] = proxyAddress;
  Os::SetHttpNetwork(network);
  HttpRequestContext* request = Request(u"/direct");
  ASSERT_TRUE(LHW__SendRequest(request, nullptr, nullptr, 0));
  EXPECT_EQ(m_server.Requests().size(), 1u);
  // A simple proxy record.
  SimpleProxyRecord simple;
  simple.server = proxyAddress.c_str();
  ASSERT_TRUE(LHW__SetProxySettings(request, &simple));
  ASSERT_TRUE(LHW__SendRequest(request, nullptr, nullptr, 0));
  // An auto-configuration entry wins over the simple record.
  ProxyEntryRecord entry;
  entry.kind = kProxyAutoConfig;
  entry.autoConfigUrl = u"http://wpad.invalid/proxy.pac";
  ASSERT_TRUE(LHW__SetProxySettingsEx(request, &entry));
  ASSERT_TRUE(LHW__SendRequest(request, nullptr, nullptr, 0));
  // A script that cannot be had fails the send: no fall-back to direct.
  entry.autoConfigUrl = u"http://wpad.invalid/missing.pac";
  ASSERT_TRUE(LHW__SetProxySettingsEx(request, &entry));
  EXPECT_FALSE(LHW__SendRequest(request, nullptr, nullptr, 0));
  // A direct entry.
  entry.kind = kProxyDirect;
  ASSERT_TRUE(LHW__SetProxySettingsEx(request, &entry));
  ASSERT_TRUE(LHW__SendRequest(request, nullptr, nullptr, 0));
  LHW__CloseRequest(request);
  Os::SetHttpNetwork({});

  EXPECT_EQ(m_server.Requests().size(), 2u);
  const std::vector<RecordedRequest> viaProxy = proxyServer.Requests();
  ASSERT_EQ(viaProxy.size(), 2u);
  EXPECT_EQ(viaProxy[0].target, "http://" + m_server.HostPort() + "/direct");
  EXPECT_EQ(viaProxy[1].target, "http://" + m_server.HostPort() + "/direct");
}

TEST_F(HttpClientTest, FailuresOfTheExchangeKeepTheirError) {
  m_server.Script({ScriptedAnswer{ScriptedAnswer::Kind::Close},
                   ScriptedAnswer{ScriptedAnswer::Kind::CutBody, 200, {}, std::string(4000, 'b')}});
  HttpRequestContext* request = Request(u"/x");
  EXPECT_FALSE(LHW__SendRequest(request, nullptr, nullptr, 0));
  EXPECT_EQ(LHW__GetLastError(request), Os::ERROR_WINHTTP_CONNECTION_ERROR);
  ASSERT_TRUE(LHW__SendRequest(request, nullptr, nullptr, 0));
  HttpResponse response;
  EXPECT_FALSE(LHW__QueryResponseData(request, &response));
  EXPECT_EQ(LHW__GetLastError(request), Os::ERROR_WINHTTP_CONNECTION_ERROR);
  LHW__CloseRequest(request);
  // Nobody listens on a port the server just gave up.
  uint16_t port = 0;
  {
    LocalHttpServer gone;
    port = gone.Port();
  }
  const std::u16string url = u"http://127.0.0.1:" + U16(std::to_string(port)) + u"/";
  request = LHW__CreateRequestEx(nullptr, url.c_str(), u"GET", 0);
  EXPECT_FALSE(LHW__SendRequest(request, nullptr, nullptr, 0));
  EXPECT_EQ(LHW__GetLastError(request), Os::ERROR_WINHTTP_CANNOT_CONNECT);
  LHW__CloseRequest(request);
}

}  // namespace
}  // namespace Vexo::Tracking::Testing
