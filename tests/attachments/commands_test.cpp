// The attachment commands as pages call them: through the dispatcher, with JSON arguments.
#include "fixture.h"

namespace attachments_test {
namespace {

// Adds calls made in the name of the "main" window to the transfer fixture, so the tests see the
// JSON and the error texts that a page would get.
struct PageApp : TransferApp {
  // Sends the command and waits up to 30 seconds for its answer. A missing answer is recorded as a
  // failure and replaced by one that is not ok, so the caller's own checks can still run.
  fw::headless::PageAnswer call(const std::string& cmd, Json args) {
    auto pending = control().page_call("main", cmd, std::move(args));
    auto a = pending.wait(app, std::chrono::seconds(30));
    EXPECT_TRUE(a.has_value()) << cmd;
    return a.value_or(fw::headless::PageAnswer{false, "<no answer>"});
  }
  // Gives one JSON number for each character: "abc" becomes [97,98,99]. Keep the text ASCII, since
  // a char from 0x80 up may convert to a negative number.
  Json bytes(const std::string& s) { return Json(std::vector<int>(s.begin(), s.end())); }
};

TEST(AttachmentCommands, ADownloadAnUploadAndALocalFileThroughTheDispatcher) {
  PageApp t;
  const auto g = t.generation;
  t.service.add_object(KEY, 5, "text/plain");
  auto begun = t.call("desktop_attachment_begin", Json{{"generation", g}, {"downloadId", "d1"}, {"storageKey", KEY}});
  ASSERT_TRUE(begun.ok) << begun.text;
  EXPECT_EQ(begun.text, R"({"contentType":"text/plain","expectedSize":5})");
  std::string got;
  for (;;) {
    auto read = t.call("desktop_attachment_read", Json{{"generation", g}, {"downloadId", "d1"}});
    ASSERT_TRUE(read.ok) << read.text;
    auto j = read.json();
    // The bytes are added before done is looked at, so the loop is right whether or not the last
    // answer carries data.
    for (auto& b : j["bytes"]) got += static_cast<char>(b.get<int>());
    if (j["done"].get<bool>()) break;
  }
  EXPECT_EQ(got, test_support::pattern_bytes(0, 5));
  // Cancelling a download that has already been read to its end is no error, so a page can cancel
  // without tracking how far it got. The finished upload and local file below behave the same way.
  EXPECT_EQ(t.call("desktop_attachment_cancel", Json{{"generation", g}, {"downloadId", "d1"}}).text, "null");

  // The metadata in its array form.
  auto up = t.call(
      "desktop_attachment_upload_begin",
      Json{{"generation", g}, {"uploadId", "u1"}, {"metadata", Json::array({"t1", "a1", "n.txt", "text/plain", 3})}});
  ASSERT_TRUE(up.ok) << up.text;
  EXPECT_EQ(up.text, "null");
  auto wrote = t.call("desktop_attachment_upload_write",
                      Json{{"generation", g}, {"uploadId", "u1"}, {"offset", 0}, {"bytes", t.bytes("abc")}});
  ASSERT_TRUE(wrote.ok) << wrote.text;
  auto finished = t.call("desktop_attachment_upload_finish", Json{{"generation", g}, {"uploadId", "u1"}});
  ASSERT_TRUE(finished.ok) << finished.text;
  EXPECT_EQ(finished.json(), UPLOAD_KEY);
  EXPECT_EQ(t.call("desktop_attachment_upload_cancel", Json{{"generation", g}, {"uploadId", "u1"}}).text, "null");
  // An empty object fails while the arguments are decoded, and the message names the argument, the
  // command and the missing field.
  auto refused = t.call("desktop_attachment_upload_begin",
                        Json{{"generation", g}, {"uploadId", "u2"}, {"metadata", Json::object()}});
  EXPECT_EQ(refused.text,
            "invalid args `metadata` for command `desktop_attachment_upload_begin`: missing field `thingId`");

  auto local = t.call("desktop_local_attachment_begin",
                      Json{{"generation", g}, {"name", "n.txt"}, {"size", 2}, {"download", true}});
  ASSERT_TRUE(local.ok) << local.text;
  // Unlike the download and upload ids, which the page chooses, this one comes from the answer to
  // begin and has to be passed on to write, finish and cancel.
  const std::string id = local.json()["id"];
  EXPECT_EQ(t.call("desktop_local_attachment_write",
                   Json{{"generation", g}, {"id", id}, {"offset", 0}, {"bytes", t.bytes("hi")}})
                .text,
            "null");
  auto saved = t.call("desktop_local_attachment_finish", Json{{"generation", g}, {"id", id}});
  EXPECT_EQ(saved.text, "null");
  EXPECT_EQ(t.call("desktop_local_attachment_cancel", Json{{"generation", g}, {"id", id}}).text, "null");
  t.app.state<desktop_local_attachment::DesktopLocalAttachmentState>().revoke();
}

// Commands waiting on their workers hold no thread of the task pool (it has 4): with four
// upload begins held at the service and three reads held in their bodies, a begin still
// answers, and so do the waiting ones once their answers come.
TEST(AttachmentCommands, WaitingTransfersDoNotStarveTheTaskPool) {
  PageApp t;
  const auto g = t.generation;
  auto url_gate = std::make_shared<test_support::Gate>();
  Response held = AttachmentService::trpc_result(R"({"key":")" + UPLOAD_KEY + R"(","uploadUrl":")" +
                                                 AttachmentService::presigned(UPLOAD_KEY) + R"("})");
  // Held before the response head, each upload begin is stuck waiting for its upload URL.
  held.stall_before_head = url_gate;
  t.service.trpc_answer("attachments.createUploadUrl", held);
  std::vector<fw::headless::PageCall> uploads;
  // Four begins match the four threads of the pool: if each kept a thread while waiting, none
  // would be left for the calls that follow.
  for (int i = 0; i < 4; ++i) {
    uploads.push_back(t.control().page_call("main", "desktop_attachment_upload_begin",
                                            Json{{"generation", g},
                                                 {"uploadId", "u" + std::to_string(i)},
                                                 {"metadata", Json::array({"t1", "a1", "n", "x", 1})}}));
  }
  // The test goes on only when all four requests have reached the service; otherwise the later
  // begin could be answered before the pool was under any load.
  ASSERT_TRUE(t.pump_until([&] { return url_gate->reached() == 4; }));

