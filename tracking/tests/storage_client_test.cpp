/*
 * Tests the storage client in two parts: helpers that build queue messages and table entities,
 * extract the message element, parse access-control answers and read an ETag header, then full
 * operations against two LocalHttpServers. An operation first sends a signed GET to the TLS access
 * server, whose certificate the HTTP network model is told to trust. The JSON answer names the
 * verb, URL and headers of the real request, which goes to the plain server. A simulated machine
 * supplies the files read and written. SetUp creates the context and TearDown terminates it before
 * the fixture's servers are destroyed; tests check both servers' recorded requests.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os/machine.h"
#include "platform/os/trace.h"
#include "platform/os/win_http.h"
#include "tracking/comms_wrapper.h"
#include "tracking/request_signing.h"
#include "tracking/storage_client.h"
#include "tracking/tests/local_http_server.h"
#include "tracking/tests/test_files.h"
#include "tracking/tracking_trace.h"

namespace Vexo::Tracking::Testing {
namespace {

TEST(StorageMessagesTest, QueueMessagesAreBase64InXmlWithASizeLimit) {
  std::string message;
  ASSERT_TRUE(BuildQueueMessage("hello", 5, message));
  EXPECT_EQ(message,
            "<?xml version=\"1.0\"?><QueueMessage xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
            "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><MessageText>aGVsbG8=</MessageText>"
            "</QueueMessage>");
  // The 8 is the base64 of the 5 bytes of "hello" (two 3-byte groups, 4 characters each); the
  // other 176 characters are the fixed XML around it.
  EXPECT_EQ(message.size(), 147u + 8u + 29u);
  const std::string big(49'125, 'q');
  // The size limit lies between 49,124 bytes, accepted, and 49,125, refused.
  EXPECT_TRUE(BuildQueueMessage(big.data(), 49'124, message));
  EXPECT_FALSE(BuildQueueMessage(big.data(), 49'125, message));
  // An empty buffer is refused too.
  EXPECT_FALSE(BuildQueueMessage("", 0, message));
}

TEST(StorageMessagesTest, TableEntitiesAndTheirMessage) {
  const std::string entity = BuildTableEntity("a &amp; b");
  EXPECT_TRUE(
      entity.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?><entry xmlns=\"http://www.w3.org/2005/Atom\""));
  // The text is placed as given, without escaping: "&amp;" is not escaped a second time.
  EXPECT_TRUE(entity.ends_with("<d:Message>a &amp; b</d:Message></m:properties></content></entry>"));
  EXPECT_EQ(ExtractXmlElement(entity), "a &amp; b");
  struct Case {
    std::string text;
    std::optional<std::string> message;
  };
  // No d:Message gives nullopt while a self-closed one gives an empty string; an unclosed element
  // runs to the end, and d:MessageCount, which shares the prefix, is passed over.
  for (const Case& item : std::vector<Case>{
           {"<x/>", std::nullopt},
           {"<m:properties><d:Message/></m:properties>", ""},
           {"<m:properties><d:Message />", ""},
           // A self-closed element after the message does not empty it.
           {"<d:Message>text</d:Message><d:Other/>", "text"},
           {"<d:Message>open to the end", "open to the end"},
           {"<d:MessageCount>3</d:MessageCount><d:Message>real</d:Message>", "real"},
       }) {
    EXPECT_EQ(ExtractXmlElement(item.text), item.message) << item.text;
  }
}

TEST(StorageMessagesTest, AccessControlAnswers) {
  AccessControlSettings settings;
  // The answer mixes an unknown field with malformed header entries: a non-object entry is
  // skipped, and a missing Key or Value becomes empty.
  ASSERT_TRUE(ParseAccessControlAnswer(
      R"({"Verb":"PUT","Url":"https://store.invalid:8443/c/f.txt?sv=1#x","Other":1,
          "Headers":[{"Key":"x-a","Value":"1"},"skipped",{"Key":"x-b"},{"Value":"v"}]})",
      settings));
  EXPECT_EQ(settings.verb, u"PUT");
  // The https URL splits into host, port, a secure flag of 1, and a path that keeps its query and
  // fragment.
  EXPECT_EQ(settings.host, u"store.invalid");
  EXPECT_EQ(settings.port, 8443u);
  EXPECT_EQ(settings.secure, 1u);
  EXPECT_EQ(settings.path, u"/c/f.txt?sv=1#x");
  EXPECT_EQ(settings.headers, u"x-a: 1\r\nx-b: \r\n: v\r\n");
  // A non-object, truncated JSON and a 40-character verb are all refused.
  EXPECT_FALSE(ParseAccessControlAnswer("[1,2]", settings));
  EXPECT_FALSE(ParseAccessControlAnswer("{\"Verb\":", settings));
  EXPECT_FALSE(ParseAccessControlAnswer(R"({"Verb":")" + std::string(40, 'V') + "\"}", settings));
}

TEST(StorageMessagesTest, ETagHeader) {
  // "Etag-Like" must not match ETag, and the spaces after the colon are trimmed.
  const std::u16string headers = u"HTTP/1.1 200 OK\r\nEtag-Like: no\r\nETag:   \"abc\"\r\nX: y\r\n\r\n";
  char16_t value[8] = {};
  uint32_t size = 8;
  EXPECT_TRUE(ReadETagHeader(headers, value, &size));
  EXPECT_EQ(std::u16string(value), u"\"abc\"");
  // Size comes back as the value's length plus its NUL: 5 + 1 = 6.
  EXPECT_EQ(size, 6u);
  size = 3;
  // With room for 3 the call fails and still reports the 6 it needs.
  EXPECT_FALSE(ReadETagHeader(headers, value, &size));
  EXPECT_EQ(size, 6u);
  // A lower-case etag header, in headers without the closing blank line, is not read.
  EXPECT_FALSE(ReadETagHeader(u"HTTP/1.1 200 OK\r\netag: x\r\n", value, &size));
}

class StorageClientTest : public ::testing::Test {
 protected:
  // Fixture members are built before SetUp, so the TLS server's certificate file already exists
  // when the network model is pointed at it.
  void SetUp() override {
    Os::HttpNetworkModel network;
    network.trustedCertificates = m_access.CertificateFile().string();
    network.timeoutLimitMs = 2000;
    Os::SetHttpNetwork(network);
    SigningRecord signing;
    signing.key = reinterpret_cast<const uint8_t*>(m_key.data());
    signing.keyLength = static_cast<uint32_t>(m_key.size());
    signing.scheme = u"TSK";
    signing.keyId = u"device-key";
    const std::u16string host = m_access.HostPort16();
    // The arguments show up in access targets: u"files", 2 and u"access" become
    // /v2/files/2/access, and u"AB" becomes deviceid=ab.
    m_context = LSS__InitializeEx(u"storage-agent", host.c_str(), u"files", 2, u"access", u"AB", 1, &signing);
    ASSERT_NE(m_context, nullptr);
  }
  void TearDown() override {
    // Terminated here, before the fixture's servers are destroyed; the network model is then reset
    // for later tests.
    LSS__Terminate(m_context);
    Os::SetHttpNetwork({});
  }

  // The access answer that sends the real request to the plain server.
  ScriptedAnswer AccessAnswer(const std::string& verb, const std::string& path) const {
    // Points the client at the plain server with one extra header, x-blob: Block, which the real
    // request must carry.
    return ScriptedAnswer::Status(200, "{\"Verb\":\"" + verb + "\",\"Url\":\"http://" + m_real.HostPort() + path +
                                           "\",\"Headers\":[{\"Key\":\"x-blob\",\"Value\":\"Block\"}]}");
  }

  std::string m_key = "0123456789abcdef-storage-key";
  // Declared first, so the simulated file and directory exist before the servers and context.
  Os::SimMachineScope m_machine =
      Os::SimMachineBuilder().File(u"C:\\Data\\report.txt", "report content").Directory(u"C:\\Out").Install();
  LocalHttpServer m_access{LocalHttpServer::Security::Tls};
  LocalHttpServer m_real;
  StorageContext* m_context = nullptr;
};

TEST_F(StorageClientTest, UploadAsksForAccessWithASignedRequestThenSendsTheFile) {
  m_access.Script({AccessAnswer("PUT", "/logs/report.txt?sig=1")});
  m_real.Script({ScriptedAnswer::Status(201)});
  ASSERT_TRUE(LSS__AddParameter(m_context, u"Tenant", u"Blue"));
  EXPECT_TRUE(LSS__UploadFile(m_context, u"Logs", u"Report.txt", u"C:\\Data\\report.txt"));
  // A successful upload clears its parameters.
  EXPECT_EQ(LSS__ParameterText(m_context), u"");

  const std::vector<RecordedRequest> access = m_access.Requests();
  ASSERT_EQ(access.size(), 1u);
  EXPECT_EQ(access[0].method, "GET");
  // The query holds the added parameter and those the upload adds, names and values lower-cased
  // and sorted by name.
  EXPECT_EQ(access[0].target, "/v2/files/2/access?container=logs&deviceid=ab&filename=report.txt&tenant=blue");
  EXPECT_EQ(access[0].Header("Accept"), "text/html");
  EXPECT_EQ(access[0].Header("User-Agent"), "storage-agent");
  const std::optional<std::string> authorization = access[0].Header("Authorization");
  ASSERT_TRUE(authorization);
  EXPECT_TRUE(authorization->starts_with("TSK device-key : ")) << *authorization;
  // 28 characters is the base64 length of a 20-byte HMAC-SHA1 signature.
  EXPECT_EQ(authorization->size(), std::string("TSK device-key : ").size() + 28);
  ASSERT_TRUE(access[0].Header("x-tarsk-date"));

  const std::vector<RecordedRequest> real = m_real.Requests();
  ASSERT_EQ(real.size(), 1u);
  EXPECT_EQ(real[0].method, "PUT");
  EXPECT_EQ(real[0].target, "/logs/report.txt?sig=1");
  EXPECT_EQ(real[0].body, "report content");
  EXPECT_EQ(real[0].Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(real[0].Header("x-blob"), "Block");
  // The real request carries the access answer's headers but never the signing Authorization.
  EXPECT_EQ(real[0].HeaderCount("Authorization"), 0u);
}

TEST_F(StorageClientTest, ParametersThatWouldChangeTheQueryAreRefused) {
  // Each text holds a character that would change the query or the line (&, =, #, ?, % or a
  // newline) and is refused both as a value and as a name.
  for (const char16_t* value : {u"a&b", u"a=b", u"a#b", u"a?b", u"50%", u"line\nbreak"}) {
    EXPECT_FALSE(LSS__AddParameter(m_context, u"Name", value)) << std::string(value, value + 3);
    EXPECT_FALSE(LSS__AddParameter(m_context, value, u"v"));
  }
  EXPECT_FALSE(LSS__AddParameter(m_context, u"", u"v"));
  EXPECT_EQ(LSS__ParameterText(m_context), u"");
  EXPECT_TRUE(LSS__AddParameter(m_context, u"Name", u"plain-value_1.2~"));
  // The file name is checked too, and the upload fails before any access request.
  EXPECT_FALSE(LSS__UploadFile(m_context, u"Logs", u"a&b.txt", u"C:\\Data\\report.txt"));
  EXPECT_TRUE(m_access.Requests().empty());
}

TEST_F(StorageClientTest, AnAccessRefusalIsTriedOnceMore) {
  // Five answers for three pushes: a refusal then an empty answer, two refusals, then a 500.
  m_access.Script({ScriptedAnswer::Status(403).With("x-tarsk-error-code", "InvalidOwnerException"),
                   ScriptedAnswer::Status(200, "{}"),
                   ScriptedAnswer::Status(403).With("x-tarsk-error-code", "InvalidOwnerException"),
                   ScriptedAnswer::Status(403).With("x-tarsk-error-code", "InvalidOwnerException"),
                   ScriptedAnswer::Status(500)});
  // An answer without a verb: done, with no real request.
  EXPECT_TRUE(LSS__PushBufferToQueue(m_context, u"jobs", "x", 1));
  // The InvalidOwner refusal is retried once, so the first push uses two answers.
  EXPECT_EQ(m_access.Requests().size(), 2u);
  // A second refusal in a row fails the push after two requests.
  EXPECT_FALSE(LSS__PushBufferToQueue(m_context, u"jobs", "x", 1));
  EXPECT_EQ(m_access.Requests().size(), 4u);
  // A 500 is not retried: one request, then failure.
  EXPECT_FALSE(LSS__PushBufferToQueue(m_context, u"jobs", "x", 1));
  EXPECT_EQ(m_access.Requests().size(), 5u);
  EXPECT_TRUE(m_real.Requests().empty());
}

TEST_F(StorageClientTest, QueuePushSendsTheXmlMessage) {
  m_access.Script({AccessAnswer("POST", "/jobs/messages")});
  EXPECT_TRUE(LSS__PushBufferToQueue(m_context, u"Jobs", "hello", 5));
  const std::vector<RecordedRequest> real = m_real.Requests();
  ASSERT_EQ(real.size(), 1u);
  EXPECT_EQ(real[0].method, "POST");
  std::string expected;
  ASSERT_TRUE(BuildQueueMessage("hello", 5, expected));
  EXPECT_EQ(real[0].body, expected);
  EXPECT_EQ(m_access.Requests().at(0).target, "/v2/files/2/access?deviceid=ab&queuename=jobs");
}

TEST_F(StorageClientTest, AFailedDownloadKeepsThePreviousFile) {
  {
    // Seeds the target with "previous"; the scope closes the file before any download.
    MachineFile file(u"C:\\Out\\data.bin", Os::GENERIC_WRITE, Os::CREATE_ALWAYS);
    Os::DWORD written = 0;
    Os::WriteFile(file.Get(), "previous", 8, &written, nullptr);
  }
  m_access.Script({AccessAnswer("GET", "/c/data.bin"), AccessAnswer("GET", "/c/data.bin"),
                   AccessAnswer("GET", "/c/data.bin")});
  // The real server answers a 500 with a body, then a body cut at 5,000 of 10,000 announced bytes,
  // then success.
  m_real.Script({ScriptedAnswer::Status(500, "server error text"),
                 ScriptedAnswer{ScriptedAnswer::Kind::CutBody, 200, {}, std::string(10'000, 'n')},
                 ScriptedAnswer::Status(200, "new content")});
  EXPECT_FALSE(LSS__DownloadFile(m_context, u"c", u"C:\\Out\\data.bin"));
  EXPECT_EQ(ReadMachineFile(u"C:\\Out\\data.bin"), "previous");
  // Cleared because a download leaves its parameters set.
  LSS__ClearParameters(m_context);
  EXPECT_FALSE(LSS__DownloadFile(m_context, u"c", u"C:\\Out\\data.bin"));
  EXPECT_EQ(ReadMachineFile(u"C:\\Out\\data.bin"), "previous");
  // The cut body leaves neither a changed target nor a .partial file.
  EXPECT_FALSE(ReadMachineFile(u"C:\\Out\\data.bin.partial"));
  LSS__ClearParameters(m_context);
  EXPECT_TRUE(LSS__DownloadFile(m_context, u"c", u"C:\\Out\\data.bin"));
  EXPECT_EQ(ReadMachineFile(u"C:\\Out\\data.bin"), "new content");
  // A download leaves its parameters behind.
  EXPECT_EQ(LSS__ParameterText(m_context), u"DeviceId=AB&Container=c");
}

TEST_F(StorageClientTest, TableRowsWithETags) {
  const std::string entity = BuildTableEntity("the row");
  // Four access answers for four real requests, since the 403 at the second real request makes the
  // client ask for access again.
  m_access.Script({AccessAnswer("GET", "/t/row1"), AccessAnswer("GET", "/t/row1"), AccessAnswer("GET", "/t/row1"),
                   AccessAnswer("PUT", "/t/row1")});
  m_real.Script({ScriptedAnswer::Status(200, entity).With("ETag", "W/\"7\""), ScriptedAnswer::Status(403),
                 ScriptedAnswer::Status(304), ScriptedAnswer::Status(204).With("ETag", "W/\"8\"")});
  char16_t etag[256] = {};
  MemoryBody body;
  EXPECT_EQ(LSS__GetDataById(m_context, u"row1", etag, &body), 200u);
  EXPECT_EQ(std::u16string(etag), u"W/\"7\"");
  // 8 covers the 7 characters of "the row" plus its NUL.
  ASSERT_EQ(body.length, 8u);
  EXPECT_STREQ(reinterpret_cast<const char*>(body.data), "the row");
  // The memory body is released through the client before it is reused.
  LHW__TerminateByInformationClass(&body, kMemoryBodyClass);
  // 403 at the real request: a fresh access request, then 304 reads nothing.
  EXPECT_EQ(LSS__GetDataById(m_context, u"row1", etag, &body), 304u);
  EXPECT_EQ(std::u16string(etag), u"W/\"7\"");
  EXPECT_EQ(body.length, 0u);
  // The second read sends the stored ETag as If-None-Match already on its first attempt.
  EXPECT_EQ(m_real.Requests().at(1).Header("If-None-Match"), "W/\"7\"");
  // The ETag goes in and is overwritten with the one from the 204.
  EXPECT_EQ(LSS__SetDataById(m_context, etag, u"row1", "new row"), 204u);
  EXPECT_EQ(std::u16string(etag), u"W/\"8\"");
  // The real request's body is the table entity built from the new text.
  EXPECT_EQ(m_real.Requests().at(3).body, BuildTableEntity("new row"));
  EXPECT_EQ(m_access.Requests().at(0).target, "/v2/files/2/access?deviceid=ab&rowid=row1");
}

TEST_F(StorageClientTest, TheServiceClassCopiesARowOnlyWhenItFits) {
  const std::string entity = BuildTableEntity("0123456789");
  m_access.Script({AccessAnswer("GET", "/t/r"), AccessAnswer("GET", "/t/r")});
  m_real.Script({ScriptedAnswer::Status(200, entity), ScriptedAnswer::Status(200, entity)});
  SigningRecord signing;
  signing.key = reinterpret_cast<const uint8_t*>(m_key.data());
  signing.keyLength = static_cast<uint32_t>(m_key.size());
  const std::u16string host = m_access.HostPort16();
  CCommsWrapperUtil& factory = CommsWrapperUtil();
  // Made through the factory, so rows are read into a caller buffer instead of a memory body.
  CJQZStorageService* service =
      factory.CreateStorageService(nullptr, host.c_str(), u"files", 2, u"access", u"AB", 1, &signing);
  char16_t etag[256] = {};
  uint8_t data[8] = {};
  uint32_t size = sizeof(data);
  uint32_t status = 0;
  EXPECT_TRUE(service->GetDataById(u"r", etag, data, &size, &status));
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(size, 0u);  // 11 bytes with the NUL do not fit in 8
  uint8_t larger[16] = {};
  size = sizeof(larger);
  EXPECT_TRUE(service->GetDataById(u"r", etag, larger, &size, &status));
  // 11 is the 10 characters plus NUL.
  EXPECT_EQ(size, 11u);
  EXPECT_STREQ(reinterpret_cast<const char*>(larger), "0123456789");
  factory.DestroyStorageService(service);
  // A service whose context could not be made answers false.
  CJQZStorageService* broken =
      factory.CreateStorageService(nullptr, host.c_str(), u"files", 2, u"access", u"AB", 2, &signing);
  // Only the argument after u"AB" differs from the working call, and with it context creation
  // fails.
  EXPECT_FALSE(broken->AddParameter(u"a", u"b"));
  // SetProxySettingsList still returns true on the broken service.
  EXPECT_TRUE(broken->SetProxySettingsList(nullptr));
  factory.DestroyStorageService(broken);
}

TEST_F(StorageClientTest, NoTraceHoldsTheKeySignatureOrAuthorization) {
  std::vector<std::string> lines;
  // Every trace line the client writes is collected for the checks below.
  Os::SetTraceSink([&lines](const Os::TraceRecord& record) { lines.emplace_back(record.text); });
  Trace().Enable(Os::kTraceLevelVerbose, Os::kTraceAllFlags);
  // A 403 without a code, then an empty 200, makes the push send two signed requests.
  m_access.Script({ScriptedAnswer::Status(403), ScriptedAnswer::Status(200, "{}")});
  EXPECT_TRUE(LSS__PushBufferToQueue(m_context, u"jobs", "x", 1));
  Trace().Disable();
  Os::SetTraceSink({});
  ASSERT_FALSE(lines.empty());
  const std::optional<std::string> authorization = m_access.Requests().at(0).Header("Authorization");
  ASSERT_TRUE(authorization);
  // The signature is the text after the last space in the Authorization value.
  const std::string signature = authorization->substr(authorization->rfind(' ') + 1);
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find(m_key), std::string::npos) << line;
    EXPECT_EQ(line.find(signature), std::string::npos) << line;
    EXPECT_EQ(line.find("Authorization"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace Vexo::Tracking::Testing
