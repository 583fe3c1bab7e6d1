/*
 * Runs the bridge between pages and the app through the headless control, with no real web page
 * behind it. A test builds the app through the Bridge fixture, sets a dispatcher or scheme
 * handler, posts calls as a page would, and checks the answer, the script or the event that comes
 * out. Answers may be given on worker threads, but they reach the page only while the app's loop
 * runs, so the tests wait on an answer, pump or spin the loop before they look. The tests of page
 * messages and raw answers near them call the reader or the encoder directly and need no app.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "base/memory_release.h"
#include "framework/app.h"
#include "framework/headless/control.h"
#include "framework/page_message.h"
#include "support/thread_cpu.h"
#include "test_support.h"

namespace {

using json = nlohmann::ordered_json;
using fw::headless::PageAnswer;
using namespace std::chrono_literals;

// Holds one app with two windows, "main" and "quick-add". A test calls build() first, because app
// and ctl are unusable until then. The handlers are looked up when a call arrives, so a test may
// set or replace them after build().
class Bridge : public ::testing::Test {
 protected:
  // Takes the context by value, so a test can set a gate or argument rules on its own copy before
  // passing it. The ASSERTs here end only build(), not the test that called it.
  void build(fw::Context ctx = fwtest::context()) {
    fw::AppBuilder b;
    // Counts before it looks at the dispatcher, so dispatched == 0 proves that the framework
    // stopped a call earlier. With no dispatcher set it returns false, which means the command is
    // not known.
    b.invoke_handler([this](fw::Invoke&& inv) {
      ++dispatched;
      return dispatcher ? dispatcher(std::move(inv)) : false;
    });
    // With no scheme handler set, the responder is dropped here without an answer.
    b.register_uri_scheme("tamblor-start", [this](fw::App& a, const std::string& label, const fw::SchemeRequest& r,
                                                  fw::SchemeResponder resp) {
      if (scheme) scheme(a, label, r, std::move(resp));
    });
    auto built = b.build(std::move(ctx));
    ASSERT_TRUE(built) << built.error();
    app = *built;
    ctl = &fw::headless::control(app);
    ASSERT_TRUE(app.build_window(fwtest::window("main")));
    ASSERT_TRUE(app.build_window(fwtest::window("quick-add")));
  }
  // Posts a call as the page of that window and runs the app until the answer is there. A missing
  // answer is recorded as a failure and a default PageAnswer is returned, so the caller's own
  // checks still run.
  PageAnswer call(std::string label, std::string cmd, fw::InvokeBody body = json::object()) {
    auto a = ctl->page_call(label, std::move(cmd), std::move(body)).wait(app);
    EXPECT_TRUE(a) << "no answer";
    return a.value_or(PageAnswer{});
  }

  // Tests often capture their locals by reference here. Those locals are gone by the time the
  // fixture is destroyed, so no call may be dispatched after the test body ends.
  std::function<bool(fw::Invoke&&)> dispatcher;
  fw::SchemeHandler scheme;
  int dispatched = 0;
  // Declared after the handlers and therefore destroyed before them, as members go in reverse
  // order.
  fw::App app;
  fw::headless::Control* ctl = nullptr;
};

TEST_F(Bridge, ACallWithoutTheInvokeKeyNeverReachesTheDispatcher) {
  build();
  // One key has the right length of 32 but the wrong characters, and another is the right key with
  // one character added, so a compare by length or by prefix alone would let a call through.
  for (std::optional<std::string> key :
       {std::optional<std::string>(""), std::optional<std::string>("0123456789abcdef0123456789abcdef"),
        std::optional<std::string>(ctl->invoke_key() + "x")}) {
    testing::internal::CaptureStderr();
    // Uses page_call directly because call() has no way to pass a key. The refusal must both
    // answer the page and name the command on stderr.
    auto a = ctl->page_call("main", "desktop_http_request", json::object(), key).wait(app);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    EXPECT_THAT(err, testing::HasSubstr("desktop_http_request"));
    EXPECT_THAT(err, testing::HasSubstr("invoke key"));
  }
  EXPECT_EQ(dispatched, 0);
  EXPECT_EQ(ctl->invoke_key().size(), 32u);
}

TEST_F(Bridge, UnknownNamesFailWithTheNotFoundText) {
  build();
  // Returning false leaves the reply untouched and lets the framework write the "not found"
  // answer. Returning true claims the command.
  dispatcher = [](fw::Invoke&& inv) {
    if (inv.cmd != "desktop_http_request") return false;
    inv.reply.resolve("ok");
    return true;
  };
  // A change of case or a trailing space makes another name: commands are compared exactly, and
  // the text quotes the name as the page sent it.
  for (std::string name : {"", "Desktop_http_request", "desktop_http_request ", "nope"}) {
    auto a = call("main", name);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "Command " + name + " not found");
  }
  auto a = call("main", "desktop_http_request");
  EXPECT_TRUE(a.ok);
  // The text of a good answer is JSON, so the string ok arrives with its quotes.
  EXPECT_EQ(a.text, "\"ok\"");
}

TEST_F(Bridge, PluginCommandsGoThroughTheGateAndNeverToTheDispatcher) {
  // Records each call before deciding, so refused calls can be examined too. It allows only the
  // window "main".
  struct Gate : fw::PluginGate {
    std::vector<fw::PluginCall> seen;
    base::Status allow(const fw::PluginCall& c) override {
      seen.push_back(c);
      if (c.window_label == "main") return {};
      return base::err("Plugin not allowed: " + c.command);
    }
  };
  // Shared with the context, so the test can still read what the gate saw after the app has taken
  // it over.
  auto gate = std::make_shared<Gate>();
  auto ctx = fwtest::context();
  ctx.plugin_gate = gate;
  build(ctx);
  auto refused = call("quick-add", "plugin:app|version");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.text, "Plugin not allowed: plugin:app|version");
  auto version = call("main", "plugin:app|version");
  EXPECT_TRUE(version.ok);
  EXPECT_EQ(version.text, "\"0.6.1\"");
  // The gate lets this one through, since it comes from "main". The failure is therefore that of
  // an unknown command, not of a refusal.
  auto unknown = call("main", "plugin:nothing|here");
  EXPECT_EQ(unknown.text, "Command plugin:nothing|here not found");
  EXPECT_EQ(dispatched, 0);
  // The first entry is the refused call from quick-add: the gate is told the page's address and
  // route even for calls it turns down.
  ASSERT_FALSE(gate->seen.empty());
  EXPECT_EQ(gate->seen[0].page_url, "tamblor://localhost");
  EXPECT_TRUE(gate->seen[0].via_local_route);
}

TEST_F(Bridge, TheDefaultGateRefusesEveryPluginCommand) {
  build();
  auto a = call("main", "plugin:event|emit", json{{"event", "x"}});
  EXPECT_FALSE(a.ok);
  EXPECT_THAT(a.text, testing::HasSubstr("not allowed"));
  // The refusal must come before the command has any effect, so no event may have been recorded.
  EXPECT_TRUE(ctl->emitted().empty());
}

// Pages send events by the same name rule as they listen for them.
TEST_F(Bridge, EventNamesFollowOneRuleForListenAndEmit) {
  // Lets every plug-in call pass, so that the failures below can come only from the rule for
  // names.
  struct AllowAll : fw::PluginGate {
    base::Status allow(const fw::PluginCall&) override { return {}; }
  };
  auto ctx = fwtest::context();
  ctx.plugin_gate = std::make_shared<AllowAll>();
  build(ctx);
  const std::string rule = "event names are 1 to 256 letters, digits, '-', '/', ':' and '_'";
  // Covers a space, a newline, a letter outside ASCII, and lengths past the limit: 257 is one too
  // many, and 1 << 20 is far beyond it.
  for (const std::string& bad : {std::string(), std::string("a b"), std::string("x\n"), std::string("名"),
                                 std::string(257, 'e'), std::string(1 << 20, 'e')}) {
    auto listen =
        call("main", "plugin:event|listen", json{{"event", bad}, {"handler", 1}, {"target", {{"kind", "Any"}}}});
    EXPECT_FALSE(listen.ok);
    EXPECT_THAT(listen.text, testing::HasSubstr(rule));
    auto emit = call("main", "plugin:event|emit", json{{"event", bad}, {"payload", 1}});
    // Prints the size and not the name, which may be a mebibyte long.
    EXPECT_FALSE(emit.ok) << bad.size();
    EXPECT_THAT(emit.text, testing::HasSubstr("command `emit`: " + rule));
    auto to = call("main", "plugin:event|emit_to", json{{"event", bad}, {"target", "quick-add"}});
    EXPECT_FALSE(to.ok);
    EXPECT_THAT(to.text, testing::HasSubstr("command `emit_to`: " + rule));
  }
  // Shows that no bad name slipped through, so the count of 3 awaited below comes from the good
  // names alone.
  EXPECT_TRUE(ctl->emitted().empty());
  const std::string longest(256, 'e');
  for (const std::string& good : {std::string("desktop:sync"), std::string("a-b/c_d:9"), longest})
    EXPECT_TRUE(call("main", "plugin:event|emit", json{{"event", good}}).ok) << good;
  // The answer to emit may arrive before the event is recorded, so the loop runs until all three
  // are there. The last one has exactly 256 characters, the longest name allowed.
  ASSERT_TRUE(fwtest::settle(app, [&] { return ctl->emitted().size() == 3; }));
  EXPECT_EQ(ctl->emitted()[2].event, longest);
}

TEST_F(Bridge, ARepliesOnlyOnceAndATaskMayAnswerLater) {
  build();
  // Returns true before any answer exists: the copied reply in the task keeps the call open. The
  // first resolve settles it, and the reject and second resolve after it must change nothing.
  dispatcher = [this](fw::Invoke&& inv) {
    app.tasks().spawn([reply = inv.reply] {
      reply.resolve(json{{"n", 1}});
      reply.reject("second answer");
      reply.resolve(2);
    });
    return true;
  };
  auto a = call("main", "desktop_sync_subscribe");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json(), (json{{"n", 1}}));
}

// An answer already encoded is wrapped for the page in its own buffer when that has room,
// copied once when it has none, and given the line separator escapes when it holds one.
TEST_F(Bridge, RawAnswersReachThePageWholeHoweverTheirTextIsWrapped) {
  build();
  struct Case {
    std::string text;
    std::size_t room;  // the buffer's capacity beyond the text
    std::string page_sees;
  };
  const std::string number(200000, '7');
  const std::vector<Case> cases = {
      {R"({"body":[1,2,3]})", 4096, R"({"body":[1,2,3]})"},
      {number, 0, number},
      {"[\"a\xE2\x80\xA8"
       "b\xE2\x80\xA9\"]",
       4096, "[\"a\\u2028b\\u2029\"]"},
  };
  for (const auto& c : cases) {
    dispatcher = [this, &c](fw::Invoke&& inv) {
      app.tasks().spawn([reply = inv.reply, &c] {
        std::string text;
        // Sets the capacity first and appends after, so the text lands in a buffer with the wanted
        // room left over. Assigning a copy of the string would not keep that spare room.
        text.reserve(c.text.size() + c.room);
        text.append(c.text);
        // The call only asks for a tight buffer; the library may decline, and the answer must come
        // out the same either way.
        if (c.room == 0) text.shrink_to_fit();
        reply.resolve_raw(std::move(text));
      });
      return true;
    };
    auto a = call("main", "desktop_sync_subscribe");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.text, c.page_sees) << c.text.substr(0, 40);
  }
}

// What a raw answer keeps (a body's room in a memory bound) lives until the main thread has
// handed the answer's script to the page, not only until the script was made; an answer
// that goes nowhere lets go of it too.
TEST_F(Bridge, WhatARawAnswerKeepsGoesOnlyOnceThePageHasIt) {
  build();
  for (const bool with_bytes : {false, true}) {
    SCOPED_TRACE(with_bytes);
    // Watches the kept object without owning it: expired() turns true once the answer's last hold
    // on it is gone.
    std::weak_ptr<void> kept;
    fw::Reply reply;
    dispatcher = [&](fw::Invoke&& inv) {
      reply = inv.reply;
      return true;
    };
    // Dispatched before page_call returns, which is why reply can be checked on the next line.
    // Within this loop the name call stands for the pending answer, not for the fixture's method.
    auto call = ctl->page_call("main", "desktop_x");
    ASSERT_TRUE(reply);
    std::thread worker([&] {
      fw::RawAnswer answer{R"({"body":null})", {}};
      // The path names the member to fill: the null at body is replaced by the two bytes as
      // numbers, giving [1,2].
      if (with_bytes) answer.bytes.push_back(fw::AnswerBytes{{"body"}, std::string("\x01\x02", 2)});
      auto keep = std::make_shared<int>(0);
      kept = keep;
      // Moved and not copied, so that no local pointer prolongs the object's life and the checks
      // below measure the answer alone.
      answer.keep = std::move(keep);
      reply.resolve_raw(std::move(answer));
    });
    // The worker is finished but the main loop has not run since, so the answer is made yet not
    // delivered. The object must still be alive at this point.
    worker.join();
    EXPECT_FALSE(kept.expired()) << "let go before the page had the answer";
    auto a = call.wait(app);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->text, with_bytes ? R"({"body":[1,2]})" : R"({"body":null})");
    EXPECT_TRUE(kept.expired());
  }

  std::weak_ptr<void> kept;
  fw::Reply reply;
  dispatcher = [&](fw::Invoke&& inv) {
    reply = inv.reply;
    return true;
  };
  (void)ctl->page_call("quick-add", "desktop_x");
  // The window goes before the answer is given, so there is no page left to deliver to.
  ASSERT_TRUE(app.get_window("quick-add")->destroy());
  std::thread worker([&] {
    auto keep = std::make_shared<int>(0);
    kept = keep;
    reply.resolve_raw(fw::RawAnswer{"null", {}, std::move(keep)});
  });
  worker.join();
  // Letting go may need a turn of the main loop, so the loop runs until the object is gone or ten
  // seconds have passed.
  EXPECT_TRUE(app.loop().spin_until([&] { return kept.expired(); }, std::chrono::steady_clock::now() + 10s));
}

// An answer with byte arrays beside it goes as one script; a line separator in its value
// is escaped as in any other answer, and the page still gets the value and the bytes.
TEST_F(Bridge, ByteAnswersReachThePageWholeWithTheirLineSeparatorsEscaped) {
  build();
  std::vector<std::string> scripts;
  // Sees each script sent to the page, so the test can check the form of the delivery as well as
  // the decoded answer.
  ctl->watch_page("main", [&](const std::string& script) { scripts.push_back(script); });
  for (const std::string value : {R"({"s":"plain","body":null})", "{\"s\":\"a\xE2\x80\xA8\",\"body\":null}"}) {
    SCOPED_TRACE(value);
    scripts.clear();
    dispatcher = [&](fw::Invoke&& inv) {
      fw::RawAnswer answer{value, {}};
      // The length is given because the first byte is zero, which would end a plain C string at
      // once.
      answer.bytes.push_back(fw::AnswerBytes{{"body"}, std::string("\x00\xff", 2)});
      inv.reply.resolve_raw(std::move(answer));
      return true;
    };
    auto a = call("main", "desktop_x");
    ASSERT_TRUE(a.ok) << a.text;
    // The expected value is built from the same text with body replaced by [0,255], so the
    // separator inside s must survive as a value even though it is escaped in the script.
    json expected = json::parse(value);
    expected["body"] = json::array({0, 255});
    EXPECT_EQ(a.json(), expected);
    // One script, not one for the value and one for the bytes. The rfind at position 0 below tests
    // that the script starts with the receiving call.
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0].find("\xE2\x80\xA8"), std::string::npos);
    EXPECT_EQ(scripts[0].rfind("window.__TAMBLOR_INTERNALS__.__receive(", 0), 0u);
  }
}

// The answer made whole, its byte arrays as numbers in place: the text is right for every
// byte value and place, and its buffer is sized to it, not to four characters a byte (an
// 8 MiB body's numbers then stay in the reused heap instead of fresh mapped pages).
TEST(RawAnswer, ExpandsInPlaceIntoABufferOfItsOwnSize) {
  std::string every;  // every byte value, in runs and mixed, past several counting blocks
  // Runs of 1 to 9 equal bytes, so that numbers of one, two and three digits each occur in groups
  // of differing length.
  for (int i = 0; i < 256; ++i) every += std::string(1 + i % 9, static_cast<char>(i));
  // 131 is odd, so each 256 steps pass through all byte values, and i >> 8 shifts the sequence by
  // one from block to block. That makes a mebibyte of mixed bytes.
  for (std::size_t i = 0; i < (1u << 20); ++i) every += static_cast<char>(i * 131 + (i >> 8));
  // A plain reference to compare with: each number is followed by a comma, and the last comma
  // becomes the bracket, so 7 and 255 give "[7,255," and then "[7,255]". No bytes must be handled
  // apart, or the opening bracket itself would be overwritten.
  auto numbers = [](const std::string& bytes) {
    std::string text = "[";
    for (unsigned char b : bytes) text += std::to_string(b) + ",";
    if (bytes.empty()) return std::string("[]");
    text.back() = ']';
    return text;
  };
  for (std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(7), std::size_t(9), every.size()}) {
    SCOPED_TRACE(size);
    // Takes the tail, which lies in the mixed part for the small sizes. Size 0 asks for the
    // substring at the very end, which is allowed and empty.
    const std::string part = every.substr(every.size() - size);
    // The nulls are the places to fill. The member last stands behind them all, so text after the
    // final replacement is checked too.
    fw::RawAnswer answer{R"({"a":null,"nested":{"b":null},"c":null,"last":1})", {}};
    answer.bytes.push_back(fw::AnswerBytes{{"a"}, part});
    // Half the bytes go to a nested path: size 9 gives 4 of them, and size 1 gives none, which
    // must become [].
    answer.bytes.push_back(fw::AnswerBytes{{"nested", "b"}, part.substr(0, size / 2)});
    answer.bytes.push_back(fw::AnswerBytes{{"c"}, ""});
    const std::string text = answer.expanded();
    EXPECT_EQ(text, R"({"a":)" + numbers(part) + R"(,"nested":{"b":)" + numbers(part.substr(0, size / 2)) +
                        R"(},"c":[],"last":1})");
    // The slack is 262,208 bytes. Numbers spread evenly over the byte values take about 3.57
    // characters with their comma, so four per byte would waste some 450,000 over a mebibyte and
    // fail here for the largest size.
    EXPECT_LE(text.capacity(), text.size() + 4 * 64 * 1024 + 64);
  }
}

TEST_F(Bridge, AnAnswerAfterTheWindowWentOrThePageReloadedGoesNowhere) {
  build();
  std::vector<fw::Reply> kept;
  // Claims the calls and stores the replies, leaving both pages waiting.
  dispatcher = [&](fw::Invoke&& inv) {
    kept.push_back(inv.reply);
    return true;
  };
  auto gone = ctl->page_call("quick-add", "desktop_x");
  auto reloaded = ctl->page_call("main", "desktop_y");
  ASSERT_EQ(kept.size(), 2u);
  ASSERT_TRUE(app.get_window("quick-add")->destroy());
  // The window main stays, but a new load has started, so the page that asked is no longer the one
  // shown. Its call must not be answered into the new page.
  ctl->page_load("main", "tamblor://localhost/today", fw::PageLoadStage::Started);
  // From a worker, as a late task would.
  std::thread t([&] {
    for (auto& r : kept) r.resolve("late");
  });
  t.join();
  // The condition is never true, so the loop runs for the full 20 ms and a wrongly delivered
  // answer would have its chance to arrive before the checks.
  app.loop().spin_until([] { return false; }, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  EXPECT_FALSE(gone.answered());
  EXPECT_FALSE(reloaded.answered());
}

TEST_F(Bridge, WhenTheWebProcessEndsThePageIsGoneItsWindowIsToldAndAReloadBringsANewOne) {
  build();
  std::vector<fw::WindowEventKind> kinds;
  auto config = fwtest::window("panel", "tamblor://localhost/desktop/tray");
  // Set on the config before the window is built, since the test wants the events of this window
  // alone.
  config.on_window_event = [&](fw::Window&, fw::WindowEvent& e) { kinds.push_back(e.kind); };
  ASSERT_TRUE(app.build_window(std::move(config)));
  std::vector<fw::Reply> kept;
  std::optional<fw::PageChannel> chan;
  dispatcher = [&](fw::Invoke&& inv) {
    // Stores the page's channel along with the reply, so that both ways back to the page can be
    // tried after its process has ended.
    if (auto c = inv.webview.channel(std::get<json>(inv.body)["onEvent"])) chan = *c;
    kept.push_back(inv.reply);
    return true;
  };
  auto pending = ctl->page_call("panel", "desktop_sync_subscribe", json{{"onEvent", ctl->open_channel("panel")}});
  ASSERT_TRUE(chan);
  ASSERT_EQ(kept.size(), 1u);

  // Building the window and making the call may have raised events of their own; only what follows
  // counts.
  kinds.clear();
  ctl->web_process_ended("panel");
  // Exactly one event, and it is there without the loop having run since the process ended.
  EXPECT_EQ(kinds, std::vector<fw::WindowEventKind>{fw::WindowEventKind::WebProcessEnded});
  // What the gone page asked for is answered nowhere, from whichever thread, and its channel is shut.
  std::thread t([&] {
    kept[0].resolve("late");
    // A failed send returns false to the worker, which is how a sender learns that nobody listens
    // any longer.
    EXPECT_FALSE(chan->send(json{{"seq", 1}}));
  });
  t.join();
  app.loop().spin_until([] { return false; }, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  EXPECT_FALSE(pending.answered());
  EXPECT_TRUE(ctl->channel_messages("panel", chan->id()).empty());

  // Loaded again at its address, the new page is answered as any.
  ASSERT_TRUE(app.get_window("panel")->webview().reload());
  EXPECT_EQ(ctl->window_info("panel")->reloads, 1u);
  EXPECT_EQ(ctl->window_info("panel")->url, "tamblor://localhost/desktop/tray");
  // Replaces the dispatcher that stored replies, so the call after the reload is answered at once.
  dispatcher = [](fw::Invoke&& inv) {
    inv.reply.resolve(json("fresh"));
    return true;
  };
  auto answer = call("panel", "desktop_x");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.text, R"("fresh")");
}

TEST_F(Bridge, ANoticeStandsInForThePageUntilHiddenAndItsButtonRunsItsAction) {
  build();
  auto main = *app.get_window("main");
  int chosen = 0;
  // The action gets the window it belongs to and takes the notice down from inside its own call,
  // so the framework must cope with the notice vanishing while its action runs.
  fw::WindowNotice notice{"Heading", "Text", "Retry", [&](fw::Window& w) {
                            ++chosen;
                            EXPECT_EQ(w.label(), "main");
                            // The action may take its own notice down.
                            EXPECT_TRUE(w.hide_notice());
                          }};
  // With no notice shown there is no button to choose, and the call reports false. The same holds
  // further down once the action has hidden the notice.
  EXPECT_FALSE(ctl->choose_notice("main"));
  ASSERT_TRUE(main.show_notice(notice));
  EXPECT_EQ(ctl->window_info("main")->notice, "Heading");
  EXPECT_TRUE(ctl->choose_notice("main"));
  // The action has run by the time choose_notice returns; no turn of the loop is needed.
  EXPECT_EQ(chosen, 1);
  EXPECT_EQ(ctl->window_info("main")->notice, std::nullopt);
  EXPECT_FALSE(ctl->choose_notice("main"));
  EXPECT_TRUE(main.hide_notice());  // none shown: nothing to do
}

TEST_F(Bridge, AReplyDroppedUnansweredFailsThePagesCall) {
  build();
  // Dropped at once, and dropped later on a worker with the task that held it.
  dispatcher = [this](fw::Invoke&& inv) {
    // The task does nothing but hold a copy of the reply. For this command the last copy may thus
    // go away on a worker, while for the other one it goes when the call's own reply is destroyed.
    if (inv.cmd == "desktop_later") app.tasks().spawn([reply = inv.reply] {});
    return true;
  };
  for (std::string cmd : {"desktop_z", "desktop_later"}) {
    auto a = call("main", cmd);
    EXPECT_FALSE(a.ok);
    // Returning true promised an answer, so the text differs from that of an unknown command.
    // Without this failure the page would wait forever.
    EXPECT_EQ(a.text, "Command " + cmd + " ended without an answer");
  }
}

TEST_F(Bridge, EventsReachEveryPageOrThePagesOfOneLabel) {
  build();
  app.emit("desktop:sync", json{{"a", 1}});
  // The temporary worker shows that emitting is not bound to the main thread. Joining it first
  // keeps the order: this event comes second.
  std::thread t([this] { app.emit_to("quick-add", "quick-add:shown", nullptr); });  // any thread
  t.join();
  app.loop().spin_until([&] { return ctl->emitted().size() == 2; }, fwtest::deadline());
  auto ev = ctl->emitted();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].target, "");
  // Lists the windows that got the event, here in the order in which build() made them.
  EXPECT_EQ(ev[0].delivered_to, (std::vector<std::string>{"main", "quick-add"}));
  EXPECT_EQ(ev[1].target, "quick-add");
  EXPECT_EQ(ev[1].event, "quick-add:shown");
  EXPECT_EQ(ev[1].delivered_to, (std::vector<std::string>{"quick-add"}));
}

TEST_F(Bridge, PageChannelsCarryMessagesUntilThePageClosesThem) {
  build();
  std::string ref = ctl->open_channel("main");
  std::optional<fw::PageChannel> chan;
  dispatcher = [&](fw::Invoke&& inv) {
    auto c = inv.webview.channel(std::get<json>(inv.body)["onEvent"]);
    // A reference that names no open channel is the page's mistake, so the reason goes back as the
    // call's error. chan is set only on success and keeps the good channel through the two failing
    // calls below.
    if (!c) {
      inv.reply.reject(c.error());
      return true;
    }
    chan = *c;
    inv.reply.resolve(nullptr);
    return true;
  };
  EXPECT_TRUE(call("main", "desktop_sync_subscribe", json{{"onEvent", ref}}).ok);
  // Well formed, but no channel of that number was opened. The next line sends a number where a
  // string is needed.
  EXPECT_FALSE(call("main", "desktop_sync_subscribe", json{{"onEvent", "__CHANNEL__:999"}}).ok);
  EXPECT_FALSE(call("main", "desktop_sync_subscribe", json{{"onEvent", 5}}).ok);
  ASSERT_TRUE(chan);
  std::thread t([&] {
    // True means that the message was accepted, not that the page has it, which is why the main
    // thread spins until both are recorded.
    EXPECT_TRUE(chan->send(json{{"seq", 1}}));
    EXPECT_TRUE(chan->send(json{{"seq", 2}}));
  });
  t.join();
  app.loop().spin_until([&] { return ctl->channel_messages("main", chan->id()).size() == 2; }, fwtest::deadline());
  auto msgs = ctl->channel_messages("main", chan->id());
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].message["seq"], 2);
  ctl->close_channel("main", chan->id());
  // The handle is still held here, but the page has closed its end, so the send fails. After the
  // window is destroyed the same handle must still answer false rather than reach for a page that
  // is gone.
  EXPECT_FALSE(chan->send(json{{"seq", 3}}));
  ASSERT_TRUE(app.get_window("main")->destroy());
  EXPECT_FALSE(chan->send(json{{"seq", 4}}));
}

TEST_F(Bridge, SchemeHandlersMayAnswerLaterAndAnUnansweredRequestGets500) {
  build();
  scheme = [this](fw::App&, const std::string& label, const fw::SchemeRequest& r, fw::SchemeResponder resp) {
    if (r.url.find("/drop") != std::string::npos) return;  // responder dropped unanswered
    // Copies the label and the address, because both are references that need not outlive the
    // handler. The second respond must be ignored, as with a call's reply.
    app.tasks().spawn([resp, label, url = r.url] {
      resp.respond({200, {{"Content-Type", "text/html"}, {"X-Label", label}}, "<p>" + url + "</p>"});
      resp.respond({404, {}, "second"});
    });
  };
  auto later = ctl->scheme_request("main", {"GET", "tamblor-start://localhost/", {}, {}}).wait(app);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200);
  EXPECT_EQ(later->headers, (fw::Headers{{"Content-Type", "text/html"}, {"X-Label", "main"}}));
  EXPECT_EQ(later->body, "<p>tamblor-start://localhost/</p>");
  auto dropped = ctl->scheme_request("main", {"GET", "tamblor-start://localhost/drop", {}, {}}).wait(app);
  ASSERT_TRUE(dropped);
  // Dropping the responder counts as the handler's failure and gives 500, while a scheme that
  // nobody registered gives 404 below.
  EXPECT_EQ(dropped->status, 500);
  auto unknown = ctl->scheme_request("main", {"GET", "other://x/", {}, {}}).wait(app);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

TEST_F(Bridge, ByteBodiesArriveWholeAndBadPageMessagesAreAnsweredOrDropped) {
  build();
  std::vector<uint8_t> seen;
  dispatcher = [&](fw::Invoke&& inv) {
    // The body is a variant; bytes sent by the page must arrive as a byte vector and not as a JSON
    // array.
    if (auto* b = std::get_if<std::vector<uint8_t>>(&inv.body)) seen = *b;
    inv.reply.resolve(nullptr);
    return true;
  };
  // Holds a zero, a newline and values on both sides of 127, which text handling on the way would
  // be likely to change.
  std::vector<uint8_t> bytes = {0, 1, 127, 128, 255, 10};
  EXPECT_TRUE(call("main", "desktop_write", bytes).ok);
  EXPECT_EQ(seen, bytes);

  std::vector<std::string> scripts;
  ctl->watch_page("main", [&](const std::string& s) { scripts.push_back(s); });
  const std::string key = ctl->invoke_key();
  struct Case {
    std::string message;
    std::string answer;  // empty: dropped, nothing answered
  };
  // What decides between the two outcomes is the call id. A message without a usable one, such as
  // a missing id or an object, leaves nobody to answer and is dropped; with a number or a string
  // as id the refusal goes back under it. The kind must also be right: the third row has an id but
  // is not a call.
  const Case cases[] = {
      {"not json", ""},
      {"[1]", ""},
      {R"({"kind":"other","id":1})", ""},
      {R"({"kind":"invoke","cmd":"desktop_write","key":")" + key + R"("})", ""},
      {R"({"kind":"invoke","id":{"a":1},"cmd":"desktop_write"})", ""},
      {R"({"kind":"invoke","id":7,"key":")" + key + R"("})", R"("error":"a call needs a command name")"},
      {R"({"kind":"invoke","id":8,"cmd":"desktop_write","key":")" + key + R"(","bytes":"***"})", "not base64"},
      {R"({"kind":"invoke","id":9,"cmd":"desktop_write","key":")" + key + R"(","args":{},"channels":[0]})",
       "channel list"},
      {R"({"kind":"invoke","id":"s","cmd":"desktop_write","key":"x","args":{}})", "valid invoke key"},
      // Refused under the id, not dropped, though the message as a whole is not readable.
      {R"({"kind":"invoke","id":10,"cmd":"desktop_write","key":")" + key + R"(","args":)" + std::string(200, '[') +
           std::string(200, ']') + "}",
       "nesting deeper than 128 levels"},
      {R"({"kind":"invoke","id":11,"key":")" + key + R"(","cmd":")" + std::string(300, 'c') + R"("})",
       "command name is longer than 256 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    scripts.clear();
    // Keeps the expected complaints out of the test's output; their text is not checked here.
    testing::internal::CaptureStderr();
    ctl->page_message("main", c.message);
    app.loop().pump();
    testing::internal::GetCapturedStderr();
    if (c.answer.empty()) {
      EXPECT_TRUE(scripts.empty());
    } else {
      // Exactly one answer for each refused message, marked as failed.
      ASSERT_EQ(scripts.size(), 1u);
      EXPECT_THAT(scripts[0], testing::HasSubstr("\"ok\":false"));
      EXPECT_THAT(scripts[0], testing::HasSubstr(c.answer));
    }
  }
  // The watcher refers to the local scripts, so it is removed before that vector goes away.
  ctl->watch_page("main", {});
}

TEST_F(Bridge, AChannelClosesAfterItsMessagesWhenTheLastHandleGoes) {
  build();
  std::vector<std::string> scripts;
  ctl->watch_page("main", [&](const std::string& s) { scripts.push_back(s); });
  std::string ref = ctl->open_channel("main");
  std::optional<fw::PageChannel> chan;
  dispatcher = [&](fw::Invoke&& inv) {
    auto c = inv.webview.channel(std::get<json>(inv.body)["onEvent"]);
    // The fixture keeps only this copy past the dispatcher: c and the second handle made below end
    // with the call, which leaves chan as the last one.
    chan = *c;
    // A second handle of the same channel is the same channel.
    EXPECT_EQ(inv.webview.channel(std::get<json>(inv.body)["onEvent"])->id(), c->id());
    inv.reply.resolve(nullptr);
    return true;
  };
  ASSERT_TRUE(call("main", "desktop_sync_subscribe", json{{"onEvent", ref}}).ok);
  std::thread t([&] {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(chan->send(json{{"seq", i}}));
    // Let go right after the third send and on the worker, so the close is asked for while the
    // messages may still be waiting. It must not overtake them.
    chan.reset();  // the last handle
  });
  t.join();
  const std::string id = ref.substr(std::string("__CHANNEL__:").size());
  // Waits for the closing script to be the latest one, which shows that no message follows it.
  app.loop().spin_until([&] { return !scripts.empty() && scripts.back().find("channel-close") != std::string::npos; },
                        fwtest::deadline());
  ASSERT_FALSE(scripts.empty());
  // The count is the number of messages sent on the channel, 3 here, and the id is written as a
  // number, without quotes.
  EXPECT_THAT(scripts.back(), testing::HasSubstr(R"({"kind":"channel-close","channel":)" + id + R"(,"count":3})"));
  EXPECT_EQ(ctl->channel_messages("main", static_cast<uint32_t>(std::stoul(id))).size(), 3u);
  // Closed: the page's reference no longer names a channel.
  dispatcher = [&](fw::Invoke&& inv) {
    auto c = inv.webview.channel(std::get<json>(inv.body)["onEvent"]);
    if (c)
      inv.reply.resolve(nullptr);
    else
      inv.reply.reject(c.error());
    return true;
  };
  EXPECT_FALSE(call("main", "desktop_sync_subscribe", json{{"onEvent", ref}}).ok);
  ctl->watch_page("main", {});
}

TEST_F(Bridge, AnExceptionInTheDispatcherBecomesAnErrorAnswer) {
  build();
  // Neither resolves nor returns, so the framework has to turn the exception into the answer. Its
  // own text must reach the page, not the general one for a dropped reply.
  dispatcher = [](fw::Invoke&&) -> bool { throw std::runtime_error("boom"); };
  testing::internal::CaptureStderr();
  auto a = call("main", "desktop_x");
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(a.ok);
  EXPECT_THAT(a.text, testing::HasSubstr("boom"));
}

}  // namespace

namespace {

// Builds the text of a call as a page posts it. Nothing is escaped: cmd and key must need no JSON
// escapes, and args must itself be JSON. For ("k", 1, "c", "{}") it gives
// {"kind":"invoke","id":1,"cmd":"c","key":"k","args":{}}.
std::string invoke_message(const std::string& key, int id, const std::string& cmd, const std::string& args) {
  return R"({"kind":"invoke","id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","key":")" + key +
         R"(","args":)" + args + "}";
}

}  // namespace

TEST_F(Bridge, ALargeMessageIsReadOffTheMainThreadAndKeepsItsPlace) {
  build();
  std::vector<std::string> order;
  std::size_t text_size = 0;
  dispatcher = [&](fw::Invoke&& inv) {
    order.push_back(inv.cmd);
    // Reads the text by reference, so measuring it does not copy two mebibytes. Only "big" carries
    // this member.
    if (inv.cmd == "big") text_size = std::get<json>(inv.body)["text"].get_ref<const std::string&>().size();
    inv.reply.resolve(nullptr);
    return true;
  };
  const std::string key = ctl->invoke_key();
  const std::string filler(2u << 20, 'x');
  ctl->page_message("main", invoke_message(key, 1, "big", R"({"text":")" + filler + R"("})"));
  // The dispatcher runs on the main thread only: had the message been read here, it would
  // have been dispatched before page_message returned.
  EXPECT_TRUE(order.empty());
  // Small enough to be read on the spot, but it must queue behind the large one; otherwise a
  // page's calls could take effect out of order.
  ctl->page_message("main", invoke_message(key, 2, "small", "{}"));
  // Unless the pool has read the large one meanwhile (then both go, in their order).
  EXPECT_TRUE(order.empty() || order == (std::vector<std::string>{"big", "small"}))
      << "a later message waits for the large one";

  // The main thread answers its own jobs while the message is read.
  bool answered = false;
  // A job posted now must run even if the large message is still being read, so the reading may
  // not block the loop.
  app.loop().post([&] { answered = true; });
  EXPECT_TRUE(app.loop().spin_until([&] { return answered; }, std::chrono::steady_clock::now() + 10s));

  ASSERT_TRUE(app.loop().spin_until([&] { return order.size() == 2; }, std::chrono::steady_clock::now() + 60s));
  EXPECT_EQ(order, (std::vector<std::string>{"big", "small"}));
  EXPECT_EQ(text_size, filler.size());
}

TEST_F(Bridge, AMessageOverTheLimitIsDroppedAtOnceWithoutACopy) {
  build();
  dispatcher = [&](fw::Invoke&& inv) {
    inv.reply.resolve(nullptr);
    return true;
  };
  std::string huge = invoke_message(ctl->invoke_key(), 1, "big", "{}");
  // Pads with spaces behind a complete message, which keeps it valid JSON. Only its length, one
  // byte over the limit, can be the reason for dropping it.
  huge.resize(fw::detail::MAX_PAGE_MESSAGE + 1, ' ');
  testing::internal::CaptureStderr();
  ctl->page_message("main", std::move(huge));
  // Said before page_message returns: the text was neither copied nor handed to the pool
  // to be read there.
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_THAT(said, testing::HasSubstr("longer than 268435456 bytes"));
  EXPECT_EQ(dispatched, 0);
  // The page's next message is read as ever.
  ctl->page_message("main", invoke_message(ctl->invoke_key(), 2, "small", "{}"));
  // A small message is dispatched before page_message returns, so no loop is run here. It also
  // shows that the drop did not leave later messages waiting.
  EXPECT_EQ(dispatched, 1);

  // The byte views beside a short text count too: together they are over the limit.
  std::vector<std::vector<uint8_t>> parts(2);
  // The two halves add up to exactly the limit, and the short text beside them carries the sum
  // over it. Neither the text nor a single view would be refused alone.
  parts[0].resize(fw::detail::MAX_PAGE_MESSAGE / 2);
  parts[1].resize(fw::detail::MAX_PAGE_MESSAGE / 2);
  testing::internal::CaptureStderr();
  ctl->page_message("main", R"({"kind":"invoke","id":3,"cmd":"big","key":")" + ctl->invoke_key() +
                                R"(","args":{"a":"__BYTES__:0","b":"__BYTES__:1"},"binary":2})",
                    std::move(parts));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("longer than 268435456 bytes"));
  EXPECT_EQ(dispatched, 1);
}

// Empty byte views cost no bytes but their bookkeeping: a call with more than a call may
// carry is refused under its id, whatever its count says.
TEST(PageMessage, ACallWithTooManyByteViewsIsRefused) {
  // Tries both sides of the bound: 4,096 views still make a call, while 4,097 are refused. The
  // views are empty, so only their number can matter.
  for (std::size_t n : {fw::detail::MAX_PAGE_BYTE_PARTS, fw::detail::MAX_PAGE_BYTE_PARTS + 1}) {
    auto text = std::make_shared<const std::string>(R"({"kind":"invoke","id":7,"cmd":"c","key":"k","args":{},"binary":)" +
                                                    std::to_string(n) + "}");
    auto m = fw::detail::read_page_message(text, [](std::string_view) { return true; },
                                           fw::ByteParts(std::vector<std::vector<uint8_t>>(n)));
    if (n == fw::detail::MAX_PAGE_BYTE_PARTS) {
      EXPECT_EQ(m.kind, fw::detail::PageMessage::Kind::call);
      continue;
    }
    EXPECT_EQ(m.kind, fw::detail::PageMessage::Kind::refused);
    // The id is still read from a refused message, so the page's call can fail instead of waiting.
    EXPECT_EQ(m.call_id, 7);
    EXPECT_EQ(m.why, "a call carries at most 4096 byte views");
  }
}

// A byte view is the page's input like any other: it stands only where the command takes
// bytes, once, and a call without the launch's key is not read past its name. None of these
// ever turns a view into numbers (a view of 16 MiB once held the main thread for seconds).
TEST(PageMessage, ByteViewsStandOnlyWhereACommandTakesBytesAndOnlyOnce) {
  using Kind = fw::detail::PageMessage::Kind;
  // Gives three sorts of command: "upload" is read as text and may carry views, "stage" is read as
  // text without them, and any other name is read as a tree without them.
  fw::detail::ReadRules rules;
  rules.invoke_key = "k";
  rules.args_as_text = [](std::string_view cmd) { return cmd == "upload" || cmd == "stage"; };
  rules.takes_byte_views = [](std::string_view cmd) { return cmd == "upload"; };
  // One message and its outcome. parts is both the count written in the message and the number of
  // views really sent, so the two never disagree here.
  struct Case {
    const char* name;
    std::string cmd, key, args;
    std::size_t parts;
    Kind kind;
    std::string why;
  };
  // Each view may be named once, and only by an index that was sent: with one view, __BYTES__:0 is
  // good and __BYTES__:1 is not. The last row breaks two rules at once and is still passed on as a
  // call, because its key does not match.
  const Case cases[] = {
      {"a command that takes bytes", "upload", "k", R"({"a":"__BYTES__:0","b":"__BYTES__:1"})", 2, Kind::call, ""},
      {"a command read as a tree", "get_tray_shortcut", "k", R"({"x":"__BYTES__:0"})", 1, Kind::refused,
       "the command get_tray_shortcut takes no byte views"},
      {"a command read as text without bytes", "stage", "k", R"({"x":"__BYTES__:0"})", 1, Kind::refused,
       "the command stage takes no byte views"},
      {"a plug-in command", "plugin:event|emit", "k", R"({"payload":"__BYTES__:0"})", 1, Kind::refused,
       "the command plugin:event|emit takes no byte views"},
      {"one view named twice", "upload", "k", R"({"a":"__BYTES__:0","b":["__BYTES__:0"]})", 1, Kind::refused,
       "the call names a byte view more than once"},
      {"a view that was not sent", "upload", "k", R"({"a":"__BYTES__:0","b":"__BYTES__:1"})", 1, Kind::refused,
       "the call names a byte view it did not send"},
      // Quoted inside a string of the page's, the form is text, not a reference.
      {"the form inside a string", "upload", "k", R"({"a":"__BYTES__:0","t":"x\"__BYTES__:0\""})", 1, Kind::call,
       ""},
      // Another key: nothing past the name is looked at, the views included; the caller
      // refuses it by its key.
      {"another key", "get_tray_shortcut", "other", R"({"x":"__BYTES__:0","y":"__BYTES__:0"})", 1, Kind::call, ""},
  };
  for (const auto& c : cases) {
    const std::string text = R"({"kind":"invoke","id":9,"cmd":")" + c.cmd + R"(","key":")" + c.key +
                             R"(","args":)" + c.args + R"(,"binary":)" + std::to_string(c.parts) + "}";
    std::vector<std::vector<uint8_t>> parts(c.parts, std::vector<uint8_t>(1u << 16, 7));
    auto m = fw::detail::read_page_message(fw::HeldText::copy(text), rules, fw::ByteParts(std::move(parts)));
    EXPECT_EQ(m.kind, c.kind) << c.name;
    EXPECT_EQ(m.why, c.why) << c.name;
    // A refused message has nothing more to check; the rows that stay calls go on to their key and
    // body.
    if (m.kind != Kind::call) continue;
    EXPECT_EQ(m.key, c.key) << c.name;
    // For the row with the wrong key the body is left unchecked, since it was not read.
    if (c.key == "k") {
      ASSERT_TRUE(std::holds_alternative<fw::ArgsText>(m.body)) << c.name;
      EXPECT_EQ(std::get<fw::ArgsText>(m.body).parts().size(), c.parts) << c.name;
    }
  }
}

// The size that sends a message off the main thread counts its byte views: a short text
// beside a large view is not read (nor dispatched) before page_message returns.
TEST_F(Bridge, AShortTextBesideALargeViewIsReadOffTheMainThread) {
  auto ctx = fwtest::context();
  ctx.args_as_text = [](std::string_view cmd) { return cmd == "upload"; };
  // The same test serves both rules, so "upload" gets its arguments as text and may carry views.
  ctx.takes_byte_views = ctx.args_as_text;
  build(std::move(ctx));
  std::vector<std::size_t> sizes;
  dispatcher = [&](fw::Invoke&& inv) {
    // A wrong body type would throw here, so a dispatch with parsed JSON could not pass unnoticed.
    const auto& parts = std::get<fw::ArgsText>(inv.body).parts();
    sizes.push_back(parts.size() ? parts[0].size() : 0);
    inv.reply.resolve(nullptr);
    return true;
  };
  // The view alone has exactly the size at which reading moves off the main thread; the text
  // beside it is far smaller.
  std::vector<std::vector<uint8_t>> parts(1, std::vector<uint8_t>(fw::detail::OFF_MAIN_PAGE_MESSAGE, 1));
  ctl->page_message("main",
                    R"({"kind":"invoke","id":1,"cmd":"upload","key":")" + ctl->invoke_key() +
                        R"(","args":{"bytes":"__BYTES__:0"},"binary":1})",
                    std::move(parts));
  // Nothing has run the loop since the message was posted, so an entry here would mean that it was
  // read and dispatched on the spot.
  EXPECT_TRUE(sizes.empty());
  ASSERT_TRUE(app.loop().spin_until([&] { return !sizes.empty(); }, std::chrono::steady_clock::now() + 30s));
  EXPECT_EQ(sizes, std::vector<std::size_t>{fw::detail::OFF_MAIN_PAGE_MESSAGE});
}

// Every large message counts toward a burst of large work where it is read, whatever becomes
// of it: a burst of calls refused before any dispatcher saw them (views to a command that
// takes none) once left its memory with the idle process for good.
TEST_F(Bridge, LargeMessagesLeadToAReleaseWhetherRefusedDroppedOrDispatched) {
  build();
  dispatcher = [&](fw::Invoke&& inv) {
    inv.reply.resolve(nullptr);
    return true;
  };
  const std::string key = ctl->invoke_key();
  constexpr std::size_t EACH = fw::detail::LARGE_PAGE_MESSAGE;
  const std::string pad(EACH, 'p');
  // One way for a large message to end. post sends a single one under the given id, and the loop
  // below repeats it until the burst is large enough.
  struct Round {
    const char* name;
    std::function<void(int id)> post;
  };
  // In the first row the size lies in a byte view, in the other two in the text, so both kinds of
  // bytes must be counted. The second row has no id and can never be answered.
  const Round rounds[] = {
      {"refused",
       [&](int id) {
         ctl->page_message("main",
                           R"({"kind":"invoke","id":)" + std::to_string(id) + R"(,"cmd":"get_tray_shortcut","key":")" +
                               key + R"(","args":{"x":"__BYTES__:0"},"binary":1})",
                           {std::vector<uint8_t>(EACH, 7)});
       }},
      {"dropped", [&](int) { ctl->page_message("main", R"({"kind":"other","pad":")" + pad + R"("})"); }},
      {"dispatched",
       [&](int id) { ctl->page_message("main", invoke_message(key, id, "c", R"({"pad":")" + pad + R"("})")); }},
  };
  // Compares with a count taken before the work, because the counter belongs to the whole process.
  // It pumps the loop while waiting, in steps of 10 ms for at most 30 seconds.
  auto released_after = [&](std::uint64_t before) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (base::memory::releases() <= before && std::chrono::steady_clock::now() < deadline) {
      app.loop().pump();
      std::this_thread::sleep_for(10ms);
    }
    return base::memory::releases() > before;
  };
  // What earlier work left noted goes first, so that each round's release is its own.
  const auto start = base::memory::releases();
  base::memory::note_large_work(base::memory::RELEASE_AFTER_BYTES);
  ASSERT_TRUE(released_after(start));
  int id = 0;
  for (const auto& round : rounds) {
    const auto before = base::memory::releases();
    std::vector<std::string> scripts;
    ctl->watch_page("main", [&](const std::string& s) { scripts.push_back(s); });
    testing::internal::CaptureStderr();
    // The division rounds down and loses less than one message, and the 16 extra make up for it.
    // With a threshold of 10 and messages of 4, it gives 2 + 16 = 18 messages, or 72.
    const std::size_t count = base::memory::RELEASE_AFTER_BYTES / EACH + 16;
    for (std::size_t i = 0; i < count; ++i) round.post(++id);
    // Dropped messages bring no scripts, so that round skips the wait, which would otherwise run
    // its full 30 seconds. The names are compared as strings, since comparing the pointers would
    // not compare the text.
    const bool answered = round.name == std::string("dropped") ||
                          app.loop().spin_until([&] { return scripts.size() == count; },
                                                std::chrono::steady_clock::now() + 30s);
    app.loop().pump();
    const std::string said = testing::internal::GetCapturedStderr();
    // scripts lives only for this round, so the watcher must go before the next round makes a new
    // one.
    ctl->watch_page("main", {});
    if (round.name == std::string("dropped")) {
      EXPECT_TRUE(scripts.empty());
      EXPECT_THAT(said, testing::HasSubstr("not a call"));
    } else {
      ASSERT_TRUE(answered) << round.name << ": " << scripts.size() << " of " << count << " answered";
      const char* outcome = round.name == std::string("refused") ? "takes no byte views" : R"("ok":true)";
      EXPECT_THAT(scripts.back(), testing::HasSubstr(outcome)) << round.name;
    }
    // Uses the count from before the first post, so a release that already came during the burst
    // counts as well.
    EXPECT_TRUE(released_after(before)) << round.name << ": no release once the burst was over";
  }
}

// A message of 32,000 members, below the size read off the main thread, and one of 200,000:
// each is read in linear time (quadratic, the first took over a second of processor time
// here, the second minutes).
TEST_F(Bridge, WideArgumentsAreReadInLinearTime) {
  // Gives {"0":1,"1":1,...} with names that all differ, so the reader cannot merge members and
  // must look at each name as new.
  std::string wide = "{";
  for (int i = 0; i < 200'000; ++i) wide += (i ? ",\"" : "\"") + std::to_string(i) + "\":1";
  wide += "}";
  std::string narrow = "{";
  for (int i = 0; i < 32'000; ++i) narrow += (i ? ",\"" : "\"") + std::to_string(i % 100000) + "\":1";
  narrow += "}";
  // Measures this thread's processor time, not the clock, so a busy machine does not fail the
  // test. That works because the reader is called directly and runs on this thread.
  const auto start = tamblor_test::thread_cpu();
  for (const auto* args : {&narrow, &wide}) {
    auto text = std::make_shared<const std::string>(invoke_message("k", 1, "c", *args));
    auto m = fw::detail::read_page_message(text, {});
    ASSERT_EQ(m.kind, fw::detail::PageMessage::Kind::call);
    // The size equals the number written only if no member was lost or taken for a duplicate.
    EXPECT_EQ(std::get<json>(m.body).size(), args == &wide ? 200'000u : 32'000u);
  }
  EXPECT_LT(tamblor_test::thread_cpu() - start, 20s);
}

TEST_F(Bridge, TheCommandsTheProductNamesGetTheirArgumentsAsText) {
  auto ctx = fwtest::context();
  ctx.args_as_text = [](std::string_view cmd) { return cmd == "as_text"; };
  build(std::move(ctx));
  // Keyed by command name, so a later call replaces what an earlier one left: "as_text" holds
  // first the short text, then the large one, then the short one again.
  std::map<std::string, fw::InvokeBody> seen;
  dispatcher = [&](fw::Invoke&& inv) {
    seen[inv.cmd] = inv.body;
    inv.reply.resolve(nullptr);
    return true;
  };
  const std::string key = ctl->invoke_key();
  // Uneven spaces and an escaped character would both change if the text were parsed and written
  // out again, so equality shows that it was passed through untouched.
  const std::string args = R"({ "b" : [1, 2,3], "a":"\u00e9" })";
  for (std::string cmd : {"as_text", "as_tree"}) {
    ctl->page_message("main", invoke_message(key, 1, cmd, args));
  }
  // Large enough to be read off the main thread.
  std::string big = "{\"body\":[";
  // 200,000 numbers of three digits with their commas make about 800,000 bytes.
  for (int i = 0; i < 200'000; ++i) big += i ? ",255" : "255";
  big += "]}";
  ctl->page_message("main", invoke_message(key, 2, "as_text", big));
  // The size is checked first, because seen["as_text"] would insert an empty entry if the name
  // were missing. Comparing with big is needed too, as the short call has already left an entry of
  // the right type.
  ASSERT_TRUE(app.loop().spin_until(
      [&] {
        return seen.size() == 2 && std::holds_alternative<fw::ArgsText>(seen["as_text"]) &&
               std::get<fw::ArgsText>(seen["as_text"]).text() == big;
      },
      std::chrono::steady_clock::now() + 30s));
  // The other command gets the same arguments as a parsed tree, where spacing no longer matters.
  EXPECT_EQ(std::get<json>(seen["as_tree"]), json::parse(args));
  ctl->page_message("main", invoke_message(key, 3, "as_text", args));
  app.loop().pump();
  EXPECT_EQ(std::get<fw::ArgsText>(seen["as_text"]).text(), args) << "the page's text, as it wrote it";
}

// An error reaches the page in at most 1,024 bytes, the ellipsis of a cut included, and is
// cut where a character ends.
TEST_F(Bridge, ErrorTextsQuoteThePageOnlyUpToACap) {
  build();
  const std::string long_text(1u << 20, 'z');
  const std::string ellipsis = "\xE2\x80\xA6";
  // Shared with the dispatcher by reference: each case sets it just before its call.
  std::string error;
  dispatcher = [&](fw::Invoke&& inv) {
    // The reference is a mebibyte of text. The error may quote its beginning so the mistake can be
    // recognised, but must stay under 128 bytes.
    auto channel = inv.webview.channel(json(long_text));
    EXPECT_FALSE(channel);
    if (!channel) {
      EXPECT_THAT(channel.error(), testing::StartsWith("not a channel reference: zzz"));
      EXPECT_LT(channel.error().size(), 128u);
    }
    inv.reply.reject(error);
    return true;
  };
  const std::string han = "\xE4\xB8\xAD", face = "\xF0\x9F\x98\x80";
  // error is what the dispatcher rejects with, and delivered is what the page must see, byte for
  // byte.
  struct Case {
    const char* name;
    std::string error, delivered;
  };
  // The ellipsis takes 3 bytes, which leaves 1,021 for the text: "echo: " has 6, so 1,015 letters
  // follow. In the 3-byte row the cut at 1,021 falls inside the character that starts at 1,020, so
  // the text ends at 1,020; in the 4-byte row it goes back to 1,019. The last row is exactly 1,024
  // bytes long and stays whole.
  const Case cases[] = {
      {"exactly at the limit", std::string(1024, 'z'), std::string(1024, 'z')},
      {"one over", std::string(1025, 'z'), std::string(1021, 'z') + ellipsis},
      {"long", "echo: " + long_text, "echo: " + std::string(1015, 'z') + ellipsis},
      {"a 3-byte character across the cut", std::string(1020, 'a') + han + han, std::string(1020, 'a') + ellipsis},
      {"a 4-byte character across the cut", std::string(1019, 'a') + face + std::string(10, 'b'),
       std::string(1019, 'a') + ellipsis},
      {"characters at the limit", std::string(1022, 'a') + "\xC3\xA9", std::string(1022, 'a') + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    error = c.error;
    auto a = call("main", "anything");
    EXPECT_FALSE(a.ok) << c.name;
    EXPECT_LE(a.text.size(), 1024u) << c.name;
    EXPECT_EQ(a.text, c.delivered) << c.name;
  }
}
