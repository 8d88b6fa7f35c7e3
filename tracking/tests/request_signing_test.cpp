/*
 * Tests the signing helpers (HMAC-SHA1, MD5, base64 and the refusal-code lookup) against fixed
 * vectors, then sends signed requests through the HTTP client to a plain LocalHttpServer and
 * checks what arrived. The SignedSendTest fixture owns the server and a shared key. Record()
 * builds a signing record with a fixed date so the Authorization and x-tarsk-date values are
 * reproducible, and Request() creates a client request aimed at the server's port. Each send test
 * creates a request, sends it signed, closes it and reads the server's recorded requests, whose
 * count grows across sends within one test.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tracking/http_client.h"
#include "tracking/request_signing.h"
#include "tracking/tests/local_http_server.h"

namespace Vexo::Tracking::Testing {
namespace {

// Two lowercase hex digits per byte, high nibble first, e.g. 0x0b becomes "0b".
std::string Hex(const uint8_t* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t index = 0; index < length; ++index) {
    out += kDigits[bytes[index] >> 4];
    out += kDigits[bytes[index] & 0xF];
  }
  return out;
}

// Builds keys and data made of one repeated byte, which string literals cannot spell.
std::string Repeat(uint8_t byte, size_t count) { return std::string(count, static_cast<char>(byte)); }

TEST(RequestSigningTest, HmacSha1MatchesRfc2202) {
  struct Case {
    std::string key;
    std::string data;
    std::string digest;
  };
  // The fourth case's key: the 25 bytes 0x01 through 0x19.
  std::string key4;
  for (uint8_t byte = 1; byte <= 25; ++byte) {
    key4 += static_cast<char>(byte);
  }
  // The last two cases use an 80-byte key, longer than SHA-1's 64-byte block, so the key is hashed
  // before use.
  const std::vector<Case> cases = {
      {Repeat(0x0b, 20), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {Repeat(0xaa, 20), Repeat(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {key4, Repeat(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {Repeat(0x0c, 20), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {Repeat(0xaa, 80), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {Repeat(0xaa, 80), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const Case& item : cases) {
    // `size` goes in as the buffer's capacity and comes back as the digest length, 20 for SHA-1.
    uint8_t digest[256];
    uint32_t size = sizeof(digest);
    ASSERT_TRUE(ComputeHmacSha1(reinterpret_cast<const uint8_t*>(item.key.data()), item.key.size(), item.data.data(),
                                item.data.size(), digest, &size));
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(Hex(digest, size), item.digest) << item.data;
  }
}

TEST(RequestSigningTest, Md5AndBase64) {
  uint8_t digest[16];
  uint32_t size = sizeof(digest);
  ASSERT_TRUE(ComputeMd5("abc", 3, digest, &size));
  EXPECT_EQ(Hex(digest, size), "900150983cd24fb0d6963f7d28e17f72");
  struct Case {
    std::string input;
    std::string text;
  };
  // Inputs of 1, 2, 3 and 6 bytes cover two padding characters, one, and none.
  for (const Case& item : std::vector<Case>{{"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}}) {
    char text[16];
    uint32_t length = sizeof(text);
    ASSERT_TRUE(ToBase64(item.input.data(), item.input.size(), text, &length));
    EXPECT_EQ(std::string(text, length), item.text);
  }
  char text[4];
  uint32_t length = sizeof(text);
  // Empty input is refused rather than yielding an empty text.
  EXPECT_FALSE(ToBase64("", 0, text, &length));
  length = 3;
  EXPECT_FALSE(ToBase64("foo", 3, text, &length));  // the buffer must hold the whole text
}

TEST(RequestSigningTest, ErrorCodesOfARefusal) {
  // Only the exact spelling maps to a code; the lower-case name gives -1.
  EXPECT_EQ(SigningErrorCode(u"ExpiredTimestampException"), 1);
  EXPECT_EQ(SigningErrorCode(u"InvalidSignatureException"), 2);
  EXPECT_EQ(SigningErrorCode(u"InvalidOwnerException"), 3);
  EXPECT_EQ(SigningErrorCode(u"expiredtimestampexception"), -1);
}

class SignedSendTest : public ::testing::Test {
 protected:
  SigningRecord Record() {
    SigningRecord record;
    // The fixed date keeps the signature reproducible; the tests expect it as x-tarsk-date
    // 1704164645, the Unix time of 2024-01-02 03:04:05 UTC.
    record.date = {2024, 1, 2, 2, 3, 4, 5, 0};
    record.key = reinterpret_cast<const uint8_t*>(m_key.data());
    record.keyLength = static_cast<uint32_t>(m_key.size());
    // The scheme and key id lead the Authorization value, as in "TSK key-7 : <signature>".
    record.scheme = u"TSK";
    record.keyId = u"key-7";
    return record;
  }
  // The URL uses the server's real port; each test closes the returned request with
  // LHW__CloseRequest.
  HttpRequestContext* Request(const std::u16string& pathAndQuery, const char16_t* verb = u"GET") {
    const std::u16string url = u"http://" + m_server.HostPort16() + pathAndQuery;
    return LHW__CreateRequestEx(u"agent", url.c_str(), verb, 0);
  }

  std::string m_key = "test-shared-key";
  // Constructed with the fixture, so its thread runs for the whole test and records every send in
  // it.
  LocalHttpServer m_server;
};

TEST_F(SignedSendTest, SignsTheSortedPathAndQueryWithTheGoldenSignature) {
  // The query is unsorted, holds an empty pair and ends in a fragment, to show that only the
  // signed string is put in canonical form.
  HttpRequestContext* request = Request(u"/v2/files/1/upload?b=2&&a=1#part");
  SigningRecord record = Record();
  ASSERT_TRUE(LHW__SendRequestSigned(request, kSigningKindSharedKey, &record, nullptr, nullptr, 0, 0));
  LHW__CloseRequest(request);
  const std::vector<RecordedRequest> requests = m_server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The request itself carries its query as given and its fragment.
  EXPECT_EQ(requests[0].target, "/v2/files/1/upload?b=2&&a=1#part");
  // The signature is 28 base64 characters, the encoding of a 20-byte HMAC-SHA1 digest.
  EXPECT_EQ(requests[0].Header("Authorization"), "TSK key-7 : fRHT38cS0a9S9V7ih2IPIiaMPKI=");
  EXPECT_EQ(requests[0].Header("x-tarsk-date"), "1704164645");
  // A request without a body gets no Content-MD5 header.
  EXPECT_EQ(requests[0].HeaderCount("Content-MD5"), 0u);
  // Shows the signed layout: verb, Content-MD5, content type, timestamp and resource, one per
  // line, with empty fields for a bodyless GET and the query sorted.
  EXPECT_EQ(StringToSign(u"GET", "", u"", 1704164645, u"/v2/files/1/upload?a=1&b=2"),
            "GET\n\n\n1704164645\n/v2/files/1/upload?a=1&b=2");
}

TEST_F(SignedSendTest, ABodyAddsItsDigestAndContentTypeAndFlagOneKeepsTheQuery) {
  HttpRequestContext* request = Request(u"/data/item?z=9&z=1", u"PUT");
  SigningRecord record = Record();
  const std::string body = "{\"x\":1}";
  // kSignQueryUnsorted keeps z=9&z=1 in its given order in the signed resource.
  ASSERT_TRUE(LHW__SendRequestSigned(request, kSigningKindSharedKey, &record, u"application/json", body.data(),
                                     static_cast<uint32_t>(body.size()), kSignQueryUnsorted));
  LHW__CloseRequest(request);
  const std::vector<RecordedRequest> requests = m_server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  // Content-MD5 is the base64 of the body's 16-byte MD5, 24 characters with padding.
  EXPECT_EQ(requests[0].Header("Content-MD5"), "rD70jKoI+j7V4CXaae3GRQ==");
  EXPECT_EQ(requests[0].Header("Authorization"), "TSK key-7 : HigtgkcL3g2pYw8zC4lvW0CusjI=");
}

TEST_F(SignedSendTest, AnExpiredTimestampIsRetriedOnceWithTheServersDate) {
  // The first answer refuses with the expired code and a server Date; the second accepts the
  // retry.
  m_server.Script({ScriptedAnswer::Status(403)
                       .With("x-tarsk-error-code", "ExpiredTimestampException")
                       .With("Date", "Wed, 03 Jan 2024 10:00:00 GMT"),
                   ScriptedAnswer::Status(200)});
  HttpRequestContext* request = Request(u"/x?q=1");
  SigningRecord record = Record();
  ASSERT_TRUE(LHW__SendRequestSigned(request, kSigningKindSharedKey, &record, nullptr, nullptr, 0, 0));
  uint32_t status = 0;
  LHW__WaitForRequest(request, &status, nullptr);
  EXPECT_EQ(status, 200u);
  const std::vector<RecordedRequest> requests = m_server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("x-tarsk-date"), "1704164645");
  // 1704276000 is Wed, 03 Jan 2024 10:00:00 GMT in Unix seconds.
  EXPECT_EQ(requests[1].Header("x-tarsk-date"), "1704276000");  // the server's Date
  // The server's date was used once: the record asks for "now" again.
  EXPECT_EQ(record.date.wYear, 0);
  EXPECT_EQ(record.date.wMonth, 0);
  LHW__CloseRequest(request);
}

TEST_F(SignedSendTest, RefusalsEndAsTheirCodeSays) {
  struct Case {
    std::vector<ScriptedAnswer> answers;
    bool result;
    size_t requests;
  };
  const std::vector<Case> cases = {
      // Another code: the caller sees the 403.
      {{ScriptedAnswer::Status(403).With("x-tarsk-error-code", "InvalidSignatureException")}, true, 1},
      {{ScriptedAnswer::Status(403).With("x-tarsk-error-code", "SomethingElse")}, true, 1},
      // Twice expired, or twice without a code: the send fails after the second.
      {{ScriptedAnswer::Status(403).With("x-tarsk-error-code", "ExpiredTimestampException"),
        ScriptedAnswer::Status(403).With("x-tarsk-error-code", "ExpiredTimestampException")},
       false,
       2},
      {{ScriptedAnswer::Status(403), ScriptedAnswer::Status(403)}, false, 2},
      // A code longer than the 31 characters read counts as unreadable.
      {{ScriptedAnswer::Status(403).With("x-tarsk-error-code", std::string(40, 'X')), ScriptedAnswer::Status(204)},
       true,
       2},
  };
  // The fixture's server persists across cases, so the expected count is cumulative: 1, 2, 4, 6,
  // 8.
  size_t seen = 0;
  for (const Case& item : cases) {
    m_server.Script(item.answers);
    HttpRequestContext* request = Request(u"/x");
    SigningRecord record = Record();
    // For a 403 with another code the send itself succeeds, leaving the caller to read the 403.
    EXPECT_EQ(LHW__SendRequestSigned(request, kSigningKindSharedKey, &record, nullptr, nullptr, 0, 0) != 0,
              item.result);
    LHW__CloseRequest(request);
    seen += item.requests;
    EXPECT_EQ(m_server.Requests().size(), seen);
  }
}

TEST_F(SignedSendTest, BadRecordsAndOversizedStringsFailWithoutSending) {
  HttpRequestContext* request = Request(u"/x");
  SigningRecord record = Record();
  // An unexpected size makes the record invalid; the send fails with error 87 before any
  // connection.
  record.size = 32;
  EXPECT_FALSE(LHW__SendRequestSigned(request, kSigningKindSharedKey, &record, nullptr, nullptr, 0, 0));
  EXPECT_EQ(LHW__GetLastError(request), 87u);
  record = Record();
  // An unknown signing kind is refused as well.
  EXPECT_FALSE(LHW__SendRequestSigned(request, 2, &record, nullptr, nullptr, 0, 0));
  LHW__CloseRequest(request);
  // A resource that would make the string to sign longer than 4095 bytes.
  request = Request(u"/x?" + std::u16string(4100, u'a'));
  // The 4,100-character query pushes the string to sign past its limit, giving error 122.
  EXPECT_FALSE(LHW__SendRequestSigned(request, kSigningKindSharedKey, &record, nullptr, nullptr, 0, 0));
  EXPECT_EQ(LHW__GetLastError(request), 122u);
  LHW__CloseRequest(request);
  // None of the three failed sends reached the server.
  EXPECT_TRUE(m_server.Requests().empty());
}

}  // namespace
}  // namespace Vexo::Tracking::Testing
