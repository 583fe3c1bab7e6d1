// Uploads through the begin, write, finish and cancel functions, against the test service's
// tRPC procedures and object store.
#include "base/sha256.h"
#include "fixture.h"

namespace attachments_test {
namespace {

using test_support::pattern_bytes;

// Filters the server's request log by exact path and copies the matches in log order. A path that
// was not requested gives an empty vector, which a later test uses to show that no confirmation
// was sent.
std::vector<test_support::LoggedRequest> named(const BridgeApp& t, const std::string& path) {
  std::vector<test_support::LoggedRequest> out;
  for (auto& r : t.server.requests())
    if (r.path() == path) out.push_back(r);
  return out;
}

// Follows one upload from begin to finish and then reads the server's log: one call for the upload
// URL, one PUT for the whole file however many writes fed it, and one confirmation.
TEST(Upload, ChunksStreamIntoOnePutAndFinishAnswersTheKey) {
  TransferApp t;
  // One write may carry at most 262,144 bytes, so 600,000 bytes need at least three: two full ones
  // reach 524,288 and 75,712 remain.
  const std::string file = pattern_bytes(0, 600'000);
  ASSERT_TRUE(t.begin_upload("u1", file.size()).ok());
  ASSERT_TRUE(t.write_all("u1", file).ok());
  auto key = t.finish("u1");
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(*key, UPLOAD_KEY);
  auto stored = t.service.stored(UPLOAD_KEY);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size, file.size());
  EXPECT_EQ(stored->sha256, base::sha256_hex(file));
  EXPECT_EQ(stored->content_type, "application/pdf");
  // A finished upload is dropped from the registry, so a second finish and a late write get the
  // same answer as an id that was not begun.
  EXPECT_EQ(code_of(t.finish("u1")), "DESKTOP_UPLOAD_NOT_FOUND");
  EXPECT_EQ(code_of(t.write("u1", 600'000, "x")), "DESKTOP_UPLOAD_NOT_FOUND");

  auto create = named(t, "/api/trpc/attachments.createUploadUrl");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].method, "POST");
  EXPECT_EQ(
      create[0].body,
      R"({"json":{"thingId":"t1","attachmentId":"a1","fileName":"report.pdf","contentType":"application/pdf","size":600000}})");
  EXPECT_EQ(create[0].header("cookie"), "__Secure-better-auth.session_token=s1");
  EXPECT_EQ(create[0].header("origin"), "tamblor://localhost");
  EXPECT_EQ(create[0].header("content-type"), "application/json");
  auto put = named(t, "/" + UPLOAD_KEY);
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].header("content-length"), "600000");
  // The session cookie and the origin belong to the tRPC calls and must not reach the object
  // store. Counts cannot be negative, so a sum of zero means that neither header was sent.
  EXPECT_EQ(put[0].count("cookie") + put[0].count("origin"), 0u);
  auto confirm = named(t, "/api/trpc/attachments.confirmUpload");
  ASSERT_EQ(confirm.size(), 1u);
  EXPECT_EQ(confirm[0].body, R"({"json":{"thingId":"t1","attachmentId":"a1"}})");
}

TEST(Upload, AnEmptyFileIsFinishedAtOnce) {
  TransferApp t;
  ASSERT_TRUE(t.begin_upload("u1", 0).ok());
  // With a declared size of 0 even one byte at the correct offset passes the end. The refusal
  // leaves the upload usable, as the finish below succeeds.
  EXPECT_EQ(code_of(t.write("u1", 0, "x")), "DESKTOP_UPLOAD_CHUNK_INVALID");
  auto key = t.finish("u1");
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(*key, UPLOAD_KEY);
  EXPECT_EQ(t.service.stored(UPLOAD_KEY)->size, 0u);
  EXPECT_EQ(named(t, "/" + UPLOAD_KEY).at(0).header("content-length"), "0");
}

// Each case feeds begin one bad answer, then begins the same id again with a good one. The second
// success shows that the failed attempt did not leave its id reserved.
TEST(Upload, BeginFailsWithTheWorkersCodeAndLeavesNothingBehind) {
  const std::string presigned = AttachmentService::presigned(UPLOAD_KEY);
  auto granted = [](const std::string& json) { return AttachmentService::trpc_result(json); };
  struct Case {
    std::string name;
    Response answer;
    std::string code;
  };
  // The "other owner" row lacks a URL as well, yet expects the key's code, so the key's owner is
  // checked before the missing URL. In the quota row the error is JSON text: the attachmentQuota
  // object is carried over whole, while the service's own FORBIDDEN code is replaced.
  const Case cases[] = {
      {"redirect", Response::redirect(302, "https://elsewhere/"), "DESKTOP_UPLOAD_AUTHORIZATION_FAILED"},
      {"no key", granted(R"({"uploadUrl":")" + presigned + "\"}"), "DESKTOP_UPLOAD_RESPONSE_INVALID"},
      {"other owner, no URL", granted(R"({"key":"things/owner-2/t1/a1"})"), "DESKTOP_ATTACHMENT_KEY_DENIED"},
      {"no URL", granted(R"({"key":")" + UPLOAD_KEY + "\"}"), "DESKTOP_UPLOAD_RESPONSE_INVALID"},
      {"URL of another key",
       granted(R"({"key":")" + UPLOAD_KEY + R"(","uploadUrl":")" + AttachmentService::presigned(UPLOAD_KEY + "x") +
               "\"}"),
       "DESKTOP_ATTACHMENT_REDIRECT_DENIED"},
      {"answer over 64 KiB", granted("\"" + std::string(65'536, 'x') + "\""), "DESKTOP_UPLOAD_RESPONSE_INVALID"},
      {"quota",
       Response::text(
           403,
           R"({"error":{"json":{"data":{"code":"FORBIDDEN","attachmentQuota":{"code":"quotaExceeded","used":9,"limit":9}}}}})"),
       R"({"message":"DESKTOP_UPLOAD_AUTHORIZATION_FAILED","data":{"attachmentQuota":{"code":"quotaExceeded","used":9,"limit":9}}})"},
  };
  for (const auto& c : cases) {
    TransferApp t;
    t.service.trpc_answer("attachments.createUploadUrl", c.answer);
    EXPECT_EQ(code_of(t.begin_upload("u1", 10)), c.code) << c.name;
    // A refused answer must stop the upload before anything is sent to the object store.
    EXPECT_EQ(t.service.puts(), 0) << c.name;
    t.service.trpc_answer("attachments.createUploadUrl",
                          granted(R"({"key":")" + UPLOAD_KEY + R"(","uploadUrl":")" + presigned + "\"}"));
    EXPECT_TRUE(t.begin_upload("u1", 10).ok()) << c.name;  // the same id again: not busy
  }
  // 65,536 bytes of answer are still read.
  TransferApp t;
  std::string body = R"({"result":{"data":{"json":{"key":")" + UPLOAD_KEY + R"(","uploadUrl":")" + presigned + "\"}}}}";
  // Pads with trailing spaces, which JSON allows, so that the answer is valid and exactly 65,536
  // bytes long. The table's oversized row holds 65,536 characters before its quotes and envelope
  // are added, so it lies beyond the limit.
  body += std::string(65'536 - body.size(), ' ');
  t.service.trpc_answer("attachments.createUploadUrl", Response::text(200, body, "application/json"));
  EXPECT_TRUE(t.begin_upload("u1", 10).ok());
}

