// The upload metadata's decoding and limits, the chunk rule, and the classification of the
// service's tRPC answers.
#include <gtest/gtest.h>

#include "attachments/upload.h"

namespace {

using namespace desktop_attachment_upload;

// Checks the upload rules from the inside out: decoding metadata from JSON, limiting its fields,
// accepting chunks in sequence, and turning an HTTP status and body into a payload or an error
// string. Decoding and limits are separate steps, so metadata can decode and still be refused by
// validate_metadata. In the classification, some errors are themselves JSON text holding a message
// and the quota details that quota_details picks out of the answer. Successes and errors are both
// flattened to strings so that one table can hold them.
Json parse(const std::string& s) { return Json::parse(s); }

TEST(UploadMetadata, DecodesObjectsAndArraysWithTheReadersMessages) {
  struct Case {
    std::string json;
    std::string error;  // "" decodes
  };
  // Fields are judged in the order they arrive, and absence is reported only at the end:
  // {"size":"5"} complains about the type although thingId is missing, and [1] about its first
  // element rather than its length. Unknown object keys are ignored, but extra array elements are
  // an error.
  const Case cases[] = {
      {R"({"thingId":"t","attachmentId":"a","fileName":"f","contentType":"c","size":5,"extra":[1]})", ""},
      {R"(["t","a","f","c",5])", ""},
      {R"(["t","a","f","c"])", "invalid length 4, expected struct UploadMetadata with 5 elements"},
      {R"(["t","a","f","c",5,6])", "invalid length 6, expected fewer elements in array"},
      {R"([1])", "invalid type: integer 1, expected a string"},
      {R"({"thingId":"t","attachmentId":"a"})", "missing field `fileName`"},
      {R"({})", "missing field `thingId`"},
      {R"({"thingId":1})", "invalid type: integer 1, expected a string"},
      {R"({"size":"5"})", "invalid type: string \"5\", expected u64"},
      {R"({"size":1.5})", "invalid type: floating point 1.5, expected u64"},
      {R"({"size":-1})", "invalid value: integer `-1`, expected u64"},
      {R"("x")", "invalid type: string \"x\", expected struct UploadMetadata"},
      {R"(null)", "invalid type: null, expected struct UploadMetadata"},
  };
  for (const auto& c : cases) {
    auto r = decode_upload_metadata(parse(c.json));
    EXPECT_EQ(r.ok() ? "" : r.error(), c.error) << c.json;
  }
  // The four strings joined in field order give "tafc" only if each array position went to its own
  // field.
  auto a = decode_upload_metadata(parse(R"(["t","a","f","c",5])"));
  EXPECT_EQ(a->thing_id + a->attachment_id + a->file_name + a->content_type, "tafc");
  EXPECT_EQ(a->size, 5u);
}

TEST(UploadMetadata, LimitsCountBytes) {
  auto ok = [](UploadMetadata m) { return validate_metadata(m).ok(); };
  // An empty content type and a size of 0 are valid, unlike an empty id or file name.
  const UploadMetadata base{"t-_1", "a", "f", "", 0};
  // Changes a fresh copy of base each time, so a refusal can come only from the one field changed.
  auto with = [&](auto change) {
    UploadMetadata m = base;
    change(m);
    return ok(m);
  };
  EXPECT_TRUE(ok(base));
  EXPECT_TRUE(with([](auto& m) { m.thing_id = std::string(256, 'x'); }));
  EXPECT_FALSE(with([](auto& m) { m.thing_id = std::string(257, 'x'); }));
  EXPECT_TRUE(with([](auto& m) { m.attachment_id = std::string(128, 'x'); }));
  EXPECT_FALSE(with([](auto& m) { m.attachment_id = std::string(129, 'x'); }));
  for (const char* bad : {"", "a.b", "a b", "a/b", "\xC3\xA9"}) {
    EXPECT_FALSE(with([&](auto& m) { m.thing_id = bad; })) << bad;
    EXPECT_FALSE(with([&](auto& m) { m.attachment_id = bad; })) << bad;
  }
  EXPECT_TRUE(with([](auto& m) { m.file_name = std::string(512, 'x'); }));
  EXPECT_FALSE(with([](auto& m) { m.file_name = std::string(513, 'x'); }));
  // 171 characters of three bytes each make 513 bytes, one over the limit of 512, though the
  // character count is far below it.
  std::string three_byte_names;
  for (int i = 0; i < 171; ++i) three_byte_names += "\xE6\x96\x87";
  EXPECT_FALSE(with([&](auto& m) { m.file_name = three_byte_names; }));
  EXPECT_FALSE(with([](auto& m) { m.file_name = ""; }));
  // Separators and even a newline are accepted in a file name; only its length is limited here.
  // The content type is stricter, refusing the tab and DEL below while letting non-ASCII bytes
  // through.
  EXPECT_TRUE(with([](auto& m) { m.file_name = "a/b:c\nd"; }));
  EXPECT_TRUE(with([](auto& m) { m.content_type = std::string(256, 'x'); }));
  EXPECT_FALSE(with([](auto& m) { m.content_type = std::string(257, 'x'); }));
  EXPECT_FALSE(with([](auto& m) { m.content_type = "a\tb"; }));
  EXPECT_FALSE(with([](auto& m) { m.content_type = "a\x7F"; }));
  EXPECT_TRUE(with([](auto& m) { m.content_type = "text/plain; charset=\xC3\xA9"; }));
  // The limit is inclusive: 1,073,741,824 bytes pass and one more is refused.
  EXPECT_TRUE(with([](auto& m) { m.size = 1ull << 30; }));
  EXPECT_FALSE(with([](auto& m) { m.size = (1ull << 30) + 1; }));
}

TEST(UploadChunk, NextByteOnlyWithinSizeAndLimit) {
  // The arguments of validate_chunk are the declared size, the bytes received so far, the chunk's
  // offset and its data. Offset and received count must be equal, so a chunk can be neither
  // repeated nor skipped.
  const std::vector<std::uint8_t> one(1), max(262'144), over(262'145), none;
  EXPECT_TRUE(validate_chunk(10, 0, 0, one).ok());
  EXPECT_FALSE(validate_chunk(10, 1, 0, one).ok());  // resent
  EXPECT_FALSE(validate_chunk(10, 1, 2, one).ok());  // gap
  EXPECT_FALSE(validate_chunk(10, 0, 0, none).ok());
  EXPECT_TRUE(validate_chunk(262'144, 0, 0, max).ok());
  // The declared size of 1,048,576 has ample room, so it is the chunk limit of 262,144 that
  // refuses this one.
  EXPECT_FALSE(validate_chunk(1 << 20, 0, 0, over).ok());
  // 9 + 1 reaches the declared 10 exactly and passes; at offset 10 the same byte would end at 11.
  EXPECT_TRUE(validate_chunk(10, 9, 9, one).ok());
  EXPECT_FALSE(validate_chunk(10, 10, 10, one).ok());
  // UINT64_MAX + 1 wraps to 0, which a plain sum compared with the size would accept.
  EXPECT_FALSE(validate_chunk(UINT64_MAX, UINT64_MAX, UINT64_MAX, one).ok());  // would wrap
}

TEST(RpcClassification, StatusAndBodyDecideTheOutcome) {
  const std::string quota = R"("attachmentQuota":{"code":"quotaExceeded","used":5,"limit":10})";
  // bufferUsed is not an integer, so the expected answer lacks it but keeps the rest of the entry,
  // bufferLimit included.
  const std::string too_large =
      R"("attachmentFileTooLarge":{"code":"fileTooLarge","size":7,"limit":6,"bufferUsed":1.5,"bufferLimit":2})";
  struct Case {
    int status;
    std::string body;  // "!net" / "!invalid": the body could not be read / parsed
    std::string outcome;
  };
  // Status comes first: a 401, or a 403 without both FORBIDDEN and quota details, is an
  // authentication refusal even with an unreadable body. Otherwise an error object outranks a
  // result, even under status 200. The storage message is found inside longer text but is
  // case-sensitive, so the lower-case one falls back to the general code. The 413 row lists the
  // file entry first and expects the quota first: the output has its own order.
  const Case cases[] = {
      {403, R"({"error":{"json":{"data":{"code":"FORBIDDEN",)" + quota + "}}}}",
       R"({"message":"DESKTOP_UPLOAD_AUTHORIZATION_FAILED","data":{"attachmentQuota":{"code":"quotaExceeded","used":5,"limit":10}}})"},
      {403,
       R"({"error":{"json":{"message":"x ATTACHMENT_STORAGE_NOT_CONFIGURED y","data":{"code":"FORBIDDEN",)" + quota +
           "}}}}",
       R"({"message":"ATTACHMENT_STORAGE_NOT_CONFIGURED","data":{"attachmentQuota":{"code":"quotaExceeded","used":5,"limit":10}}})"},
      {403, R"({"error":{"json":{"data":{"code":"FORBIDDEN"}}}})", "DESKTOP_REMOTE_AUTH_REJECTED"},
      {403, R"({"error":{"json":{"data":{"code":"NOPE",)" + quota + "}}}}", "DESKTOP_REMOTE_AUTH_REJECTED"},
      {403, "!invalid", "DESKTOP_REMOTE_AUTH_REJECTED"},
      {401, R"({"result":{"data":{"json":1}}})", "DESKTOP_REMOTE_AUTH_REJECTED"},
      {413, R"({"error":{"json":{"data":{)" + too_large + "," + quota + "}}}}",
       R"({"message":"DESKTOP_UPLOAD_AUTHORIZATION_FAILED","data":{"attachmentQuota":{"code":"quotaExceeded","used":5,"limit":10},"attachmentFileTooLarge":{"code":"fileTooLarge","size":7,"limit":6,"bufferLimit":2}}})"},
      {500, "{}", "DESKTOP_UPLOAD_AUTHORIZATION_FAILED"},
      {500, R"({"error":{}})", "DESKTOP_UPLOAD_RESPONSE_INVALID"},
      {200, R"({"error":{"json":{"message":"attachment_storage_not_configured"}},"result":{"data":{"json":1}}})",
       R"({"message":"DESKTOP_UPLOAD_AUTHORIZATION_FAILED","data":{}})"},
      {200, R"({"result":{"data":{"json":null}}})", "=null"},
      {200, R"({"result":{"data":{"json":{"key":"k"}}}})", R"(={"key":"k"})"},
      {200, R"({"result":{}})", "DESKTOP_UPLOAD_RESPONSE_INVALID"},
      {200, "!net", "DESKTOP_NETWORK_FAILED"},
      {500, "!invalid", "DESKTOP_UPLOAD_RESPONSE_INVALID"},
  };
  for (const auto& c : cases) {
    // The markers stand for failures that happen before classification, so they are passed in as
    // errors rather than parsed.
    base::Result<Json> body = c.body == "!net"       ? base::Result<Json>(base::err("DESKTOP_NETWORK_FAILED"))
                              : c.body == "!invalid" ? base::Result<Json>(base::err("DESKTOP_UPLOAD_RESPONSE_INVALID"))
                                                     : base::Result<Json>(parse(c.body));
    auto r = classify_rpc_response(c.status, body);
    // The "=" marks a success, so a payload cannot be mistaken for an error string; a null payload
    // is a success too and reads "=null".
    EXPECT_EQ(r.ok() ? "=" + r->dump() : r.error(), c.outcome) << c.status << " " << c.body;
  }
}

// The largest number accepted is 9007199254740991, 2 to the 53rd minus 1. "1e3" is refused
// although its value is whole, because JSON parses it as floating point. One bad number drops the
// whole quota entry, even with a good limit beside it.
TEST(RpcClassification, QuotaNumbersBelow2To53Only) {
  auto used = [](const std::string& n) {
    return quota_details(
               parse(R"({"data":{"attachmentQuota":{"code":"quotaExceeded","used":)" + n + R"(,"limit":1}}})"))
        .dump();
  };
  EXPECT_EQ(used("9007199254740991"),
            R"({"attachmentQuota":{"code":"quotaExceeded","used":9007199254740991,"limit":1}})");
  for (auto bad : {"9007199254740992", "-1", "1.5", "\"5\"", "1e3"}) EXPECT_EQ(used(bad), "{}") << bad;
  EXPECT_EQ(quota_details(parse(R"({"data":{"attachmentQuota":{"code":"other","used":1,"limit":1}}})")).dump(), "{}");
  // An answer that is not an object gives empty details instead of an error.
  EXPECT_EQ(quota_details(parse("[]")).dump(), "{}");
}

}  // namespace
