// The HTTP client against two servers on 127.0.0.1, both started by the test
// fixture on the Linux side: nginx (PUT through WebDAV, Basic authentication)
// and a scripted server that plays a response script per test and records
// exactly what the client sent.
#include "net/http_client.h"

#include <winsock2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "net/base64.h"
#include "tests/support/test_servers.h"
#include "net/ntlm.h"

namespace n2 {
namespace {

using n2test::JoinLines;
using n2test::RandomBytes;
using n2test::RunOnWorker;

// ---- Helpers -------------------------------------------------------------

// The test's own blocking sockets (the scripted server's control port) use ws2_32.
class TestEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
  void TearDown() override { ::WSACleanup(); }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TestEnvironment);

// Tests of texts typed in code page 932 (CTest runs this test with LC_ALL=ja_JP.UTF-8).
#define ASSERT_JAPANESE_SYSTEM() ASSERT_EQ(::GetACP(), 932u) << "run with LC_ALL=ja_JP.UTF-8"

std::string ServerPort(const std::string& name) { return std::to_string(n2test::FixturePort("http-servers", name)); }

const std::string kAgent = "Mozilla/4.0 (compatible; Velmora)";
const std::string kAccept = "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*";

// The bytes the scripted server's "body" action sends: byte i is i % 251.
std::string Pattern(size_t count) {
  std::string bytes(count, '\0');
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// The scripted HTTP server, through the fixture's control port.
class ScriptedServer : public n2test::ScriptedServer {
 public:
  explicit ScriptedServer(const std::vector<std::string>& script)
      : n2test::ScriptedServer(script, std::atoi(ServerPort("script").c_str())) {}
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + Port() + path; }
};

// A client set up as the plug-in's data module sets it.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() { ConfigureNetHttp(http); }
  ~HttpClientTest() override { http.Abort(); }

  // Runs a GET into a fresh body; returns the body.
  std::string GetBody(const std::string& url) {
    MemoryStream body;
    http.SetURL(url);
    http.SetResponseBody(&body);
    http.Get();
    http.SetResponseBody(nullptr);
    return body.Bytes();
  }
  void PutBody(const std::string& url, const std::string& bytes) {
    MemoryStream body(bytes);
    http.SetURL(url);
    http.SetRequestBody(&body);
    http.SetRequestBodyPosition(0);
    http.Put();
    http.SetRequestBody(nullptr);
  }
  // The EHttpException code a call raises, -1 when it raises none.
  template <class Fn>
  int RaisedCode(Fn fn, std::string* message = nullptr) {
    try {
      fn();
    } catch (const EHttpException& e) {
      if (message) *message = e.what();
      return e.ErrorCode();
    }
    return -1;
  }

  THttpClient http;
};

// ---- nginx ---------------------------------------------------------------

class HttpClientNginx : public HttpClientTest {
 protected:
  void SetUp() override {
    port_ = ServerPort("nginx");
    ASSERT_FALSE(port_.empty()) << "nginx did not start";
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + port_ + path; }
  std::string port_;
};

