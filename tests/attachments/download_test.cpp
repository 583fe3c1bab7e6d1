// Downloads through the begin, read and cancel functions, against the test service's view
// endpoint and object store.
#include "fixture.h"

namespace attachments_test {
namespace {

using test_support::pattern_bytes;

TEST(Download, StreamsTheObjectAfterTheCheckedRedirect) {
  TransferApp t;
  t.service.add_object(KEY, 600'000, "application/pdf; name=\"r\"");
  auto started = t.begin_download("d1", KEY);
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(desktop_attachment_download::to_json(*started).dump(),
            R"({"contentType":"application/pdf; name=\"r\"","expectedSize":600000})");
  auto [bytes, failure] = t.read_all("d1");
  EXPECT_EQ(failure, "");
  EXPECT_EQ(bytes, pattern_bytes(0, 600'000));
  // Reading to the end removes the transfer, so a further read no longer finds the id.
  EXPECT_EQ(code_of(t.read("d1")), "DESKTOP_DOWNLOAD_NOT_FOUND");

  auto log = t.server.requests();
  // One request goes to the view endpoint, which answers with the redirect, and one to the object
  // store.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].target, "/api/attachments/view?key=things%2Fowner-1%2Ft1%2Freport.pdf");
  EXPECT_EQ(log[0].header("cookie"), "__Secure-better-auth.session_token=s1");
  EXPECT_EQ(log[0].header("origin"), "tamblor://localhost");
  EXPECT_EQ(log[1].header("host"), test_support::OBJECT_HOST);
  // The session cookie and the origin belong to the service; following the redirect must not carry
  // them to the store's host.
  EXPECT_EQ(log[1].count("cookie") + log[1].count("origin"), 0u);
}

TEST(Download, ChunksAreAtMost256KiBAndAnEmptyObjectEndsAtOnce) {
  TransferApp t;
  t.service.add_object(KEY, 3 * 262'144 + 5);
  ASSERT_TRUE(t.begin_download("d1", KEY).ok());
  std::uint64_t total = 0;
  for (;;) {
    auto c = t.read("d1");
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_LE(c->bytes.size(), 262'144u);
    // The end is reported in an empty chunk of its own: a chunk with data is not the last, even
    // when it completes the declared size.
    EXPECT_EQ(c->bytes.empty(), c->done);
    total += c->bytes.size();
    if (c->done) break;
  }
  EXPECT_EQ(total, 3u * 262'144 + 5);

  t.service.add_object("things/owner-1/empty", 0);
  auto started = t.begin_download("d2", "things/owner-1/empty");
  ASSERT_TRUE(started.ok());
  // A size of 0 is a known size, unlike the absent one of a response without a length, and the
  // first read reports the end.
  EXPECT_EQ(started->expected_size, 0u);
  auto c = t.read("d2");
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->done);
  EXPECT_EQ(desktop_attachment_download::encode_chunk(*c), R"({"bytes":[],"done":true})");
}

TEST(Download, StartAnswersOfTheServiceAndTheStore) {
  const std::string good = AttachmentService::presigned(KEY);
  struct Case {
    std::string name;
    std::function<void(AttachmentService&)> script;
    std::string code;
    // Tells where the begin stopped: 1 means that the view's answer was refused and the store was
    // not contacted, 2 that the store's answer was refused.
    std::size_t requests;
  };
  // Both helpers capture the response by value, because the script runs later, against the service
  // of a newly made app.
  auto object = [](Response r) { return [r](AttachmentService& s) { s.object_answer(KEY, r); }; };
  auto view = [](Response r) { return [r](AttachmentService& s) { s.view_answer(KEY, r); }; };
  Response huge;
  // One byte more than 1 GiB (1073741824). The declared length is enough for the refusal.
  huge.content_length = "1073741825";
  huge.headers = {{"Content-Type", "x"}};
  const Case cases[] = {
      {"view 200", view(Response::text(200, "the file")), "DESKTOP_ATTACHMENT_AUTHORIZATION_FAILED", 1},
      {"view 301", view(Response::redirect(301, good)), "DESKTOP_ATTACHMENT_AUTHORIZATION_FAILED", 1},
      {"view 307", view(Response::redirect(307, good)), "DESKTOP_ATTACHMENT_AUTHORIZATION_FAILED", 1},
      {"view 302 to another key", view(Response::redirect(302, AttachmentService::presigned("things/owner-1/x"))),
       "DESKTOP_ATTACHMENT_REDIRECT_DENIED", 1},
      {"view 302 off the store",
       view(Response::redirect(302, "https://files-1.cos.r.elsewhere.example/" + KEY + "?q-signature=s")),
       "DESKTOP_ATTACHMENT_REDIRECT_DENIED", 1},
      {"view 302 without Location", view(Response::text(302, "")), "DESKTOP_ATTACHMENT_REDIRECT_DENIED", 1},
      {"object 403", object(Response::text(403, "denied")), "DESKTOP_ATTACHMENT_DOWNLOAD_FAILED", 2},
      {"object 304", object(Response::text(304, "")), "DESKTOP_ATTACHMENT_DOWNLOAD_FAILED", 2},
      {"object over 1 GiB", object(huge), "DESKTOP_ATTACHMENT_TOO_LARGE", 2},
  };
  for (const auto& c : cases) {
    TransferApp t;
    // A good object is in place first, and the script then replaces one of the two answers, so
    // each case has a single cause of failure.
    t.service.add_object(KEY, 10);
    c.script(t.service);
    EXPECT_EQ(code_of(t.begin_download("d1", KEY)), c.code) << c.name;
    EXPECT_EQ(t.server.requests().size(), c.requests) << c.name;
    // These failures say nothing about the session, so the flag has to survive them. The next test
    // has the two view statuses that clear it.
    EXPECT_TRUE(t.current().remote_auth_verified) << c.name;
    // Nothing stays registered after a failed begin.
    EXPECT_EQ(code_of(t.read("d1")), "DESKTOP_DOWNLOAD_NOT_FOUND") << c.name;
  }
}

TEST(Download, RefusedViewClearsTheRemoteAuthFlag) {
  for (int status : {401, 403}) {
    TransferApp t;
    t.service.view_answer(KEY, Response::text(status, "no"));
    EXPECT_EQ(code_of(t.begin_download("d1", KEY)), "DESKTOP_REMOTE_AUTH_REJECTED");
    EXPECT_FALSE(t.current().remote_auth_verified);
    // With the flag cleared, the next begin is refused for lack of verification, a different code
    // from the one that reported the rejection.
    EXPECT_EQ(code_of(t.begin_download("d2", KEY)), "DESKTOP_REMOTE_AUTH_REQUIRED");
  }
}

TEST(Download, ContentTypeIsPassedOnlyAsHeaderText) {
  struct Case {
    std::optional<std::string> header;
    std::string expected;
  };
  // A missing header and one with non-ASCII bytes both give the default type, while an empty
  // header is passed on as an empty string.
  const Case cases[] = {{std::nullopt, "application/octet-stream"},
                        {"", ""},
                        {"text/plain; charset=utf-8", "text/plain; charset=utf-8"},
                        {"text/\xC3\xA9", "application/octet-stream"}};
  for (const auto& c : cases) {
    TransferApp t;
    Response r;
    if (c.header) r.headers = {{"Content-Type", *c.header}};
    r.generated_body = 3;
    t.service.object_answer(KEY, r);
    auto started = t.begin_download("d1", KEY);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(started->content_type, c.expected);
  }
}

TEST(Download, BeginChecksContextKeyAndIdInThatOrder) {
  TransferApp t;
  t.service.add_object(KEY, 1);
  // This call has an empty id and a key of another owner. The key's error is the one returned, so
  // the key is checked before the id.
  EXPECT_EQ(code_of(t.begin_download("", "things/owner-2/a")), "DESKTOP_ATTACHMENT_KEY_DENIED");
  EXPECT_EQ(code_of(t.begin_download("", KEY)), "DESKTOP_DOWNLOAD_ID_INVALID");
  // 100 characters are the longest accepted id; 101 are refused.
  EXPECT_EQ(code_of(t.begin_download(std::string(101, 'x'), KEY)), "DESKTOP_DOWNLOAD_ID_INVALID");
  EXPECT_TRUE(t.begin_download(std::string(100, 'x'), KEY).ok());
  fw::Window settings = t.window("developer-settings", PAGE);
  // Window, key and id are all wrong here, and the caller's error wins, so the context check comes
  // first.
  EXPECT_EQ(code_of(t.begin_download("", "bad", &settings)), "DESKTOP_CALLER_DENIED");
  // The two requests belong to the one begin that succeeded; the refused ones were stopped before
  // anything was sent.
  EXPECT_EQ(t.server.requests().size(), 2u);
}

TEST(Download, ABodyThatEndsEarlyFailsTheReadThatMeetsTheEnd) {
  TransferApp t;
  Response cut;
  cut.generated_body = 400'000;
  // The connection ends 100'000 bytes short of the declared length.
  cut.truncate_after = 300'000;
  t.service.object_answer(KEY, cut);
  ASSERT_TRUE(t.begin_download("d1", KEY).ok());
  auto [bytes, failure] = t.read_all("d1");
  EXPECT_EQ(failure, "DESKTOP_ATTACHMENT_SIZE_MISMATCH");
  // The bytes that came before the cut are still handed out; the failure belongs to the read that
  // meets the end, and it removes the transfer.
  EXPECT_EQ(bytes, pattern_bytes(0, 300'000));
  EXPECT_EQ(code_of(t.read("d1")), "DESKTOP_DOWNLOAD_NOT_FOUND");

  // Without a declared length, the end of the connection is the end of the body.
  Response open_ended;
  open_ended.generated_body = 1000;
  open_ended.omit_content_length = true;
  t.service.object_answer("things/owner-1/b", open_ended);
  auto started = t.begin_download("d2", "things/owner-1/b");
  ASSERT_TRUE(started.ok());
  EXPECT_FALSE(started->expected_size.has_value());
  // With no declared size there is nothing to compare the received total with, so the end of the
  // connection counts as success.
  EXPECT_EQ(t.read_all("d2"), std::make_pair(pattern_bytes(0, 1000), std::string()));
}

// A body longer than its declared length fails at the read that would cross that length:
// the page never holds a byte beyond it.
TEST(Download, ABodyThatRunsPastItsLengthFailsBeforeTheExtraBytesAreHandedOut) {
  TransferApp t;
  // A chunk holds at most 262'144 bytes, so the length of 300'000 cannot be crossed before the
  // second read, while 100 can be crossed by the first.
  for (std::uint64_t declared : {std::uint64_t(100), std::uint64_t(300'000)}) {
    // Chunked framing with a Content-Length beside it: the framing carries on past the length.
    Response longer;
    longer.body = pattern_bytes(0, 500'000);
    longer.chunked = true;
    longer.headers = {{"Content-Length", std::to_string(declared)}};
    const std::string key = "things/owner-1/long-" + std::to_string(declared);
    t.service.object_answer(key, longer);
    const std::string id = "d" + std::to_string(declared);
    auto started = t.begin_download(id, key);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(started->expected_size, declared);
    auto [bytes, failure] = t.read_all(id);
    EXPECT_EQ(failure, "DESKTOP_ATTACHMENT_SIZE_MISMATCH") << declared;
    // Fewer bytes than declared may arrive, because the read that would cross the length fails as
    // a whole and gives out no part of its piece.
    EXPECT_LE(bytes.size(), declared);
    EXPECT_EQ(bytes, pattern_bytes(0, bytes.size()));
    EXPECT_EQ(code_of(t.read(id)), "DESKTOP_DOWNLOAD_NOT_FOUND");
  }
}

TEST(Download, CancelAndRevocationEndWaitingCommands) {
  TransferApp t;
  auto body_gate = std::make_shared<test_support::Gate>();
  Response stalled;
  stalled.generated_body = 100'000;
  stalled.stall_in_body = body_gate;
  // The first read gets these 10 bytes and the second finds nothing, which leaves a command
  // waiting for the cancel to end.
  stalled.stall_after_bytes = 10;
  t.service.object_answer(KEY, stalled);
  ASSERT_TRUE(t.begin_download("d1", KEY).ok());
  auto first = t.read("d1");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->bytes, pattern_bytes(0, 10));
  auto waiting = t.start_read("d1");
  // The read has to be registered as waiting before the cancel; otherwise it might come after it
  // and get the not-found code instead.
  ASSERT_TRUE(t.pump_until([&] { return t.downloads().reads_waiting() == 1; }));
  fw::Window tray = t.window("tray", PAGE);
  // A transfer belongs to the window that began it. Another window can neither cancel nor read it,
  // and its attempts leave the waiting read untouched.
  EXPECT_EQ(code_of(t.cancel_download("d1", &tray)), "DESKTOP_DOWNLOAD_OWNER_MISMATCH");
  EXPECT_EQ(code_of(t.read("d1", &tray)), "DESKTOP_DOWNLOAD_OWNER_MISMATCH");
  EXPECT_FALSE(waiting.answered());
  EXPECT_TRUE(t.cancel_download("d1").ok());
  // The command that was already waiting gets the aborted code, while later ones find no transfer.
  EXPECT_EQ(code_of(waiting.wait()), "DESKTOP_DOWNLOAD_ABORTED");
  EXPECT_EQ(code_of(t.read("d1")), "DESKTOP_DOWNLOAD_NOT_FOUND");

  // A begin still waiting for the view's answer, then a sign-out's revocation.
  auto view_gate = std::make_shared<test_support::Gate>();
  Response held = Response::redirect(302, AttachmentService::presigned(KEY));
  held.stall_before_head = view_gate;
  t.service.view_answer(KEY, held);
  auto begin = t.start_download("d2", KEY);
  ASSERT_TRUE(t.pump_until([&] { return view_gate->reached() > 0; }));
  // This begin has no response yet, so the revocation must also reach downloads that are still
  // starting.
  desktop_http::transfer_revocations(t.app).revoke_downloads(t.app);
  EXPECT_EQ(code_of(begin.wait()), "DESKTOP_DOWNLOAD_ABORTED");
  // Opened after the begin has been answered, which shows that the abort did not depend on the
  // service's reply.
  view_gate->open();
}

// The body is pulled only for a read that finds nothing in hand: a page that stops reading
// holds the store back, a little past what the sockets buffer, and one that reads again lets
// it go on by as much as it read.
TEST(Download, APageThatStopsReadingHoldsTheStoreBack) {
  constexpr std::uint64_t MiB = 1 << 20;
  TransferApp t;
  auto progress = std::make_shared<test_support::BodyProgress>();
  Response huge;
  huge.generated_body = 1ull << 30;  // made as it is sent: only what is pulled is ever made
  huge.progress = progress;
  t.service.object_answer(KEY, huge);
  ASSERT_TRUE(t.begin_download("d1", KEY).ok());
  auto first = t.read("d1");
  ASSERT_TRUE(first.ok());
  // From here on read is the offset of the next expected byte, used both to check the content and
  // to tell how far the page has come.
  std::uint64_t read = first->bytes.size();  // one network piece, at most a chunk
  auto paused = progress->wait_held_back(0, test_support::deadline_in(20s));
  ASSERT_TRUE(paused.has_value()) << "the store was never held back";
  // The bound is loose because socket buffers differ between systems, yet far below the 1 GiB that
  // would be sent without any holding back.
  EXPECT_LT(*paused, 64 * MiB);

  while (read < 16 * MiB) {
    auto chunk = t.read("d1");
    ASSERT_TRUE(chunk.ok()) << chunk.error();
    // The comparison sits inside ASSERT_TRUE so that a failure reports the offset and does not
    // print two whole chunks.
    ASSERT_TRUE(chunk->bytes == pattern_bytes(read, chunk->bytes.size())) << "the bytes at " << read;
    read += chunk->bytes.size();
  }
  // The new stop has to lie beyond both the earlier stop and what the page has read, so the first
  // pause cannot be taken for the second.
  auto resumed = progress->wait_held_back(std::max(*paused, read), test_support::deadline_in(20s));
  ASSERT_TRUE(resumed.has_value()) << "the store did not go on as the page read";
  EXPECT_LT(*resumed, read + 64 * MiB);
  EXPECT_TRUE(t.cancel_download("d1").ok());
}

// Reads that come while another is served wait their turn, hold no thread, and are answered
// in the order they came, each with the bytes that follow the one before.
TEST(Download, ReadsThatOverlapAreServedInTurn) {
  TransferApp t;
  auto gate = std::make_shared<test_support::Gate>();
  Response stalled;
  stalled.generated_body = 3 * 262'144;
  stalled.stall_in_body = gate;
  // No body byte is sent before the gate opens, so the first read has to wait and the other two
  // queue up behind it.
  stalled.stall_after_bytes = 0;
  t.service.object_answer(KEY, stalled);
  ASSERT_TRUE(t.begin_download("d1", KEY).ok());
  std::vector<Running<base::Result<desktop_attachment_download::DownloadChunk>>> reads;
  for (int i = 0; i < 3; ++i) {
    reads.push_back(t.start_read("d1"));
    // Each read is started only after the one before is counted as waiting, which fixes the order
    // in which they came.
    ASSERT_TRUE(t.pump_until([&] { return t.downloads().reads_waiting() == i + 1; }));
  }
  gate->open();
  std::string bytes;
  for (auto& r : reads) {
    auto chunk = r.wait();
    ASSERT_TRUE(chunk.ok()) << chunk.error();
    EXPECT_FALSE(chunk->done);
    // The pieces are joined in starting order, so a read served out of turn would show up as a
    // wrong byte sequence below.
    bytes += chunk->bytes;
  }
  // A read may bring less than a full chunk, so the three reads need not reach the end of the
  // object; the rest is fetched here.
  auto [rest, failure] = t.read_all("d1");
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(bytes + rest == pattern_bytes(0, 3 * 262'144));
}

TEST(Download, CancelBeforeBeginLeavesATombstone) {
  TransferApp t;
  t.service.add_object(KEY, 5);
  EXPECT_TRUE(t.cancel_download("").ok());  // any id may be cancelled
  EXPECT_TRUE(t.cancel_download("d1").ok());
  // The earlier cancel is remembered by its id and used up by this begin, so the next begin with
  // the same id goes through.
  EXPECT_EQ(code_of(t.begin_download("d1", KEY)), "DESKTOP_DOWNLOAD_ABORTED");
  EXPECT_TRUE(t.begin_download("d1", KEY).ok());
  EXPECT_EQ(t.server.requests().size(), 2u);  // the aborted begin sent nothing
  // A cancel is bound to its generation too: one made for a different generation is refused, even
  // for an id that was never begun.
  EXPECT_EQ(code_of(desktop_attachment_download::desktop_attachment_cancel(t.app, t.main, t.generation + 1, "x")),
            "DESKTOP_GENERATION_CHANGED");
}

TEST(Download, SessionCookiesAreCheckedAtEveryRead) {
  TransferApp t;
  // Two chunks hold at most 524'288 bytes, so after two good reads part of the object is still
  // outstanding when the session changes.
  t.service.add_object(KEY, 700'000);
  ASSERT_TRUE(t.begin_download("d1", KEY).ok());
  ASSERT_TRUE(t.read("d1").ok());
  fw::Cookie theme;
  theme.name = "theme";
  theme.value = "dark";
  theme.domain = HOST;
  t.set_cookie(theme);
  ASSERT_TRUE(t.read("d1").ok());  // another cookie changes nothing
  t.session_cookie("s2");
  // The read's own context check fails first; the transfer stays until cancelled.
  EXPECT_EQ(code_of(t.read("d1")), "DESKTOP_REMOTE_AUTH_REQUIRED");
  // Verifying the new session lets the read past the context check, and it then finds other
  // session cookies than those the download began with. That error removes the transfer.
  t.verify();
  EXPECT_EQ(code_of(t.read("d1")), "DESKTOP_ATTACHMENT_IDENTITY_CHANGED");
  EXPECT_EQ(code_of(t.read("d1")), "DESKTOP_DOWNLOAD_NOT_FOUND");
}

// A stored cookie whose value would break the header line stops the transfer before anything
// is sent, downloads and uploads alike.
TEST(Download, ACookieHeaderWithALineBreakIsNeverSent) {
  TransferApp t;
  t.service.add_object(KEY, 1000);
  fw::Cookie bad;
  bad.name = "bad";
  bad.value = "a\r\nX-Injected: 1";
  bad.domain = HOST;
  t.set_cookie(bad);
  EXPECT_EQ(code_of(t.begin_download("d1", KEY)), "DESKTOP_COOKIE_INVALID");
  // The upload is stopped by the same cookie check, before it asks the service for an upload URL.
  EXPECT_EQ(code_of(t.begin_upload("u1", 10)), "DESKTOP_COOKIE_INVALID");
  EXPECT_TRUE(t.server.requests().empty());
}

}  // namespace
}  // namespace attachments_test
