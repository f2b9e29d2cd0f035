#include "delivery/backend.h"

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/json.h"
#include "core/record_reader.h"

namespace quillfen {

namespace {

// The first bytes of a reply that reports a failure; the rest is never read. A 200 is not read
// at all: the exchange ends with its headers.
size_t errorReplyLimit(long status) {
  return status == 200 ? 0 : kMaxErrorReply;
}

}  // namespace

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The reply as a record of the shared reader.
const char* recordName(const signedURLResponse&) {
  return "signedURLResponse";
}
template <class F>
void fields(signedURLResponse& r, F&& f) {
  f("url", r.URL);
  f("key", r.Key);
  f("gif_url", r.GifURL);
  f("gif_key", r.GifKey);
}

Error decodeSignResponse(std::string_view body, signedURLResponse& out) {
  nlohmann::ordered_json v;
  if (Error err = parseFirstJsonWithin(body, kMaxSignReply, v)) return err;
  signedURLResponse r;
  if (Error err = record::decodeRecord(v, r)) return err;
  out = std::move(r);
  return std::nullopt;
}

Error Sender::getSignedURLs(const std::string& objectID, signedURLResponse& out) const {
  if (config->PresignURL.empty()) return std::string("no presign_url configured");
  // Joined as they stand: the presign URL is expected to carry its query part already.
  const std::string url = config->PresignURL + "&object_id=" + queryEscape(objectID);
  if (Error err = HttpClient::CheckURL(url)) return wrapError("create sign request", *err);
  HttpResponse reply;
  // A 200's body is read up to the end of its first value, so that a backend which keeps the
  // connection open after it costs no wait.
  FirstJsonValueEnd valueEnd;
  if (Error err = client.Do(
          "POST", url, {}, {}, reply,
          [](long status) { return status == 200 ? kMaxSignReply : kMaxErrorReply; },
          [&valueEnd](long status, std::string_view piece) {
            return status == 200 && valueEnd.Feed(piece);
          })) {
    return wrapError("sign request", *err);
  }
  if (reply.status != 200) {
    return "sign response " + std::to_string(reply.status) + ": " + reply.body;
  }
  if (Error err = decodeSignResponse(reply.body, out)) {
    return wrapError("decode sign response", *err);
  }
  return std::nullopt;
}

Error Sender::putToS3(const std::string& url, std::string_view data,
                      const std::string& contentType) const {
  if (Error err = HttpClient::CheckURL(url)) return wrapError("create put request", *err);
  HttpResponse reply;
  if (Error err =
          client.Do("PUT", url, {{"Content-Type", contentType}}, data, reply, errorReplyLimit)) {
    return wrapError("s3 put", *err);
  }
  if (reply.status != 200) {
    return "s3 put " + std::to_string(reply.status) + ": " + reply.body;
  }
  return std::nullopt;
}

}  // namespace quillfen