TEST_F(HttpClientNginx, PutAndGetRoundTripBodiesOfEverySize) {
  for (size_t size : {size_t{0}, size_t{1000}, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    const std::string bytes = RandomBytes(size, static_cast<unsigned>(size));
    const std::string url = Url("/dav/put" + std::to_string(size) + ".bin");
    PutBody(url, bytes);
    EXPECT_TRUE(http.StatusCode() == 201 || http.StatusCode() == 204) << http.StatusCode();
    EXPECT_EQ(http.SentCount(), static_cast<int64_t>(size));
    EXPECT_EQ(GetBody(url), bytes);
    EXPECT_EQ(http.StatusCode(), 200);
    EXPECT_EQ(http.ContentLength(), static_cast<int64_t>(size));
    EXPECT_EQ(http.State(), httpReady);
  }
}

// A body of more than 128 MiB that no stream holds: each byte is made from
// its position on the way up and checked against it on the way down.
class PatternStream : public ByteStream {
 public:
  explicit PatternStream(uint64_t size) : size_(size) {}
  static char At(uint64_t p) { return static_cast<char>((p * 0x9E3779B1u) >> 24); }
  uint64_t Size() override { return size_; }
  size_t ReadAt(uint64_t position, void* buffer, size_t size) override {
    const size_t n = position >= size_ ? 0 : static_cast<size_t>(std::min<uint64_t>(size, size_ - position));
    for (size_t i = 0; i < n; ++i) static_cast<char*>(buffer)[i] = At(position + i);
    return n;
  }
  void WriteAt(uint64_t position, const void* data, size_t size) override {
    for (size_t i = 0; i < size; ++i) wrong_ += static_cast<const char*>(data)[i] != At(position + i);
    size_ = std::max(size_, position + size);
  }
  void Truncate(uint64_t size) override { size_ = size; }
  uint64_t wrong_ = 0;

 private:
  uint64_t size_;
};

TEST_F(HttpClientNginx, BodiesPastOneHundredTwentyEightMiBStream) {
  const uint64_t size = (uint64_t{129} << 20) + 3;
  PatternStream up(size);
  http.SetURL(Url("/dav/large.bin"));
  http.SetRequestBody(&up);
  http.SetRequestBodyPosition(0);
  http.Put();
  http.SetRequestBody(nullptr);
  EXPECT_TRUE(http.StatusCode() == 201 || http.StatusCode() == 204) << http.StatusCode();
  EXPECT_EQ(http.SentCount(), static_cast<int64_t>(size));
  PatternStream down(0);
  http.SetResponseBody(&down);
  http.Get();
  http.SetResponseBody(nullptr);
  EXPECT_EQ(http.StatusCode(), 200);
  EXPECT_EQ(down.Size(), size);
  EXPECT_EQ(down.wrong_, 0u);
}

TEST_F(HttpClientNginx, PutSendsTheBodyFromItsPosition) {
  MemoryStream body("skip-these:payload");
  http.SetURL(Url("/dav/positioned.bin"));
  http.SetRequestBody(&body);
  http.SetRequestBodyPosition(11);
  http.Put();
  http.SetRequestBody(nullptr);
  EXPECT_EQ(GetBody(Url("/dav/positioned.bin")), "payload");
}

TEST_F(HttpClientNginx, MissingFileRaisesTheReasonPhraseWithCode404) {
  std::string message;
  EXPECT_EQ(RaisedCode([&] { GetBody(Url("/dav/no-such-file.zip")); }, &message), 404);
  EXPECT_EQ(message, "Not Found");
  EXPECT_EQ(http.StatusCode(), 404);
  EXPECT_EQ(http.ReasonPhrase(), "Not Found");
  ASSERT_FALSE(http.ReceivedHeaders().empty());
  EXPECT_EQ(http.ReceivedHeaders().front(), "HTTP/1.1 404 Not Found");
  // The client is idle again and takes the next request.
  PutBody(Url("/dav/after404.bin"), "x");
  EXPECT_EQ(GetBody(Url("/dav/after404.bin")), "x");
}

TEST_F(HttpClientNginx, ChallengeWithoutCredentialsEndsWith401AndNoError) {
  EXPECT_EQ(RaisedCode([&] { GetBody(Url("/auth/anything.zip")); }), -1);
  EXPECT_EQ(http.StatusCode(), 401);
  EXPECT_EQ(RaisedCode([&] { PutBody(Url("/auth/anything.zip"), "abc"); }), -1);
  EXPECT_EQ(http.StatusCode(), 401);
}

TEST_F(HttpClientNginx, BasicChallengeIsAnsweredAndTheRefusedBodyDropped) {
  http.SetUsername("n2user");
  http.SetPassword("n2pass");
  const std::string bytes = RandomBytes(200000, 7);
  PutBody(Url("/auth/book.zip"), bytes);
  EXPECT_TRUE(http.StatusCode() == 201 || http.StatusCode() == 204) << http.StatusCode();
  // The 401 page that came first is not left in the body.
  MemoryStream body("kept:");
  http.SetURL(Url("/auth/book.zip"));
  http.SetResponseBody(&body);
  http.Get();
  http.SetResponseBody(nullptr);
  EXPECT_EQ(http.StatusCode(), 200);
  EXPECT_EQ(body.Bytes(), "kept:" + bytes);
}

TEST_F(HttpClientNginx, CredentialsInTheAddressReplaceTheProperties) {
  http.SetUsername("someone");
  http.SetPassword("wrong");
  PutBody("http://n2user:n2pass@127.0.0.1:" + port_ + "/auth/inurl.bin", "in url");
  EXPECT_TRUE(http.StatusCode() == 201 || http.StatusCode() == 204) << http.StatusCode();
}

TEST_F(HttpClientNginx, WrongCredentialsEndWith401AfterOneRetry) {
  http.SetUsername("n2user");
  http.SetPassword("not-the-password");
  EXPECT_EQ(RaisedCode([&] { GetBody(Url("/auth/book.zip")); }), -1);
  EXPECT_EQ(http.StatusCode(), 401);
  EXPECT_EQ(http.State(), httpReady);
}

TEST_F(HttpClientNginx, ConditionalGetIs304WhileTheFileIsUnchanged) {
  const std::string url = Url("/dav/conditional.bin");
  PutBody(url, "first");
  EXPECT_EQ(GetBody(url), "first");
  const std::string etag = http.ETag(), modified = http.LastModified();
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(modified.empty());
  http.SetIfNoneMatch(etag);
  EXPECT_EQ(RaisedCode([&] { EXPECT_EQ(GetBody(url), ""); }), -1);
  EXPECT_EQ(http.StatusCode(), 304);
  http.SetIfModifiedSince(modified);
  EXPECT_EQ(GetBody(url), "");
  EXPECT_EQ(http.StatusCode(), 304);
  // Changed (another length, so another ETag within the same second too).
  PutBody(url, "second version");
  http.SetIfNoneMatch(etag);
  EXPECT_EQ(GetBody(url), "second version");
  EXPECT_EQ(http.StatusCode(), 200);
  EXPECT_NE(http.ETag(), etag);
}

TEST_F(HttpClientNginx, BlockingCallsWorkFromAWorkerThread) {
  const std::string bytes = RandomBytes(100000, 3);
  std::string got;
  int code = 0;
  RunOnWorker([&] {
    PutBody(Url("/dav/worker.bin"), bytes);
    got = GetBody(Url("/dav/worker.bin"));
    code = RaisedCode([&] { GetBody(Url("/dav/worker-missing.bin")); });
    http.Abort();
  });
  EXPECT_EQ(got, bytes);
  EXPECT_EQ(code, 404);
}

// ---- Refusals and connection failures -----------------------------------------

TEST_F(HttpClientTest, RefusalsCarryTheirCodes) {
  std::string message;
  http.SetURL("http://127.0.0.1:1/x");
  EXPECT_EQ(RaisedCode([&] { http.Put(); }, &message), 2);
  EXPECT_EQ(message, "HTTP component has nothing to post or put");
  EXPECT_EQ(RaisedCode([&] { http.SetRequestVer("2.0"); }, &message), 5);
  EXPECT_EQ(message, "Insupported HTTP version");
  EXPECT_EQ(http.RequestVer(), "1.0");
  // A second start while a request runs.
  http.GetAsync();
  EXPECT_EQ(RaisedCode([&] { http.Get(); }, &message), 1);
  EXPECT_EQ(message, "HTTP component NetHttp is busy");
  http.Abort();
  EXPECT_EQ(http.StatusCode(), 404);
  EXPECT_EQ(http.ReasonPhrase(), "Connection aborted on request");
  EXPECT_EQ(http.DoneError(), 3);
  EXPECT_EQ(http.State(), httpReady);
}

TEST_F(HttpClientTest, AbortWhileIdleReportsOk) {
  http.Abort();
  EXPECT_EQ(http.StatusCode(), 200);
  EXPECT_EQ(http.ReasonPhrase(), "OK");
  EXPECT_EQ(http.DoneError(), 0);
}

TEST_F(HttpClientTest, RefusedConnectionRaises404WithTheSocketError) {
  // A port that was free a moment ago.
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::closesocket(s);
  std::string message;
  EXPECT_EQ(RaisedCode([&] { GetBody("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x"); }, &message),
            404);
  EXPECT_EQ(message, "Connection refused (Error #10061)");
  EXPECT_EQ(http.DoneError(), 10061);
}

TEST_F(HttpClientTest, PathWithoutLeadingSlashRunsIntoTheHostAndFailsTheLookup) {
  // Server "n2-no-such-host.invalid" and path "dir/" typed without its "/".
  std::string message;
  EXPECT_EQ(RaisedCode([&] { GetBody("http://n2-no-such-host.invaliddir/N2AddBook.zip"); }, &message), 404);
  EXPECT_EQ(message, "can't resolve hostname to IP address");
  EXPECT_NE(http.DoneError(), 0);
}

TEST_F(HttpClientTest, HttpsIsNotImplemented) {
  std::string message;
  EXPECT_EQ(RaisedCode([&] { GetBody("https://127.0.0.1/x"); }, &message), 501);
  EXPECT_EQ(message, "Protocol \"https\" not implemented");
}

// ---- Scripted server ---------------------------------------------------------------

class HttpClientScript : public HttpClientTest {};

TEST_F(HttpClientScript, GetSendsExactlyTheExpectedRequest) {
  ScriptedServer server({"accept", "request", "send HTTP/1.0 200 OK\\r\\nContent-Length: 5\\r\\n\\r\\nhello",
                         "wait_close"});
  ASSERT_TRUE(server.Ready());
  EXPECT_EQ(GetBody(server.Url("/dir/N2AddBook.zip")), "hello");
  auto records = server.Finish();
  auto requests = n2test::RecordedRequests(records);
  ASSERT_EQ(requests.size(), 1u) << JoinLines(records);
  EXPECT_EQ(requests[0], "GET /dir/N2AddBook.zip HTTP/1.0\r\nAccept: " + kAccept + "\r\nUser-Agent: " + kAgent +
                             "\r\nHost: 127.0.0.1:" + server.Port() + "\r\n\r\n");
  // The client closes the connection after a 1.0 response.
  EXPECT_EQ(records.back(), "E:closed") << JoinLines(records);
}

TEST_F(HttpClientScript, PutSendsLengthTypeAndBodyOrEmptyBody) {
  ScriptedServer server({"accept", "request", "send HTTP/1.0 201 Created\\r\\nContent-Length: 0\\r\\n\\r\\n",
                         "wait_close", "accept", "request", "send HTTP/1.0 204 No Content\\r\\n\\r\\n", "wait_close"});
  ASSERT_TRUE(server.Ready());
  PutBody(server.Url("/a/N2AddBook.zip"), Pattern(1000));
  EXPECT_EQ(http.StatusCode(), 201);
  PutBody(server.Url("/a/N2AddBook.zip"), "");
  EXPECT_EQ(http.StatusCode(), 204);
  auto records = server.Finish();
  auto requests = n2test::RecordedRequests(records);
  ASSERT_EQ(requests.size(), 2u) << JoinLines(records);
  const std::string common = "\r\nAccept: " + kAccept +
                             "\r\nContent-Type: application/x-www-form-urlencoded\r\nUser-Agent: " + kAgent +
                             "\r\nHost: 127.0.0.1:" + server.Port() + "\r\nContent-Length: ";
  EXPECT_EQ(requests[0], "PUT /a/N2AddBook.zip HTTP/1.0" + common + "1000\r\n\r\n");
  EXPECT_EQ(requests[1], "PUT /a/N2AddBook.zip HTTP/1.0" + common + "0\r\n\r\n");
  const std::string text = JoinLines(records);
  EXPECT_NE(text.find("B:1000:pattern"), std::string::npos) << text;
  EXPECT_NE(text.find("B:0:pattern"), std::string::npos) << text;
}

TEST_F(HttpClientScript, NtlmChallengeIsAnsweredWithTheThreeMessages) {
  // The server's second message: signature, type 2, an empty target name, flags, challenge.
  std::string type2("NTLMSSP\0", 8);
  type2 += std::string("\x02\0\0\0", 4) + std::string("\0\0\0\0\x28\0\0\0", 8) + std::string("\x05\x82\0\0", 4);
  const NtlmChallenge challenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  type2.append(reinterpret_cast<const char*>(challenge.data()), 8);
  type2 += std::string(8, '\0');
  ScriptedServer server({
      "accept", "request",
      "send HTTP/1.0 401 Unauthorized\\r\\nWWW-Authenticate: NTLM\\r\\nContent-Length: 4\\r\\n\\r\\ndeny", "wait_close",
      "accept", "request",
      "send HTTP/1.0 401 Unauthorized\\r\\nWWW-Authenticate: NTLM " + Base64Encode(type2) +
          "\\r\\nConnection: keep-alive\\r\\nContent-Length: 0\\r\\n\\r\\n",
      "request", "send HTTP/1.0 200 OK\\r\\nContent-Length: 6\\r\\n\\r\\nsecret", "wait_close"});
  ASSERT_TRUE(server.Ready());
  http.SetUsername("user");
  http.SetPassword("SecREt01");
  EXPECT_EQ(GetBody(server.Url("/ntlm/N2AddBook.zip")), "secret");
  EXPECT_EQ(http.StatusCode(), 200);
  auto records = server.Finish();
  auto requests = n2test::RecordedRequests(records);
  ASSERT_EQ(requests.size(), 3u) << JoinLines(records);
  EXPECT_EQ(n2test::HeaderField(requests[0], "Authorization"), "");
  // First message: announced with a kept connection.
  EXPECT_EQ(n2test::HeaderField(requests[1], "Connection"), "Keep-alive");
  EXPECT_EQ(n2test::HeaderField(requests[1], "Authorization"), "NTLM " + Base64Encode(NtlmNegotiateMessage()));
  // Third message, on the same connection (one accept for the last two requests).
  std::string auth = n2test::HeaderField(requests[2], "Authorization");
  ASSERT_EQ(auth.rfind("NTLM ", 0), 0u) << auth;
  std::string type3 = Base64Decode(auth.substr(5));
  char host[256] = {};
  ::gethostname(host, sizeof host);
  EXPECT_EQ(type3, NtlmAuthenticateMessage("user", host, "SecREt01", challenge));
  EXPECT_EQ(type3.find(std::string("u\0s\0e\0r\0", 8)), 64u);
  EXPECT_EQ(type3.size(), 64u + 8u + 2u * std::string(host).size() + 48u);
  int accepts = 0;
  for (auto& r : records) accepts += r == "E:accepted";
  EXPECT_EQ(accepts, 2) << JoinLines(records);
}

// The credentials go as typed (code page 932), or in UTF-8 where the
// challenge names charset="UTF-8".
TEST_F(HttpClientScript, BasicChallengeIsAnsweredOnceThenRefusalEnds) {
  ASSERT_JAPANESE_SYSTEM();
  const std::string password = "pw:\x83\x5C\x95\x5C";  // pw:ソ表
  const std::string legacy = "user:" + password, utf8 = "user:pw:\xE3\x82\xBD\xE8\xA1\xA8";
  const struct {
    std::string challenge, credentials;
  } cases[] = {
      {"Basic realm=\"x\"", legacy},
      {"Basic realm=\"x\", charset=\"UTF-8\"", utf8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.challenge);
    const std::string challenge = "send HTTP/1.1 401 Unauthorized\\r\\nWWW-Authenticate: " + c.challenge +
                                  "\\r\\nContent-Length: 4\\r\\nConnection: close\\r\\n\\r\\ndeny";
    ScriptedServer server({"accept", "request", challenge, "close", "accept", "request", challenge, "close"});
    ASSERT_TRUE(server.Ready());
    http.SetUsername("user");
    http.SetPassword(password);
    EXPECT_EQ(RaisedCode([&] { EXPECT_EQ(GetBody(server.Url("/b")), "deny"); }), -1);
    EXPECT_EQ(http.StatusCode(), 401);
    auto records = server.Finish();
    auto requests = n2test::RecordedRequests(records);
    ASSERT_EQ(requests.size(), 2u) << JoinLines(records);
    EXPECT_EQ(n2test::HeaderField(requests[0], "Authorization"), "");
    EXPECT_EQ(n2test::HeaderField(requests[1], "Authorization"), "Basic " + Base64Encode(c.credentials));
  }
}

// A path typed in code page 932 goes in UTF-8, percent-encoded; a Location
// (UTF-8 from the server) is escaped without conversion; the Host stays.
TEST_F(HttpClientScript, RequestTargetIsPercentEncodedUtf8) {
  ASSERT_JAPANESE_SYSTEM();
  ScriptedServer server({"accept", "request", "send HTTP/1.0 302 Found\\r\\nLocation: \xE8\xA1\xA8 2.zip\\r\\n\\r\\n",
                         "wait_close", "accept", "request", "send HTTP/1.0 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\nok",
                         "wait_close"});
  ASSERT_TRUE(server.Ready());
  EXPECT_EQ(GetBody(server.Url("/\x95\x5C \x83\x5C/a%20b%zz.zip?q=\x83\x41|1")), "ok");
  auto requests = n2test::RecordedRequests(server.Finish());
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], "GET /%E8%A1%A8%20%E3%82%BD/a%20b%25zz.zip?q=%E3%82%A2%7C1 HTTP/1.0\r\nAccept: " + kAccept +
                             "\r\nUser-Agent: " + kAgent + "\r\nHost: 127.0.0.1:" + server.Port() + "\r\n\r\n");
  EXPECT_EQ(n2test::RequestLine(requests[1]), "GET /%E8%A1%A8%20%E3%82%BD/%E8%A1%A8%202.zip HTTP/1.0");
}

