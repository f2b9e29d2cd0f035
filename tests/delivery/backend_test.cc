/*
 * Exercises Sender's two exchanges against a loopback FakeBackend, whose handler returns a chosen
 * Reply and records each Request. getSignedURLs POSTs an object id to the configured presign URL
 * and decodes the JSON reply into a signedURLResponse. putToS3 PUTs a body to a URL passed in.
 * Tests check the request's shape and exact error texts. They also check that a failure leaves the
 * response's URL unchanged, that error bodies are read only to 512 bytes and JSON replies only to
 * kMaxSignReply, and that one Sender serves concurrent calls.
 */
#include "delivery/backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/config.h"
#include "delivery/fake_backend.h"

namespace quillfen {
namespace {

using namespace std::chrono_literals;
using testing_backend::closedPort;
using testing_backend::FakeBackend;
using testing_backend::Reply;
using testing_backend::Request;

// The default limit is only a ceiling for a backend that misbehaves: a loaded machine may take
// seconds over an exchange that passes. Cases about the limit itself give their own.
std::shared_ptr<Sender> senderFor(const std::string& presign,
                                  std::chrono::milliseconds limit = 60s) {
  // Each Sender gets its own Config with only PresignURL set. putToS3 tests pass "" because that
  // call takes its URL as an argument.
  auto c = std::make_shared<Config>();
  c->PresignURL = presign;
  auto s = std::make_shared<Sender>();
  s->config = c;
  // The client's timeout ends an exchange that gets no answer, as the "silent" cases show with
  // "Operation timed out".
  s->client.timeout = limit;
  return s;
}

bool startsWith(const std::string& s, const std::string& prefix) {
  // compare returns 0 only when s begins with the whole prefix. A string shorter than the prefix
  // compares fewer characters and fails.
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Letters, digits and -_.~ are kept, and a space becomes +. Every other byte becomes %XX in
// uppercase hex, including NUL and each byte of a multibyte UTF-8 character.
TEST(QueryEscape, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a b/c", "a+b%2Fc"},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"%+&=?#", "%25%2B%26%3D%3F%23"},
      {"\xC3\xA4", "%C3%A4"},
      {std::string("\x00\x7F\xFF", 3), "%00%7F%FF"},
      {"  ", "++"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(queryEscape(in), want) << in;
}

TEST(SignedURLs, PostsWithoutBodyAndDecodesTheReply) {
  FakeBackend b([](const Request&) {
    // The reply uses keys in mixed case, a null gif_url, an unknown key and text after the object.
    // The assertions show that keys match in any case, null gives an empty string, unknown keys
    // are ignored and nothing after the first value counts.
    return Reply{200,
                 R"({"URL":"http://u","key":"k1","gif_url":null,"Gif_Key":"g1","x":[1]} tail)"};
  });
  auto s = senderFor(b.url("/sign?dev=1"));
  signedURLResponse r;
  Error err = s->getSignedURLs("a b/c", r);
  ASSERT_FALSE(err) << *err;
  EXPECT_EQ(r.URL, "http://u");
  EXPECT_EQ(r.Key, "k1");
  EXPECT_EQ(r.GifURL, "");
  EXPECT_EQ(r.GifKey, "g1");
  auto reqs = b.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // object_id is added with & after the configured URL's own query, escaped as in QueryEscape.
  EXPECT_EQ(reqs[0].target, "/sign?dev=1&object_id=a+b%2Fc");
  // The POST has no body: an explicit length of 0, with no content type and no chunked encoding.
  EXPECT_EQ(reqs[0].get("content-length"), "0");
  EXPECT_FALSE(reqs[0].has("content-type"));
  EXPECT_FALSE(reqs[0].has("transfer-encoding"));
  EXPECT_EQ(reqs[0].body, "");
}

TEST(SignedURLs, AppendsToAPathWithoutQueryAndSendsAnEmptyId) {
  FakeBackend b([](const Request&) { return Reply{200, "{}"}; });
  auto s = senderFor(b.url("/sign"));
  signedURLResponse r;
  ASSERT_FALSE(s->getSignedURLs("", r));
  // The separator is & even when the configured URL has no ?, and an empty id still sends
  // "object_id=".
  EXPECT_EQ(b.requests().at(0).target, "/sign&object_id=");
}

// Every error text of the presign request, against a loopback server.
TEST(SignedURLs, ErrorTexts) {
  // big is 10 MiB. unfinished is about 10 MiB of "1," after an opening [ that never closes, so the
  // value never ends.
  const std::string big(10 * 1024 * 1024, 'x');
  std::string unfinished;
  for (int i = 0; i < 5 * 1024 * 1024; i++) unfinished += "1,";
  // The signed URL holds "Signature". The check after each call shows no error text ever copies
  // the body's content.
  const std::string signedURL = "https://bucket.example/k?X-Amz-Signature=0f1e2d";
  const std::string notComplete =
      "decode sign response: JSON value not complete within 65536 bytes";
  struct Case {
    const char* name;
    Reply reply;
    std::string want;  // exact, or a prefix when prefix is set
    bool prefix = false;
    // Short only where the server never answers; the others get room for a slow machine, so
    // that what they show is the reply's handling and not the limit.
    std::chrono::milliseconds limit = 15s;
  };
  // A failure reply keeps only its first 512 bytes in the error. In "one byte longer than the
  // bound", the 8-byte opening, kMaxSignReply - 9 u's and the 2-byte close add up to kMaxSignReply
  // + 1, so the value ends one byte past the bound. A fault before the bound is reported even when
  // the body runs on far beyond it.
  const Case cases[] = {
      {"500", {500, "boom"}, "sign response 500: boom"},
      {"403 long", {403, std::string(2000, 'e')}, "sign response 403: " + std::string(512, 'e')},
      {"500 huge", {500, big}, "sign response 500: " + big.substr(0, 512)},
      {"500 cut short", Reply::CutShort(500, "part"), "sign response 500: part"},
      {"not json",
       {200, "hello"},
       "decode sign response: parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal"},
      {"malformed, holding a signed URL",
       {200, R"({"url":")" + signedURL + "\t\"}"},
       "decode sign response: parse error at line 1, column 56: syntax error while parsing value - "
       "invalid string: control character U+0009 (HT) must be escaped to \\u0009 or \\t"},
      {"signed URL as a bare word",
       {200, R"({"url":)" + signedURL + "}"},
       "decode sign response: parse error at line 1, column 8: syntax error while parsing value - "
       "invalid literal"},
      {"empty", {200, ""}, "decode sign response: unexpected end of JSON input"},
      {"array", {200, "[1,2]"}, "decode sign response: cannot decode array into signedURLResponse"},
      {"string",
       {200, "\"u\""},
       "decode sign response: cannot decode string into signedURLResponse"},
      {"number key",
       {200, R"({"url":5})"},
       "decode sign response: cannot decode number into signedURLResponse.url of type text"},
      {"object key",
       {200, R"({"gif_key":{}})"},
       "decode sign response: cannot decode object into signedURLResponse.gif_key of type text"},
      {"huge unfinished", {200, "[" + unfinished}, notComplete},
      {"valid but longer than the bound",
       {200, R"({"url":")" + std::string(kMaxSignReply, 'u') + R"("})"},
       notComplete},
      {"one byte longer than the bound",
       {200, R"({"url":")" + std::string(kMaxSignReply - 9, 'u') + R"("})"},
       notComplete},
      {"fault before the bound, long body",
       {200, R"({"url":"u"])" + std::string(kMaxSignReply, ' ')},
       "decode sign response: parse error at line 1, column 11: syntax error while parsing object "
       "- unexpected ']'; expected '}'"},
      {"ends before the bound, value open",
       {200, R"({"url":"u",)"},
       "decode sign response: unexpected end of JSON input"},
      {"silent", Reply::Silent(), "sign request: Operation timed out after ", true, 300ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend b([&](const Request&) { return c.reply; });
    auto s = senderFor(b.url("/sign?a=1"), c.limit);
    // Every field starts as "keep", so a check after a failed call shows no partly decoded URL was
    // written.
    signedURLResponse r{"keep", "keep", "keep", "keep"};
    Error err = s->getSignedURLs("7", r);
    ASSERT_TRUE(err);
    if (c.prefix) {
      EXPECT_TRUE(startsWith(*err, c.want)) << *err;
    } else {
      EXPECT_EQ(*err, c.want);
    }
    EXPECT_EQ(r.URL, "keep");
    EXPECT_EQ(err->find("Signature"), std::string::npos) << *err;
  }
}

TEST(SignedURLs, AcceptsNullAndAFirstValueFollowedByAnything) {
  const std::string big(10 * 1024 * 1024, '}');
  // A value that ends with the bound's last byte.
  const std::string full =
      R"({"url":")" + std::string(kMaxSignReply - 10, 'u') + R"("})" + std::string(100, ' ');
  // Each of these is accepted because decoding stops at the end of the first value: null, an
  // object with whitespace around it, an object followed by 10 MiB of stray text, and a value that
  // fills the bound exactly.
  for (const std::string& body :
       {std::string("null"), std::string(" {} "), R"({"url":"a"})" + big, full}) {
    FakeBackend b([&](const Request&) { return Reply{200, body}; });
    signedURLResponse r;
    Error err = senderFor(b.url("/s?a"))->getSignedURLs("1", r);
    EXPECT_FALSE(err) << *err;
  }
  // A body that breaks off after its first value.
  FakeBackend b([](const Request&) { return Reply::CutShort(200, R"({"url":"u"} {"u)"); });
  signedURLResponse r;
  Error err = senderFor(b.url("/s?a"))->getSignedURLs("1", r);
  ASSERT_FALSE(err) << *err;
  EXPECT_EQ(r.URL, "u");
}

TEST(SignedURLs, FailuresBeforeAnyTraffic) {
  // closedPort gives a port nothing listens on, so a connection there is refused.
  const int refused = closedPort();
  struct Case {
    std::string presign;
    std::string want;
    bool prefix = false;
  };
  // Without "//", the text before the first colon is taken as the scheme: empty for an address,
  // "localhost" for a host name. Spaces in the path or host are rejected as a malformed URL before
  // any connection. Only the last case reaches the network and gets refused.
  const Case cases[] = {
      {"", "no presign_url configured"},
      {"127.0.0.1:" + std::to_string(refused) + "/sign?a=1",
       "sign request: unsupported protocol scheme \"\""},
      {"localhost:" + std::to_string(refused) + "/sign?a=1",
       "sign request: unsupported protocol scheme \"localhost\""},
      {"ftp://127.0.0.1/sign?a=1", "sign request: unsupported protocol scheme \"ftp\""},
      {"http://127.0.0.1:" + std::to_string(refused) + "/si gn?a=1",
       "create sign request: malformed URL: Bad path"},
      {"http://exa mple/sign?a=1", "create sign request: malformed URL: Bad hostname"},
      {"http://127.0.0.1:" + std::to_string(refused) + "/sign?a=1",
       "sign request: Failed to connect to 127.0.0.1 port " + std::to_string(refused), true},
  };
  for (const Case& c : cases) {
    signedURLResponse r;
    Error err = senderFor(c.presign)->getSignedURLs("x", r);
    ASSERT_TRUE(err) << c.presign;
    if (c.prefix) {
      EXPECT_TRUE(startsWith(*err, c.want)) << *err;
    } else {
      EXPECT_EQ(*err, c.want);
    }
  }
}

TEST(SignedURLs, OneSenderServesConcurrentExchanges) {
  // The server answers only once all requests are in: a client that ran one exchange at a time
  // would run into its time limit.
  constexpr int kN = 8;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  FakeBackend b([&](const Request&) {
    // Each handler counts itself in and wakes the others to recheck the count. It then waits up to
    // 60s until all kN have arrived, so every reply depends on all requests being in flight at
    // once.
    std::unique_lock<std::mutex> l(mu);
    arrived++;
    cv.notify_all();
    cv.wait_for(l, 60s, [&] { return arrived == kN; });
    return Reply{200, R"({"url":"u"})"};
  });
  // Exchanges taken one at a time would run into the client's limit, which ends before the
  // backend stops waiting for all of them.
  auto s = senderFor(b.url("/s?a"), 30s);
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kN; i++) {
    ts.emplace_back([&, i] {
      signedURLResponse r;
      // A call counts only if it returned no error and decoded the URL.
      if (!s->getSignedURLs(std::to_string(i), r) && r.URL == "u") ok++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), kN);
}

// A call that has what it needs returns while the backend still holds the connection open: a
// 200 to an upload is not read at all, a 200 presign reply only up to the end of its first value
// or the bound, a failure reply up to 512 bytes. The client's limit lies far beyond the hold.
TEST(BackendReplies, CallsReturnWhileTheConnectionIsHeldOpen) {
  // 600 bytes, which is more than the 512 an error keeps.
  const std::string errorText(600, 'e');
  struct Case {
    const char* name;
    bool upload;  // putToS3, else getSignedURLs
    Reply reply;
    std::string want;  // the error; empty: success
  };
  const Case cases[] = {
      {"upload 200, no body", true, Reply::Held(200, ""), ""},
      {"upload 200, part of a body", true, Reply::Held(200, "stored"), ""},
      {"upload 500, long body", true, Reply::Held(500, errorText),
       "s3 put 500: " + errorText.substr(0, 512)},
      {"presign 200, one value", false, Reply::Held(200, R"({"url":"u"})"), ""},
      {"presign 200, a value and more", false, Reply::Held(200, R"( {"url":"u"} {"url":)"), ""},
      {"presign 200, null", false, Reply::Held(200, "null"), ""},
      {"presign 200, a fault that ends the value", false, Reply::Held(200, R"({"url":"u"])"),
       "decode sign response: parse error at line 1, column 11: syntax error while parsing object "
       "- unexpected ']'; expected '}'"},
      {"presign 200, open at the bound", false,
       Reply::Held(200, "[" + std::string(kMaxSignReply, '1')),
       "decode sign response: JSON value not complete within 65536 bytes"},
      {"presign 403, long body", false, Reply::Held(403, errorText),
       "sign response 403: " + errorText.substr(0, 512)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend b([&](const Request&) { return c.reply; });
    auto s = senderFor(b.url("/sign?a=1"), 10min);
    signedURLResponse r;
    const Error err =
        c.upload ? s->putToS3(b.url("/put"), "data", "image/jpeg") : s->getSignedURLs("1", r);
    // This is checked before release, so it shows the call returned while the server still held
    // the connection open.
    EXPECT_EQ(b.holding(), 1);  // the call did not wait for the connection's end
    b.release();
    EXPECT_EQ(err.value_or(""), c.want);
    // null decodes to no fields, so the URL is checked only for object replies.
    if (!c.upload && !err && c.reply.body != "null") {
      EXPECT_EQ(r.URL, "u");
    }
  }
}

TEST(PutToS3, SendsBodyWithTypeAndLength) {
  // A 200 to an upload succeeds even with a 100000-byte body, which the call does not need to
  // read.
  FakeBackend b([](const Request&) { return Reply{200, std::string(100000, 'r')}; });
  // 12 bytes with a NUL inside. The body is compared byte for byte, so it must not be cut at the
  // NUL.
  const std::string data("\xFF\xD8jpeg\x00bytes", 12);
  // Percent escapes in the upload URL are sent unchanged, as the target check shows.
  Error err = senderFor("")->putToS3(b.url("/put?sig=a%2Fb"), data, "image/jpeg");
  ASSERT_FALSE(err) << *err;
  auto reqs = b.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/put?sig=a%2Fb");
  EXPECT_EQ(reqs[0].get("content-type"), "image/jpeg");
  EXPECT_EQ(reqs[0].get("content-length"), "12");
  EXPECT_FALSE(reqs[0].has("transfer-encoding"));
  EXPECT_FALSE(reqs[0].has("expect"));
  EXPECT_EQ(reqs[0].body, data);
}

TEST(PutToS3, ErrorTexts) {
  const std::string big(10 * 1024 * 1024, 'x');
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
    bool prefix = false;
    std::chrono::milliseconds limit = 15s;  // short only where the server never answers
  };
  const Case cases[] = {
      {"204", {204, ""}, "s3 put 204: "},
      {"201", {201, "made"}, "s3 put 201: made"},
      {"500 huge", {500, big}, "s3 put 500: " + big.substr(0, 512)},
      {"silent", Reply::Silent(), "s3 put: Operation timed out after ", true, 300ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBackend b([&](const Request&) { return c.reply; });
    Error err = senderFor("", c.limit)->putToS3(b.url("/p"), "data", "image/gif");
    ASSERT_TRUE(err);
    if (c.prefix) {
      EXPECT_TRUE(startsWith(*err, c.want)) << *err;
    } else {
      EXPECT_EQ(*err, c.want);
    }
  }
  const int refused = closedPort();
  auto s = senderFor("");
  // An empty URL, or one without a scheme, fails on the empty scheme. A space in the path is
  // rejected before connecting, and a refused port gives a connect error.
  EXPECT_EQ(s->putToS3("", "d", "image/gif"), "s3 put: unsupported protocol scheme \"\"");
  EXPECT_EQ(s->putToS3("bucket.example/key", "d", "image/gif"),
            "s3 put: unsupported protocol scheme \"\"");
  EXPECT_EQ(s->putToS3("http://127.0.0.1/a b", "d", "image/gif"),
            "create put request: malformed URL: Bad path");
  Error err = s->putToS3("http://127.0.0.1:" + std::to_string(refused) + "/p", "d", "image/gif");
  ASSERT_TRUE(err);
  EXPECT_TRUE(startsWith(*err, "s3 put: Failed to connect")) << *err;
}

}  // namespace
}  // namespace quillfen
