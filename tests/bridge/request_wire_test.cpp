// A bridged request as a page sends it: the call's arguments stay text, the dispatcher's
// decoder reads the body on the byte-array fast path, and the command carries it to the
// service.
#include <gtest/gtest.h>

#include <any>
#include <string>

#include "bridge/execute.h"
#include "commands/registry.h"
#include "fixture.h"

namespace bridge_test {
namespace {

using test_support::Response;

// The product's decoding of the call, then the command, as its binding runs them.
void serve(BridgeApp& t, fw::Invoke&& invoke) {
  const commands::CommandSpec* spec = commands::find_command("desktop_http_request");
  // If the arguments had been parsed into a tree, the decoder would not read the body from the
  // text, and the test would pass by another way than the one it is meant to cover.
  EXPECT_TRUE(std::holds_alternative<fw::ArgsText>(invoke.body)) << "the arguments came as a tree";
  commands::Call call;
  call.spec = spec;
  call.app = t.app;
  call.webview = invoke.webview;
  // This is worked out from the invoke before the decoding, which takes the result as an input.
  const auto early = commands::resolve_on_main(*spec, invoke);
  if (auto decoded = core::product_dispatcher().registry().entry(*spec).decode(call, invoke, early); !decoded) {
    invoke.reply.reject(decoded.error());
    return;
  }
  // The decoded request is moved out of the call, because its body can be 32 MiB and need not
  // exist twice.
  auto request = std::move(std::any_cast<desktop_http::DesktopHttpRequest&>(call.args.at(0)));
  desktop_bridge::desktop_http_request(t.app, *call.window, std::move(request),
                                       [reply = invoke.reply](desktop_bridge::EncodedAnswer answer) {
                                         // An answer goes back as raw bytes and an error as its
                                         // code, which the page's side reads as the text of a
                                         // failed call.
                                         if (answer)
                                           reply.resolve_raw(std::move(*answer));
                                         else
                                           reply.reject(answer.error());
                                       });
}

// Builds the call's JSON as text, with every body byte written as 97, the letter a.
std::string request_args(std::uint64_t generation, std::size_t body_size) {
  std::string args = R"({"request":{"requestId":"big","generation":)" + std::to_string(generation) +
                     R"(,"path":"/api/trpc/up","method":"POST","headers":[],"body":[)";
  // The first byte takes two characters and each further one three, and the closing brackets take
  // three: 3n + 2 in all, so the reserve covers it. For 32 MiB that is about 96 MiB of text.
  args.reserve(args.size() + body_size * 3 + 3);
  for (std::size_t i = 0; i < body_size; ++i) args += i ? ",97" : "97";
  return args + "]}}";
}

TEST(RequestWire, ABodyOf32MiBArrivesWholeAndOneByteMoreIsRefused) {
  BridgeApp t;
  t.session_cookie("cookie-1");
  const std::uint64_t generation = t.qualify();
  t.verify();
  t.server.route("/api/trpc/up", Response::text(200, "ok"));
  // The size that fits comes first: the second round relies on exactly one request having reached
  // the server by then.
  for (const std::size_t size : {desktop_http::MAX_REQUEST_BODY, desktop_http::MAX_REQUEST_BODY + 1}) {
    SCOPED_TRACE(size);
    // This takes a single call, so it is set again in each round before the page calls.
    t.control().take_next_call("main", "desktop_http_request",
                               [&t](fw::Invoke&& invoke) { serve(t, std::move(invoke)); });
    auto args = fw::ArgsText::make(request_args(generation, size));
    ASSERT_TRUE(args.ok()) << args.error();
    auto answer = t.control().page_call("main", "desktop_http_request", std::move(*args)).wait(t.app, 120s);
    ASSERT_TRUE(answer.has_value()) << "no answer";
    if (size == desktop_http::MAX_REQUEST_BODY) {
      ASSERT_TRUE(answer->ok) << answer->text;
      ASSERT_EQ(t.server.requests().size(), 1u);
      EXPECT_EQ(t.server.requests().back().body, std::string(size, 'a'));
    } else {
      EXPECT_FALSE(answer->ok);
      EXPECT_EQ(answer->text, "DESKTOP_REQUEST_TOO_LARGE");
      EXPECT_EQ(t.server.requests().size(), 1u) << "nothing more was sent";
    }
  }
}

}  // namespace
}  // namespace bridge_test