// A PUT goes on to a 307's or 308's Location with its whole body (over a new
// connection, or over the kept one); a 301 ends it.
TEST_F(HttpClientScript, PutFollows307And308WithItsBodyButNot301) {
  const std::string created = "send HTTP/1.0 201 Created\\r\\nContent-Length: 0\\r\\n\\r\\n";
  const struct {
    std::vector<std::string> script;
    int status;
    std::string second_target;  // empty: not followed
    int accepts;
  } cases[] = {
      {{"accept", "request", "send HTTP/1.0 307 Temporary Redirect\\r\\nLocation: /moved/b.zip\\r\\n"
                             "Content-Length: 4\\r\\n\\r\\nmove",
        "wait_close", "accept", "request", created, "wait_close"},
       201, "/moved/b.zip", 2},
      {{"accept", "request", "send HTTP/1.0 308 Permanent Redirect\\r\\nLocation: c.zip\\r\\n"
                             "Connection: keep-alive\\r\\nContent-Length: 0\\r\\n\\r\\n",
        "request", created, "wait_close"},
       201, "/a/c.zip", 1},
      {{"accept", "request", "send HTTP/1.0 301 Moved Permanently\\r\\nLocation: /moved/b.zip\\r\\n\\r\\n", "wait_close"},
       301, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ScriptedServer server(c.script);
    ASSERT_TRUE(server.Ready());
    EXPECT_EQ(RaisedCode([&] { PutBody(server.Url("/a/b.zip"), Pattern(300000)); }), -1);
    EXPECT_EQ(http.StatusCode(), c.status);
    auto records = server.Finish();
    auto requests = n2test::RecordedRequests(records);
    const std::string head = " HTTP/1.0\r\nAccept: " + kAccept +
                             "\r\nContent-Type: application/x-www-form-urlencoded\r\nUser-Agent: " + kAgent +
                             "\r\nHost: 127.0.0.1:" + server.Port() + "\r\nContent-Length: 300000\r\n\r\n";
    ASSERT_EQ(requests.size(), c.second_target.empty() ? 1u : 2u) << JoinLines(records);
    EXPECT_EQ(requests[0], "PUT /a/b.zip" + head);
    if (!c.second_target.empty()) {
      EXPECT_EQ(requests[1], "PUT " + c.second_target + head);
    }
    EXPECT_EQ(std::count(records.begin(), records.end(), "B:300000:pattern"), static_cast<std::ptrdiff_t>(requests.size()))
        << JoinLines(records);
    EXPECT_EQ(std::count(records.begin(), records.end(), "E:accepted"), c.accepts) << JoinLines(records);
  }
  EXPECT_EQ(http.Location(), "/moved/b.zip");  // the 301's, for the caller
}

// Validators go with the next request only; a 304 (even one announcing a
// length) ends it without an error and without a body.
TEST_F(HttpClientScript, ConditionalGetSendsValidatorsOnceAnd304HasNoBody) {
  ScriptedServer server({"accept", "request",
                         "send HTTP/1.0 304 Not Modified\\r\\nETag: \"5e-1a\"\\r\\n"
                         "Last-Modified: Sat, 01 Jan 2000 00:00:00 GMT\\r\\nContent-Length: 42\\r\\n\\r\\n",
                         "wait_close", "accept", "request", "send HTTP/1.0 200 OK\\r\\nContent-Length: 3\\r\\n\\r\\nnew",
                         "wait_close"});
  ASSERT_TRUE(server.Ready());
  http.SetIfNoneMatch("\"5e-1a\"");
  http.SetIfModifiedSince("Sat, 01 Jan 2000 00:00:00 GMT");
  EXPECT_EQ(RaisedCode([&] { EXPECT_EQ(GetBody(server.Url("/c")), ""); }), -1);
  EXPECT_EQ(http.StatusCode(), 304);
  EXPECT_EQ(http.ETag(), "\"5e-1a\"");
  EXPECT_EQ(http.LastModified(), "Sat, 01 Jan 2000 00:00:00 GMT");
  EXPECT_EQ(http.IfNoneMatch(), "");
  EXPECT_EQ(GetBody(server.Url("/c")), "new");
  EXPECT_EQ(http.ETag(), "");
  auto records = server.Finish();
  auto requests = n2test::RecordedRequests(records);
  ASSERT_EQ(requests.size(), 2u) << JoinLines(records);
  const std::string plain = "GET /c HTTP/1.0\r\nAccept: " + kAccept + "\r\nUser-Agent: " + kAgent +
                            "\r\nHost: 127.0.0.1:" + server.Port() + "\r\n";
  EXPECT_EQ(requests[0],
            plain + "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\nIf-None-Match: \"5e-1a\"\r\n\r\n");
  EXPECT_EQ(requests[1], plain + "\r\n");
}

TEST_F(HttpClientScript, KeptConnectionCarriesRelocationAndNextRequest) {
  ScriptedServer server({"accept", "request",
                         "send HTTP/1.0 302 Found\\r\\nLocation: /second\\r\\nConnection: keep-alive\\r\\n"
                         "Content-Length: 0\\r\\n\\r\\n",
                         "request", "send HTTP/1.0 200 OK\\r\\nConnection: Keep-Alive\\r\\nContent-Length: 3\\r\\n\\r\\none",
                         "request",
                         "send HTTP/1.1 100 Continue\\r\\n\\r\\nHTTP/1.1 200 OK\\r\\nContent-Length: 3\\r\\n\\r\\ntwo",
                         "wait_close"});
  ASSERT_TRUE(server.Ready());
  EXPECT_EQ(GetBody(server.Url("/first")), "one");
  EXPECT_EQ(http.CtrlSocket().State(), wsConnected);
  EXPECT_EQ(GetBody(server.Url("/again")), "two");
  ASSERT_EQ(http.ReceivedHeaders().size(), 2u);  // the interim answer is forgotten
  EXPECT_EQ(http.ReceivedHeaders()[0], "HTTP/1.1 200 OK");
  auto records = server.Finish();
  auto requests = n2test::RecordedRequests(records);
  ASSERT_EQ(requests.size(), 3u) << JoinLines(records);
  EXPECT_EQ(requests[1].rfind("GET /second HTTP/1.0\r\n", 0), 0u);
  EXPECT_EQ(requests[2].rfind("GET /again HTTP/1.0\r\n", 0), 0u);
  int accepts = 0;
  for (auto& r : records) accepts += r == "E:accepted";
  EXPECT_EQ(accepts, 1) << JoinLines(records);
}

TEST_F(HttpClientScript, ChunkedBodyYieldsOnlyTheDataBytes) {
  ScriptedServer server({"accept", "request",
                         "send HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n5\\r\\nhello\\r\\n"
                         "0\\r\\n\\r\\n",
                         "wait_close"});
  ASSERT_TRUE(server.Ready());
  EXPECT_EQ(GetBody(server.Url("/c")), "hello");
  EXPECT_EQ(http.TransferEncoding(), "chunked");
  server.Finish();
}

TEST_F(HttpClientScript, SixthRelocationIsRefusedWithout302Error) {
  std::vector<std::string> script;
  for (int i = 1; i <= 6; ++i) {
    script.insert(script.end(), {"accept", "request",
                                 "send HTTP/1.0 302 Found\\r\\nLocation: /r" + std::to_string(i) + "\\r\\n\\r\\n",
                                 "close"});
  }
  ScriptedServer server(script);
  ASSERT_TRUE(server.Ready());
  EXPECT_EQ(RaisedCode([&] { GetBody(server.Url("/r0")); }), -1);
  EXPECT_EQ(http.StatusCode(), 302);
  EXPECT_EQ(http.LocationChangeCurCount(), 6);
  auto requests = n2test::RecordedRequests(server.Finish());
  ASSERT_EQ(requests.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(requests[i].rfind("GET /r" + std::to_string(i) + " HTTP/1.0\r\n", 0), 0u) << i;
}

TEST_F(HttpClientScript, RelativeLocationStaysInTheFolder) {
  ScriptedServer server({"accept", "request", "send HTTP/1.0 301 Moved\\r\\nLocation: other.zip\\r\\n\\r\\n", "close",
                         "accept", "request", "send HTTP/1.0 200 OK\\r\\n\\r\\nmoved body", "close"});
  ASSERT_TRUE(server.Ready());
  EXPECT_EQ(GetBody(server.Url("/a/N2AddBook.zip")), "moved body");
  auto requests = n2test::RecordedRequests(server.Finish());
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].rfind("GET /a/other.zip HTTP/1.0\r\n", 0), 0u) << requests[1];
  EXPECT_EQ(n2test::HeaderField(requests[1], "Host"), "127.0.0.1:" + server.Port());
}