TEST(Upload, RefusedByTheServiceClearsTheRemoteAuthFlag) {
  TransferApp t;
  t.service.trpc_answer("attachments.createUploadUrl", Response::text(401, "{}"));
  // The 401 itself is reported as rejected. The next begin reports that authentication is
  // required, so the refusal has changed state that outlives the failed upload.
  EXPECT_EQ(code_of(t.begin_upload("u1", 10)), "DESKTOP_REMOTE_AUTH_REJECTED");
  EXPECT_EQ(code_of(t.begin_upload("u1", 10)), "DESKTOP_REMOTE_AUTH_REQUIRED");
}

// Shows the order of the checks by stacking faults. The first call has bad metadata, an empty id
// and the wrong window; each of the next two calls mends one fault, and the code moves on to the
// next check.
TEST(Upload, BeginChecksMetadataIdThenContext) {
  TransferApp t;
  auto bad = TransferApp::metadata(10, "a.b");
  fw::Window settings = t.window("developer-settings", PAGE);
  EXPECT_EQ(code_of(t.start_upload("", bad, &settings).wait()), "DESKTOP_UPLOAD_METADATA_INVALID");
  EXPECT_EQ(code_of(t.start_upload("", TransferApp::metadata(10), &settings).wait()), "DESKTOP_UPLOAD_ID_INVALID");
  EXPECT_EQ(code_of(t.start_upload("u", TransferApp::metadata(10), &settings).wait()), "DESKTOP_CALLER_DENIED");
  EXPECT_EQ(code_of(t.start_upload(std::string(101, 'u'), TransferApp::metadata(10)).wait()),
            "DESKTOP_UPLOAD_ID_INVALID");
  // 100 characters is the longest id accepted, one less than the refused id above. This upload
  // stays open, so the same id with different metadata is then busy instead of replacing it.
  EXPECT_TRUE(t.start_upload(std::string(100, 'u'), TransferApp::metadata(10)).wait().ok());
  EXPECT_EQ(code_of(t.start_upload(std::string(100, 'u'), TransferApp::metadata(10, "a2")).wait()),
            "DESKTOP_UPLOAD_BUSY");
}

