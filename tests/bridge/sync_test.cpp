// The sync subscriptions: the event-stream parser, the registry, and the stream against the
// HTTPS test service.
#include "bridge/sync.h"

#include "fixture.h"

namespace bridge_test {
namespace {

using desktop_sync::Parser;
using desktop_sync::SyncMessage;
using test_support::Response;

// Feeds one chunk and renders every message it completes as compact JSON, one per line. The parser
// comes in by reference, so consecutive calls continue the same stream. A failed feed gives only
// "ERR:" and the code.
std::string feed_all(Parser& p, std::string_view text) {
  auto r = p.feed(text);
  if (!r) return "ERR:" + r.error();
  std::string out;
  for (auto& m : *r) out += base::json::compact(m.to_json()) + "\n";
  return out;
}

// Every stream gives the same messages whichever two chunks it is split into.
TEST(SyncParser, SameMessagesAtEverySplit) {
  // `messages` is what feed_all gives for the whole stream, line ends included; an empty string
  // means that the stream is consumed without a message and without an error.
  struct Case {
    std::string stream;
    std::string messages;
  } cases[] = {
      {"event: changed\ndata: a\ndata: b\n\n", "{\"event\":\"changed\",\"data\":\"a\\nb\"}\n"},
      {"event:ping\r\ndata:\r\ndata\r\n\r\n", "{\"event\":\"ping\",\"data\":\"\\n\"}\n"},
      {"event: capacity\rdata:  two\r\r", "{\"event\":\"capacity\",\"data\":\" two\"}\n"},
      {"data: x\n\n", ""},                      // no event field
      {"event: message\ndata: x\n\n", ""},      // another type
      {"event: changed\n\n", ""},               // no data
      {"event: changed\r\r\ndata: x\n\n", ""},  // CR CR LF: two line ends, the frame ended early
      {": comment \xe4\xb8\xad\nevent: reconnect\ndata: \xe4\xb8\xad\n\n",
       "{\"event\":\"reconnect\",\"data\":\"中\"}\n"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF"
       "event: ping\ndata: 1\n\n",
       "{\"event\":\"ping\",\"data\":\"1\"}\n"},
      {"\n\xEF\xBB\xBF"
       "event: ping\ndata: 1\n\n",
       ""},  // a later BOM stays: the field matches nothing
      {"retry: 0\nretry: 1001\nretry: 600001\nretry: +5\nretry: -5\nretry: 5s\nretry:\nretry: 18446744073709551616\n",
       "{\"event\":\"retry\",\"retryMs\":1000}\n{\"event\":\"retry\",\"retryMs\":1001}\n{\"event\":\"retry\","
       "\"retryMs\":600000}\n"},
      // Leading zeros do not count against the 64-bit limit; the value does.
      {"retry: 0000000000000000000000000007000\nretry: 000000000000000000000018446744073709551615\n"
       "retry: 000000000000000000000018446744073709551616\n",
       "{\"event\":\"retry\",\"retryMs\":7000}\n{\"event\":\"retry\",\"retryMs\":600000}\n"},
      {"event: changed\ndata: a\nretry: 2000\n\n",
       "{\"event\":\"retry\",\"retryMs\":2000}\n{\"event\":\"changed\",\"data\":\"a\"}\n"},
      {"id: 7\nEVENT: ping\nevent: ping\ndata: z\n\n", "{\"event\":\"ping\",\"data\":\"z\"}\n"},
      {"event: ping\ndata: ok\n\n: bad \xff\n", "ERR:DESKTOP_SYNC_INVALID_UTF8"},
  };
  for (const auto& c : cases) {
    Parser whole;
    EXPECT_EQ(feed_all(whole, c.stream), c.messages) << c.stream;
    if (c.messages.rfind("ERR:", 0) == 0) continue;  // an error discards the chunk's earlier messages
    // The cut runs from 0 through the full size, so an empty first chunk and an empty last one are
    // tried too. In between it lands inside CR LF pairs, the three-byte BOM and multi-byte
    // characters, which the parser must carry over from one feed to the next.
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
      Parser p;
      std::string got = feed_all(p, std::string_view(c.stream).substr(0, cut));
      // Appending works because a message comes out of exactly one of the two feeds, the one that
      // brings its last needed byte. A message given twice or lost at the cut shows up as a
      // difference.
      got += feed_all(p, std::string_view(c.stream).substr(cut));
      EXPECT_EQ(got, c.messages) << "split at " << cut << " of " << c.stream;
    }
  }
}

TEST(SyncParser, FrameLimitCountsEveryByte) {
  // 65,536 counted bytes pass, comment lines and line ends included.
  std::string frame = "event: ping\n: " + std::string(65'536 - 12 - 3 - 1, 'c') + "\n\n";
  ASSERT_EQ(frame.size(), 65'536u);
  Parser ok;
  // The frame has no data field, so passing the limit shows as an empty result, not as a message.
  EXPECT_EQ(feed_all(ok, frame), "");
  Parser crlf_parser;
  std::string crlf = frame.substr(0, frame.size() - 2) + "\r\n\r\n";  // the LF of a pair is not counted
  // This text is 65,538 bytes long, two more than the limit, and still passes.
  EXPECT_EQ(feed_all(crlf_parser, crlf), "");
  Parser over;
  // One letter in front makes 65,537 counted bytes. It also turns the first field into "cevent",
  // yet the answer is the size error and not silence.
  EXPECT_EQ(feed_all(over, "c" + frame), "ERR:DESKTOP_SYNC_FRAME_TOO_LARGE");
  Parser mid;
  // No line end ever comes here, so the limit has to be applied while a line is still incomplete,
  // not only when a frame ends.
  EXPECT_EQ(feed_all(mid, std::string(65'537, 'x')), "ERR:DESKTOP_SYNC_FRAME_TOO_LARGE");
}

// Compares the exact text, so both the order of the keys and the absence of unset ones are pinned.
// `closed` is written even when it is false: only a value that was never set is left out.
TEST(SyncMessages, KeysInOrderUnsetLeftOut) {
  EXPECT_EQ(base::json::compact(SyncMessage::of("open").to_json()), R"({"event":"open"})");
  EXPECT_EQ(base::json::compact(SyncMessage::error("DESKTOP_SYNC_EOF", false).to_json()),
            R"({"event":"error","closed":false,"code":"DESKTOP_SYNC_EOF"})");
  EXPECT_FALSE(desktop_sync::closes("DESKTOP_NETWORK_FAILED"));
  EXPECT_TRUE(desktop_sync::closes("DESKTOP_SYNC_CHANNEL_CLOSED"));
}

// An app that is ready to subscribe, with helpers that act for the main page unless told
// otherwise. The constructor sets a session cookie, keeps the generation qualify() returns and
// then verifies. A test that changes the cookie has to call verify() again before the next
// subscription, while the generation stays usable.
struct Syncing : BridgeApp {
  Syncing() {
    session_cookie("SECRET-c1");
    generation = qualify();
    verify();
  }
  // A channel of the main page.
  std::pair<fw::PageChannel, std::uint32_t> channel(const std::string& label = "main") {
    auto ref = control().open_channel(label);
    auto w = app.get_window(label);
    auto ch = w->webview().channel(Json(ref));
    EXPECT_TRUE(ch.ok());
    if (ch.ok()) watch_channel(label, ch->id());
    return {*ch, ch->id()};
  }
  // Runs the command and waits until its completion delivers the answer. `from` picks another
  // calling window, and `g` replaces the fixture's generation so that a wrong one can be tried.
  desktop_bridge::JsonAnswer subscribe(const std::string& id, fw::PageChannel ch, fw::Window* from = nullptr,
                                       std::optional<std::uint64_t> g = std::nullopt) {
    fw::Window w = from ? *from : main;
    return await<desktop_bridge::JsonAnswer>([&](desktop_bridge::JsonDone done) {
      desktop_bridge::desktop_sync_subscribe(app, w, g.value_or(generation), id, ch, std::move(done));
    });
  }
  // Unlike subscribing, this answers at once, so there is no completion to wait for.
  desktop_bridge::JsonAnswer unsubscribe(const std::string& id, fw::Window* from = nullptr) {
    return desktop_bridge::desktop_sync_unsubscribe(app, from ? *from : main, generation, id);
  }
  // Gives the whole history of the channel, not just what is new, so that comparing it also
  // catches a message too many.
  std::vector<std::string> messages(std::uint32_t id, const std::string& label = "main") {
    std::vector<std::string> out;
    for (auto& m : control().channel_messages(label, id)) out.push_back(base::json::compact(m.message));
    return out;
  }
  // `n` counts from the opening of the channel, the "open" message included, and looks at the main
  // page's channels only.
  bool wait_messages(std::uint32_t id, std::size_t n) {
    return pump_until([&] { return control().channel_messages("main", id).size() >= n; });
  }
  std::size_t active() { return (*sync().active.lock())->entries.size(); }
  std::uint64_t generation = 0;
};

// The caller keeps its own reference to the stream and can push to it or finish it while the
// response is being read. The charset parameter is part of the check: a content type that carries
// one is still accepted.
Response event_stream(std::shared_ptr<test_support::BodyStream> stream) {
  Response r = reply(200, {{"Content-Type", "text/event-stream; charset=utf-8"}}, "");
  r.stream = std::move(stream);
  return r;
}

TEST(SyncStream, EventsFlowUntilTheStreamEnds) {
  Syncing t;
  auto stream = std::make_shared<test_support::BodyStream>();
  t.server.route("/api/sync/events", event_stream(stream));
  auto [ch, id] = t.channel();
  ASSERT_TRUE(t.subscribe("s1", ch).ok());
  // Nothing has been pushed yet, so "open" follows from the response head alone.
  ASSERT_TRUE(t.wait_messages(id, 1));
  auto sent = t.server.requests().at(0);
  EXPECT_EQ(sent.header("cookie"), "__Secure-better-auth.session_token=SECRET-c1");
  EXPECT_EQ(sent.header("accept"), "text/event-stream");
  EXPECT_EQ(sent.header("origin"), "tamblor://localhost");
  // The event name is cut in the middle, "chan" and "ged", so it has to be joined across two
  // pushes. With "open" and the retry message, the completed event makes three.
  stream->push("retry: 5000\nevent: chan");
  stream->push("ged\ndata: {\"k\":1}\n\n");
  ASSERT_TRUE(t.wait_messages(id, 3));
  stream->finish();
  ASSERT_TRUE(t.wait_messages(id, 4));
  EXPECT_EQ(t.messages(id),
            (std::vector<std::string>{R"({"event":"open"})", R"({"event":"retry","retryMs":5000})",
                                      R"({"event":"changed","data":"{\"k\":1}"})",
                                      R"({"event":"error","closed":false,"code":"DESKTOP_SYNC_EOF"})"}));
  // The registry may let go of the entry a little after the last message has arrived, so this
  // waits instead of checking once.
  EXPECT_TRUE(t.pump_until([&] { return t.active() == 0; }));
}

TEST(SyncStream, CapacityEndsQuietlyRefusalsEndWithTheirCode) {
  Syncing t;
  auto stream = std::make_shared<test_support::BodyStream>();
  t.server.route("/api/sync/events", event_stream(stream));
  auto [ch, id] = t.channel();
  ASSERT_TRUE(t.subscribe("cap", ch).ok());
  // Both events go out in one push: reading has to stop at the capacity event even though the ping
  // may already have been received with it.
  stream->push("event: capacity\ndata: full\n\nevent: ping\ndata: never\n\n");
  ASSERT_TRUE(t.wait_messages(id, 2));
  ASSERT_TRUE(t.pump_until([&] { return t.active() == 0; }));
  // One more turn of the loop gives a stray message the chance to arrive before the history is
  // compared.
  t.app.loop().pump();
  EXPECT_EQ(t.messages(id), (std::vector<std::string>{R"({"event":"open"})", R"({"event":"capacity","data":"full"})"}));

  struct Case {
    int status;
    const char* content_type;
    const char* message;
  } cases[] = {
      {302, "text/event-stream", R"({"event":"error","closed":true,"code":"DESKTOP_SYNC_CLOSED"})"},
      {204, "text/event-stream", R"({"event":"error","closed":true,"code":"DESKTOP_SYNC_CLOSED"})"},
      {503, "text/event-stream", R"({"event":"error","closed":false,"code":"DESKTOP_SYNC_UNAVAILABLE"})"},
      {200, "TEXT/EVENT-STREAM", R"({"event":"error","closed":true,"code":"DESKTOP_SYNC_CONTENT_TYPE_INVALID"})"},
      {401, "text/event-stream", R"({"event":"error","closed":true,"code":"DESKTOP_REMOTE_AUTH_REJECTED"})"},
  };
  int n = 0;
  // Each case gets a fresh channel and id. The 302 is not followed although a Location is sent,
  // and the content type in capitals is refused, so the comparison is case-sensitive. The 401 has
  // to stay last, because it clears the verified state and the loop never restores it.
  for (const auto& c : cases) {
    t.server.route("/api/sync/events", reply(c.status, {{"Content-Type", c.content_type}, {"Location", "/x"}}, ""));
    auto [ch2, id2] = t.channel();
    ASSERT_TRUE(t.subscribe("s" + std::to_string(++n), ch2).ok()) << c.status;
    ASSERT_TRUE(t.pump_until([&t, id = id2] { return !t.messages(id).empty() && t.active() == 0; })) << c.status;
    t.app.loop().pump();
    EXPECT_EQ(t.messages(id2).back(), c.message);
  }
  EXPECT_FALSE(t.current().remote_auth_verified);  // the 401 cleared it
}

TEST(SyncStream, SessionChangeOrAGonePageEndsTheStream) {
  Syncing t;
  auto stream = std::make_shared<test_support::BodyStream>();
  t.server.route("/api/sync/events", event_stream(stream));
  auto [ch, id] = t.channel();
  ASSERT_TRUE(t.subscribe("s", ch).ok());
  ASSERT_TRUE(t.wait_messages(id, 1));
  t.session_cookie("c2");
  // This ping must not reach the page: the second message on the channel is the closing error in
  // its place.
  stream->push("event: ping\ndata: 1\n\n");
  ASSERT_TRUE(t.wait_messages(id, 2));
  EXPECT_EQ(t.messages(id).back(), R"({"event":"error","closed":true,"code":"DESKTOP_REMOTE_AUTH_REQUIRED"})");
  // Seen from the server's side: the client has to drop the connection itself, since the test
  // never finishes this stream.
  ASSERT_TRUE(stream->wait_client_gone(test_support::deadline_in(20s)));

  t.verify();
  auto second = std::make_shared<test_support::BodyStream>();
  t.server.route("/api/sync/events", event_stream(second));
  auto [ch2, id2] = t.channel();
  ASSERT_TRUE(t.subscribe("s", ch2).ok());  // the id is free again
  ASSERT_TRUE(t.wait_messages(id2, 1));
  // With its channel closed the page can receive nothing more, so the end of the subscription
  // shows only in the registry, after the next event has found no channel.
  t.control().close_channel("main", id2);
  second->push("event: ping\ndata: 1\n\n");
  EXPECT_TRUE(t.pump_until([&] { return t.active() == 0; }));
}

TEST(SyncRegistry, EightAtOnceUnsubscribeAndRevocation) {
  Syncing t;
  auto stream = std::make_shared<test_support::BodyStream>();
  t.server.route("/api/sync/events", event_stream(stream));
  auto tray = t.window("tray", PAGE);
  std::vector<std::uint32_t> ids;
  for (int i = 0; i < 8; ++i) {
    auto [ch, id] = t.channel();
    ids.push_back(id);
    ASSERT_TRUE(t.subscribe("s" + std::to_string(i), ch).ok());
  }
  auto [ch9, id9] = t.channel("tray");
  // The main window holds all eight places and the ninth request comes from the tray, so the limit
  // is counted over all windows together.
  EXPECT_EQ(error_of(t.subscribe("s9", ch9, &tray)), "DESKTOP_SYNC_BUSY");
  EXPECT_EQ(error_of(t.unsubscribe("s0", &tray)), "DESKTOP_SYNC_OWNER_MISMATCH");
  EXPECT_TRUE(t.unsubscribe("s0").ok());
  // The place is free as soon as the call returns, without a turn of the loop.
  EXPECT_EQ(t.active(), 7u);
  // Only seven are running now, so it is the id in use that makes this busy and not the limit.
  EXPECT_EQ(error_of(t.subscribe("s1", ch9, &tray)), "DESKTOP_SYNC_BUSY");  // running, from another window
  EXPECT_TRUE(t.subscribe("s9", ch9, &tray).ok());
  t.sync().revoke();
  EXPECT_EQ(t.active(), 0u);
  stream->push("event: ping\ndata: 1\n\n");
  // Revoking empties the registry at once, but the tasks end later. Checking the messages before
  // they have ended could miss a late one.
  ASSERT_TRUE(t.pump_until([&] { return bridge_tasks::running() == 0; }));
  for (auto id : ids)
    for (auto& m : t.messages(id)) EXPECT_EQ(m.find("error"), std::string::npos) << m;  // stopped without a message
}

TEST(SyncRegistry, RememberedCancels) {
  Syncing t;
  base::ManualClock clock;
  auto settings = t.http().settings();
  settings.clock = &clock;
  t.http().configure(settings);
  auto tray = t.window("tray", PAGE);
  t.server.route("/api/sync/events", reply(503, {}, ""));
  auto [ch, id] = t.channel();
  // A cancel that comes before its subscription is accepted and remembered, so the later
  // subscription with that id is refused without a request reaching the server.
  EXPECT_TRUE(t.unsubscribe("early").ok());
  EXPECT_EQ(error_of(t.subscribe("early", ch)), "DESKTOP_SYNC_CANCELLED");
  EXPECT_EQ(t.server.requests().size(), 0u);
  EXPECT_TRUE(t.unsubscribe("mine").ok());
  // The cancel came from the main window, so the tray gets the owner error. The remembered entry
  // is used up all the same, which lets the main window subscribe on the next line.
  EXPECT_EQ(error_of(t.subscribe("mine", ch, &tray)), "DESKTOP_SYNC_OWNER_MISMATCH");
  EXPECT_TRUE(t.subscribe("mine", ch).ok());  // consumed either way
  EXPECT_EQ(error_of(t.subscribe("x", ch, nullptr, t.generation + 1)), "DESKTOP_GENERATION_CHANGED");
  EXPECT_EQ(error_of(t.subscribe(std::string(101, 'a'), ch)), "DESKTOP_SYNC_ID_INVALID");

  // Ids no subscription could carry are answered and not kept.
  EXPECT_TRUE(t.unsubscribe("").ok());
  EXPECT_TRUE(t.unsubscribe(std::string(200, 'z')).ok());
  // "early" and "mine" have been consumed and the two impossible ids were never kept, so the list
  // starts empty and exactly 128 entries fill it.
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(t.unsubscribe("c" + std::to_string(i)).ok());
  EXPECT_EQ(error_of(t.unsubscribe("c200")), "DESKTOP_SYNC_CANCEL_BUSY");
  // "c5" is already in the list, but a full list refuses it just like a new id.
  EXPECT_EQ(error_of(t.unsubscribe("c5")), "DESKTOP_SYNC_CANCEL_BUSY");
  clock.advance(59'999ms);
  EXPECT_EQ(error_of(t.unsubscribe("c200")), "DESKTOP_SYNC_CANCEL_BUSY");
  // The clock stood still while the 128 were added, so they all reach 60,000 ms together. Every
  // one is dropped, and "c200" is the single entry counted below.
  clock.advance(1ms);
  EXPECT_TRUE(t.unsubscribe("c200").ok());  // the sixty-second-old ones were pruned
  EXPECT_EQ((*t.sync().cancelled.lock())->size(), 1u);
}

}  // namespace
}  // namespace bridge_test
