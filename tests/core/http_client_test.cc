/*
 * Exercises HttpClient::Do against a FakeBackend whose handler maps each Request to a scripted
 * Reply. Each test runs one exchange and checks the returned Error, where an empty one means
 * success and a set one holds the message, and the HttpResponse that Do fills. An optional
 * callback takes the final status and returns a byte cap for the body. A second optional callback
 * takes each body piece and returns true to end the exchange. The static CheckURL is checked on
 * its own.
 */
#include "core/http_client.h"

#include <gtest/gtest.h>

#include "delivery/fake_backend.h"

namespace quillfen {
namespace {

using testing_backend::FakeBackend;
using testing_backend::Reply;
using testing_backend::Request;

TEST(HttpClient, ReadsStatusAndBody) {
  // The handler ignores the request. A lowercase "post" method still gives a clean exchange.
  FakeBackend s([](const Request&) { return Reply{201, "hello"}; });
  HttpClient c;
  HttpResponse r;
  Error err = c.Do("post", s.url("/x"), {{"Content-Type", "application/json"}}, "{}", r);
  ASSERT_FALSE(err) << *err;
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "hello");
}

TEST(HttpClient, OverallTimeLimitEndsTheExchange) {
  // Reply::Silent gives no answer, so only the 200 ms limit set below can end Do, and the error
  // text must say it timed out.
  FakeBackend s([](const Request&) { return Reply::Silent(); });
  HttpClient c;
  c.timeout = std::chrono::milliseconds(200);
  HttpResponse r;
  Error err = c.Do("GET", s.url("/x"), {}, "", r);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("timed out"), std::string::npos) << *err;
}

TEST(HttpClient, RefusesOtherSchemes) {
  HttpClient c;
  HttpResponse r;
  // No backend exists here, so the error can come only from the file scheme.
  EXPECT_TRUE(c.Do("GET", "file:///etc/passwd", {}, "", r));
}

TEST(HttpClient, FollowsRedirectsOnlyToWebSchemes) {
  FakeBackend b([](const Request& r) {
    // A 307 carries the method and body over, so the final handler echoes "POST" and "abc". The
    // relative Location "/final" resolves against the backend's own URL.
    if (r.target == "/moved") return Reply{307, "moved body", {{"Location", "/final"}}};
    // A redirect to an ftp URL must make Do fail; the last check asserts it.
    if (r.target == "/away") return Reply{302, "", {{"Location", "ftp://127.0.0.1/x"}}};
    return Reply{200, "final:" + r.method + ":" + r.body};
  });
  HttpClient c;
  HttpResponse r;
  // The 512-byte cap applies to the final reply, and the redirect's "moved body" never reaches the
  // result.
  Error err = c.Do("POST", b.url("/moved"), {}, "abc", r, [](long) { return size_t{512}; });
  ASSERT_FALSE(err) << *err;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "final:POST:abc");
  EXPECT_TRUE(c.Do("GET", b.url("/away"), {}, "", r));
}

TEST(HttpClient, BodyLimitStopsReadingButKeepsTheAnswer) {
  // A 1 MiB body meets a 10-byte cap. Do stops after 10 bytes yet returns no error, and the cap
  // callback is handed the 503 status.
  FakeBackend b([](const Request&) { return Reply{503, std::string(1 << 20, 'z')}; });
  HttpClient c;
  HttpResponse r;
  long seen = 0;
  Error err = c.Do("GET", b.url("/"), {}, "", r, [&](long status) {
    seen = status;
    return size_t{10};
  });
  ASSERT_FALSE(err) << *err;
  EXPECT_EQ(seen, 503);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, std::string(10, 'z'));
}

// A zero limit ends the exchange with the final reply's headers, and BodyDone ends it at the piece
// it asks for: neither waits for the rest of a body that the server holds back. The time limit
// lies far beyond the server's hold.
TEST(HttpClient, EndsWithoutWaitingForTheRestOfTheBody) {
  FakeBackend b([](const Request&) { return Reply::Held(202, "abc"); });
  HttpClient c;
  c.timeout = std::chrono::minutes(10);
  HttpResponse r;
  ASSERT_FALSE(c.Do("GET", b.url("/"), {}, "", r, [](long) { return size_t{0}; }));
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "");
  // A count of 1 here and 2 below shows that each exchange ended while the backend still held its
  // reply.
  EXPECT_EQ(b.holding(), 1);

  std::string seen;
  long seenStatus = 0;
  ASSERT_FALSE(c.Do("GET", b.url("/"), {}, "", r, {}, [&](long status, std::string_view piece) {
    seenStatus = status;
    seen += piece;
    // Returning true once three bytes have gathered ends the exchange. r.body holds the same "abc"
    // the pieces added up to.
    return seen.size() >= 3;
  }));
  EXPECT_EQ(r.body, "abc");
  EXPECT_EQ(seen, "abc");
  EXPECT_EQ(seenStatus, 202);
  EXPECT_EQ(b.holding(), 2);
  b.release();
}

TEST(HttpClient, ABodyThatBreaksOffIsStillAReply) {
  // Reply::CutShort breaks the body off. Do still reports the 500 status and the bytes that
  // arrived, without an error.
  FakeBackend b([](const Request&) { return Reply::CutShort(500, "part"); });
  HttpClient c;
  HttpResponse r;
  Error err = c.Do("GET", b.url("/"), {}, "", r);
  ASSERT_FALSE(err) << *err;
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "part");
}

TEST(HttpClient, NeverGuessesASchemeAndChecksURLs) {
  HttpClient c;
  HttpResponse r;
  // Text without a scheme gets no default one, so the error quotes an empty scheme. An empty URL
  // fails the same way.
  EXPECT_EQ(c.Do("GET", "127.0.0.1/x", {}, "", r), "unsupported protocol scheme \"\"");
  EXPECT_EQ(c.Do("GET", "", {}, "", r), "unsupported protocol scheme \"\"");
  // CheckURL returns no error for text without a scheme. Scheme letters may be in any case and
  // percent escapes pass. A control byte or a port above 65535 is refused.
  EXPECT_FALSE(HttpClient::CheckURL("example.com/a b"));  // no scheme: left to the exchange
  EXPECT_FALSE(HttpClient::CheckURL("HTTPS://example.com/a?b=c%2F"));
  EXPECT_TRUE(HttpClient::CheckURL("http://example.com/a\x01"));
  EXPECT_TRUE(HttpClient::CheckURL("http://example.com:99999/"));
}

}  // namespace
}  // namespace quillfen