// The refused calls in this test must leave the upload as it was. The digest at the end proves it,
// since it matches only if no refused bytes were taken in.
TEST(Upload, WritesFollowOffsetsAndFinishNeedsEveryByte) {
  TransferApp t;
  const std::string file = pattern_bytes(0, 300'000);
  ASSERT_TRUE(t.begin_upload("u1", file.size()).ok());
  EXPECT_EQ(code_of(t.write("u1", 0, "")), "DESKTOP_UPLOAD_CHUNK_INVALID");
  // One byte over the limit of 262,144 for a single write; a chunk of exactly that size is
  // accepted below.
  EXPECT_EQ(code_of(t.write("u1", 0, std::string(262'145, 'x'))), "DESKTOP_UPLOAD_CHUNK_INVALID");
  EXPECT_EQ(code_of(t.write("u1", 1, "x")), "DESKTOP_UPLOAD_CHUNK_INVALID");
  ASSERT_TRUE(t.write("u1", 0, file.substr(0, 262'144)).ok());
  // Sending an accepted chunk again is refused, because the next offset must equal the bytes
  // already taken, now 262,144.
  EXPECT_EQ(code_of(t.write("u1", 0, file.substr(0, 262'144))), "DESKTOP_UPLOAD_CHUNK_INVALID");
  // The offset is right and the 37,857 bytes are well under the chunk limit, but only 37,856
  // remain of the declared 300,000.
  EXPECT_EQ(code_of(t.write("u1", 262'144, std::string(300'001 - 262'144, 'x'))), "DESKTOP_UPLOAD_CHUNK_INVALID");
  EXPECT_EQ(code_of(t.finish("u1")), "DESKTOP_UPLOAD_INCOMPLETE");
  fw::Window tray = t.window("tray", PAGE);
  // Offset and bytes are both correct here, so only the calling window can cause the refusal: an
  // upload belongs to the window that began it.
  EXPECT_EQ(code_of(t.write("u1", 262'144, file.substr(262'144), &tray)), "DESKTOP_UPLOAD_OWNER_MISMATCH");
  EXPECT_EQ(code_of(t.write("", 0, "x")), "DESKTOP_UPLOAD_NOT_FOUND");

  // One write at a time: a write or finish while one is on its way is refused.
  {
    // Sets the busy flag by hand, which avoids having to time two real writes. The inner block
    // releases the registry's lock before the calls that follow.
    auto guard = t.uploads().registry.pending.lock();
    (*guard)->entries.at("u1").writing = true;
  }
  EXPECT_EQ(code_of(t.write("u1", 262'144, file.substr(262'144))), "DESKTOP_UPLOAD_WRITE_BUSY");
  EXPECT_EQ(code_of(t.finish("u1")), "DESKTOP_UPLOAD_WRITE_BUSY");
  {
    auto guard = t.uploads().registry.pending.lock();
    (*guard)->entries.at("u1").writing = false;
  }
  ASSERT_TRUE(t.write("u1", 262'144, file.substr(262'144)).ok());
  EXPECT_EQ(*t.finish("u1"), UPLOAD_KEY);
  EXPECT_EQ(t.service.stored(UPLOAD_KEY)->sha256, base::sha256_hex(file));
}

TEST(Upload, FinishWaitsForTheConfirmationAndRefusesOthersMeanwhile) {
  TransferApp t;
  auto gate = std::make_shared<test_support::Gate>();
  Response held = AttachmentService::trpc_result("null");
  // Holds back the confirmation's answer until the gate opens, which keeps the first finish
  // waiting after the PUT is done.
  held.stall_before_head = gate;
  t.service.trpc_answer("attachments.confirmUpload", held);
  ASSERT_TRUE(t.begin_upload("u1", 3).ok());
  ASSERT_TRUE(t.write("u1", 0, "abc").ok());
  auto first = t.start_finish("u1");
  // Waits until the confirmation request has reached the gate. Without this the second finish
  // could run before the first had got that far.
  ASSERT_TRUE(t.pump_until([&] { return gate->reached() > 0; }));
  EXPECT_EQ(code_of(t.finish("u1")), "DESKTOP_UPLOAD_FINISHED");
  // Offset 3 is already the end of the file, yet the answer is the finished code and not the
  // invalid chunk one, so the upload's state is checked before the offset.
  EXPECT_EQ(code_of(t.write("u1", 3, "d")), "DESKTOP_UPLOAD_FINISHED");
  gate->open();
  EXPECT_EQ(*first.wait(), UPLOAD_KEY);
}

TEST(Upload, StoreAndConfirmationFailuresReachFinish) {
  {
    TransferApp t;
    t.service.object_answer(UPLOAD_KEY, Response::text(403, "AccessDenied"));
    ASSERT_TRUE(t.begin_upload("u1", 3).ok());
    ASSERT_TRUE(t.write("u1", 0, "abc").ok());
    EXPECT_EQ(code_of(t.finish("u1")), "DESKTOP_UPLOAD_FAILED");
    // A PUT that the store refuses must not be confirmed, or the service would register an object
    // that was not stored.
    EXPECT_TRUE(named(t, "/api/trpc/attachments.confirmUpload").empty());
  }
  {
    TransferApp t;
    t.service.trpc_answer("attachments.confirmUpload", Response::text(500, "{}"));
    ASSERT_TRUE(t.begin_upload("u1", 3).ok());
    ASSERT_TRUE(t.write("u1", 0, "abc").ok());
    // Captures only what finish writes to standard error. The capture is ended before the checks,
    // so that their own messages are not swallowed.
    testing::internal::CaptureStderr();
    auto answer = t.finish("u1");
    const std::string err = testing::internal::GetCapturedStderr();
    // Stored but not registered by the service: not reported as saved.
    EXPECT_EQ(code_of(answer), "DESKTOP_UPLOAD_CONFIRM_FAILED");
    EXPECT_EQ(err, "[desktop-upload] confirmation failed; reservation reconciliation required\n");
    // The object stays in the store after the failed confirmation; finish does not remove it.
    EXPECT_EQ(t.service.stored(UPLOAD_KEY)->size, 3u);
  }
  {
    TransferApp t;
    t.service.trpc_answer("attachments.confirmUpload", Response::text(401, "{}"));
    ASSERT_TRUE(t.begin_upload("u1", 3).ok());
    ASSERT_TRUE(t.write("u1", 0, "abc").ok());
    testing::internal::CaptureStderr();
    auto answer = t.finish("u1");
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(code_of(answer), "DESKTOP_REMOTE_AUTH_REQUIRED");
  }
}

TEST(Upload, AnAnswerInTheMiddleOfThePutEndsTheBody) {
  TransferApp t;
  test_support::Intake early;
  early.keep = false;
  // The store answers after 300,000 bytes, which falls inside the second chunk and long before the
  // body ends.
  early.answer_after = 300'000;
  t.service.put_intake(early);
  t.service.object_answer(UPLOAD_KEY, Response::text(400, "EntityTooSmall"));
  // 8 << 20 is 8,388,608 bytes, exactly 32 chunks of 262,144, so each pass of the loop sends a
  // full chunk.
  const std::string file = pattern_bytes(0, 8 << 20);
  ASSERT_TRUE(t.begin_upload("u1", file.size()).ok());
  // The broken PUT shows at the next write, or at finish when every byte was written first.
  std::string failure;
  for (std::size_t off = 0; off < file.size() && failure.empty(); off += 262'144)
    if (auto w = t.write("u1", off, file.substr(off, 262'144)); !w) failure = w.error();
  // Which branch runs depends on how soon the early answer is noticed. A write reports the upload
  // as aborted, while finish reports it as failed.
  if (failure.empty()) {
    EXPECT_EQ(code_of(t.finish("u1")), "DESKTOP_UPLOAD_FAILED");
  } else {
    EXPECT_EQ(failure, "DESKTOP_UPLOAD_ABORTED");
  }
  EXPECT_FALSE(t.service.stored(UPLOAD_KEY)->complete);
  // Cancel succeeds on an upload that has already failed, and after it the id is unknown.
  EXPECT_TRUE(t.cancel_upload("u1").ok());
  EXPECT_EQ(code_of(t.finish("u1")), "DESKTOP_UPLOAD_NOT_FOUND");
}

TEST(Upload, CancelAndRevocationWithUploadsLive) {
  TransferApp t;
  // A cancel while begin waits for its upload URL.
  auto gate = std::make_shared<test_support::Gate>();
  Response held = AttachmentService::trpc_result("null");
  held.stall_before_head = gate;
  t.service.trpc_answer("attachments.createUploadUrl", held);
  auto begin = t.start_upload("u1", TransferApp::metadata(3));
  // Pumps until the URL request is in flight, so that the cancel meets a begin that is really
  // waiting.
  ASSERT_TRUE(t.pump_until([&] { return gate->reached() > 0; }));
  fw::Window tray = t.window("tray", PAGE);
  EXPECT_EQ(code_of(t.cancel_upload("u1", &tray)), "DESKTOP_UPLOAD_OWNER_MISMATCH");
  EXPECT_TRUE(t.cancel_upload("u1").ok());
  // The gate is still shut at this point, so the cancel alone ends begin; it does not wait for the
  // service's answer.
  EXPECT_EQ(code_of(begin.wait()), "DESKTOP_UPLOAD_ABORTED");
  gate->open();
  t.service.trpc_answer("attachments.createUploadUrl",
                        AttachmentService::trpc_result(R"({"key":")" + UPLOAD_KEY + R"(","uploadUrl":")" +
                                                       AttachmentService::presigned(UPLOAD_KEY) + "\"}"));

  // A cancel that comes first; then ids the cancel refuses.
  EXPECT_TRUE(t.cancel_upload("u2").ok());
  EXPECT_EQ(code_of(t.begin_upload("u2", 3)), "DESKTOP_UPLOAD_ABORTED");
  EXPECT_EQ(code_of(t.cancel_upload("")), "DESKTOP_UPLOAD_ID_INVALID");
  EXPECT_EQ(code_of(t.cancel_upload(std::string(101, 'x'))), "DESKTOP_UPLOAD_ID_INVALID");

  // A sign-out's revocation while finish waits for the store.
  auto put_gate = std::make_shared<test_support::Gate>();
  Response slow;
  slow.stall_before_head = put_gate;
  t.service.object_answer(UPLOAD_KEY, slow);
  ASSERT_TRUE(t.begin_upload("u3", 3).ok());
  ASSERT_TRUE(t.write("u3", 0, "abc").ok());
  auto finish = t.start_finish("u3");
  ASSERT_TRUE(t.pump_until([&] { return put_gate->reached() > 0; }));
  // Revokes through the app's hook and not by id. The waiting finish ends as aborted although the
  // store has not answered, and the entry is gone afterwards.
  desktop_http::transfer_revocations(t.app).revoke_uploads(t.app);
  EXPECT_EQ(code_of(finish.wait()), "DESKTOP_UPLOAD_ABORTED");
  EXPECT_EQ(code_of(t.write("u3", 3, "d")), "DESKTOP_UPLOAD_NOT_FOUND");
  put_gate->open();
}

TEST(Upload, SessionChangeBetweenChunksStopsTheBody) {
  TransferApp t;
  const std::string file = pattern_bytes(0, 600'000);
  ASSERT_TRUE(t.begin_upload("u1", file.size()).ok());
  ASSERT_TRUE(t.write("u1", 0, file.substr(0, 262'144)).ok());
  // A cookie unrelated to the session is changed first. The next chunk must still pass, so not
  // every cookie change ends an upload.
  fw::Cookie theme;
  theme.name = "theme";
  theme.value = "dark";
  theme.domain = HOST;
  t.set_cookie(theme);
  ASSERT_TRUE(t.write("u1", 262'144, file.substr(262'144, 262'144)).ok());
  // Replaces the session while the PUT is open. The body began under the old session, so it must
  // not be completed under the new one.
  t.session_cookie("s2");
  t.verify();
  // The write takes a fresh context and passes; the body stream checks against begin's, and
  // the PUT it failed may already be gone when the last chunk comes.
  auto last = t.write("u1", 524'288, file.substr(524'288));
  EXPECT_TRUE(last.ok() || last.error() == "DESKTOP_UPLOAD_ABORTED") << last.error();
  EXPECT_EQ(code_of(t.finish("u1")), "DESKTOP_UPLOAD_FAILED");
  // Either outcome will do: the store has no object at all, or it has one marked incomplete.
  EXPECT_FALSE(t.service.stored(UPLOAD_KEY).has_value() && t.service.stored(UPLOAD_KEY)->complete);
}

}  // namespace
}  // namespace attachments_test