  auto body_gate = std::make_shared<test_support::Gate>();
  std::vector<fw::headless::PageCall> reads;
  for (int i = 0; i < 3; ++i) {
    const std::string key = "things/owner-1/t1/held-" + std::to_string(i);
    Response stalled;
    stalled.generated_body = 1000;
    stalled.stall_in_body = body_gate;
    // The head goes out and the body stops at its first byte, so begin succeeds while the read
    // that follows has nothing to return.
    stalled.stall_after_bytes = 0;
    t.service.object_answer(key, stalled);
    const std::string id = "held-" + std::to_string(i);
    ASSERT_TRUE(
        t.call("desktop_attachment_begin", Json{{"generation", g}, {"downloadId", id}, {"storageKey", key}}).ok);
    reads.push_back(
        t.control().page_call("main", "desktop_attachment_read", Json{{"generation", g}, {"downloadId", id}}));
  }
  // Both conditions are needed: the reads are registered as waiting in the application, and the
  // three bodies are stalled on the service's side.
  ASSERT_TRUE(t.pump_until([&] { return t.downloads().reads_waiting() == 3 && body_gate->reached() == 3; }));

  t.service.add_object(KEY, 5);
  auto begun = t.call("desktop_attachment_begin", Json{{"generation", g}, {"downloadId", "d1"}, {"storageKey", KEY}});
  EXPECT_TRUE(begun.ok) << begun.text;
  // Still unanswered after the new begin has finished, which proves that it overtook the held
  // calls and did not just run after them.
  for (const auto& call : uploads) EXPECT_FALSE(call.answered());
  for (const auto& call : reads) EXPECT_FALSE(call.answered());

  // Opened only after the checks above, since the held calls can be answered from here on.
  url_gate->open();
  body_gate->open();
  for (auto& call : uploads) {
    auto a = call.wait(t.app, std::chrono::seconds(30));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->text, "null");
  }
  for (auto& call : reads) {
    auto a = call.wait(t.app, std::chrono::seconds(30));
    ASSERT_TRUE(a.has_value());
    EXPECT_TRUE(a->ok) << a->text;
  }
}

}  // namespace
}  // namespace attachments_test