TEST_F(HttpClientScript, BodyWithoutLengthIsReadUntilTheClose) {
  ScriptedServer server({"accept", "request", "send HTTP/1.0 200 OK\\r\\nContent-Type: Application/Zip\\r\\n\\r\\n",
                         "body 100000", "close"});
  ASSERT_TRUE(server.Ready());
  EXPECT_EQ(GetBody(server.Url("/n")), Pattern(100000));
  EXPECT_EQ(http.ContentLength(), -1);
  EXPECT_EQ(http.ContentType(), "application/zip");
  server.Finish();
}

TEST_F(HttpClientScript, HeaderlessHtmlIsAllBody) {
  ScriptedServer server({"accept", "request", "send <HTML><body>old server</body></HTML>\\r\\nmore", "close"});
  ASSERT_TRUE(server.Ready());
  EXPECT_EQ(GetBody(server.Url("/h")), "<HTML><body>old server</body></HTML>\r\nmore");
  EXPECT_EQ(http.StatusCode(), 0);
  EXPECT_EQ(http.ContentType(), "text/html");
  server.Finish();
}

// Responses that end before they are whole, or whose body is malformed, are
// failures, never an empty or cut success.
TEST_F(HttpClientScript, CutResponsesRaise502) {
  struct Case {
    std::vector<std::string> script;
    std::string reason;
  };
  const Case cases[] = {
      {{"accept", "request", "close"}, "Connection closed by the server without a response"},
      {{"accept", "request", "send HTTP/1.0 200 OK\\r\\nContent-Type: x\\r\\n", "close"},
       "Connection closed by the server within the response header"},
      {{"accept", "request", "send HTTP/1.0 200 OK\\r\\nContent-Length: 1000\\r\\n\\r\\n", "body 500", "close"},
       "Connection closed by the server after 500 of 1000 body bytes"},
      {{"accept", "request", "send HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n5\\r\\nhel", "close"},
       "Connection closed by the server within the chunked response body"},
      {{"accept", "request", "send HTTP/1.0 200 OK\\r\\nX-Long: " + std::string(70000, 'x'), "wait_close"},
       "Response header line too long"},
      {{"accept", "request",
        "send HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n5\\r\\nhello\\r\\n\\r\\n0\\r\\n\\r\\n",
        "wait_close"},
       "Malformed chunked response body"},
      {{"accept", "request",
        "send HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n5\\r\\nhello 5\\r\\nworld\\r\\n0\\r\\n\\r\\n",
        "wait_close"},
       "Malformed chunked response body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    ScriptedServer server(c.script);
    ASSERT_TRUE(server.Ready());
    std::string message;
    EXPECT_EQ(RaisedCode([&] { GetBody(server.Url("/cut")); }, &message), 502);
    EXPECT_EQ(message, c.reason);
    EXPECT_EQ(http.State(), httpReady);
    server.Finish();
  }
}

TEST_F(HttpClientScript, SilentServerEndsTheRequestAfterTheTimeout) {
  ScriptedServer server({"accept", "request", "wait_close"});
  ASSERT_TRUE(server.Ready());
  http.SetTimeout(2);
  std::string message;
  int code = 0;
  RunOnWorker([&] { code = RaisedCode([&] { GetBody(server.Url("/silent")); }, &message); });
  EXPECT_EQ(code, 408);
  EXPECT_EQ(message, "Timeout: no answer from the server for 2 seconds");
  EXPECT_EQ(http.State(), httpReady);
  auto records = server.Finish();
  EXPECT_EQ(records.back(), "E:closed") << JoinLines(records);
}

TEST_F(HttpClientScript, BodyBeyondTheLimitEndsTheRequest) {
  ScriptedServer server({"accept", "request", "send HTTP/1.0 200 OK\\r\\n\\r\\n", "body 300000", "wait_close"});
  ASSERT_TRUE(server.Ready());
  http.SetResponseBodyLimit(100000);
  std::string message;
  EXPECT_EQ(RaisedCode([&] { GetBody(server.Url("/big")); }, &message), 502);
  EXPECT_EQ(message, "Response body larger than 100000 bytes");
  server.Finish();
}

}  // namespace
}  // namespace n2
