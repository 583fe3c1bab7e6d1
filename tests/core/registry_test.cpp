// The command registry as start-up builds it: every command has exactly one registration, a
// registry without one is refused when the dispatcher is built, and a typed handler is handed
// the row's decoded values in its own parameters.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "attachments/commands.h"
#include "bridge/commands.h"
#include "bridge/records.h"
#include "fixture.h"
#include "integrations/ai_handoff/commands.h"
#include "integrations/apple/commands.h"
#include "integrations/apple/records.h"
#include "shell/commands.h"
#include "startup/commands.h"

namespace core_test {
namespace {

using commands::Registry;
using commands::Subsystem;

// Tallies the product registry by owning subsystem as (bound, not built) pairs and compares the
// whole map, so a command that changes owner or kind fails here even when the total stays the
// same.
TEST(ProductRegistry, EveryCommandHasItsOneRegistrationAndTheUnbuiltOnesSaySo) {
  Registry registry = core::product_registry();
  auto checked = registry.check();
  ASSERT_TRUE(checked) << checked.error();

  // bound, not built
  std::map<Subsystem, std::pair<int, int>> kinds;
  // The walk goes over the command table rather than the registry, so a command that nobody
  // registered is still visited.
  for (const auto& spec : commands::all_commands()) {
    const auto kind = registry.entry(spec).kind;
    // Missing entries have to be ruled out first, because the tally below counts every kind other
    // than bound as not built.
    ASSERT_NE(kind, Registry::Kind::missing) << spec.name;
    (kind == Registry::Kind::bound ? kinds[spec.owner].first : kinds[spec.owner].second) += 1;
  }
  // The pairs add up to 81 bound commands and none left unbuilt. Adding, removing or moving a
  // command means changing its owner's pair here.
  const std::map<Subsystem, std::pair<int, int>> expected = {
      {Subsystem::shell, {26, 0}},       {Subsystem::bridge, {11, 0}}, {Subsystem::startup, {19, 0}},
      {Subsystem::attachments, {11, 0}}, {Subsystem::apple, {6, 0}},   {Subsystem::ai_handoff, {8, 0}},
  };
  EXPECT_EQ(kinds, expected);
  // The registry is moved into the dispatcher, so this has to stay its last use in the test.
  EXPECT_TRUE(core::Dispatcher::make(std::move(registry)).ok());
}

// Takes one registry through three states: five owners registered, all six registered, then one
// command registered twice. Each step builds on the entries left by the one before.
TEST(ProductRegistry, TheCheckRefusesACommandWithoutAHandlerOrWithTwo) {
  Registry registry;
  desktop_commands::register_commands(registry);
  desktop_http::register_commands(registry);
  desktop_startup::register_commands(registry);
  desktop_attachments::register_commands(registry);
  ai_handoff::register_commands(registry);
  // The Apple integrations left out.
  const std::string missing =
      "the command registry is incomplete: no handler for desktop_intents_ready, desktop_intents_pull, "
      "desktop_intents_validate, desktop_intents_resolve, desktop_intents_unready, import_apple_calendar";
  // Checking does not close the registry: it is checked here while incomplete, and again after
  // each later registration.
  ASSERT_FALSE(registry.check());
  EXPECT_EQ(registry.check().error(), missing);
  // Passed without a move, unlike in the test above, because the same registry is filled further
  // below. The dispatcher has to refuse with the very text that the check gives.
  auto refused = core::Dispatcher::make(registry);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), missing);

  app_intents::register_commands(registry);
  EXPECT_TRUE(registry.check());
  // A not-built mark counts as a registration too. This command already has one from the Apple
  // registration above, so the mark makes it the second, and the check names only this command.
  registry.owner<Subsystem::apple>().not_built<"import_apple_calendar">();
  ASSERT_FALSE(registry.check());
  EXPECT_EQ(registry.check().error(),
            "the command registry is incomplete: registered more than once: import_apple_calendar");
}

// Decodes and runs `name` through `registry`, as the dispatcher does, from the page of "main".
commands::Outcome run(const Registry& registry, TestApp& t, std::string_view name, fw::InvokeBody args) {
  // The result is dereferenced without a test, so `name` must be in the command table.
  const commands::CommandSpec* spec = commands::find_command(name);
  // The window "main" must already exist, which is why each test that calls this opens it first.
  // The arguments move into the invoke, and both steps below read them from there.
  fw::Invoke invoke{std::string(name), std::move(args), t.app.get_window("main")->webview(), {}};
  // This has to come before decoding, which takes its result as an input.
  const auto early = commands::resolve_on_main(*spec, invoke);
  commands::Call call;
  call.spec = spec;
  call.app = t.app;
  call.webview = invoke.webview;
  const auto& entry = registry.entry(*spec);
  // Decoding stores what it reads in `call`, where the entry's run finds it. If decoding fails,
  // its text becomes the outcome's error and the handler is not entered.
  if (auto decoded = entry.decode(call, invoke, early); !decoded) return base::err(std::string(decoded.error()));
  return entry.run(call);
}

// Runs each of `cases` (argument texts) once from its tree and once from its text: the same
// answer, or the same failure text.
template <std::size_t N>
void expect_alike_from_text(const Registry& registry, TestApp& t, std::string_view cmd, const std::string (&cases)[N]) {
  for (const auto& args : cases) {
    // Printing through gtest escapes control characters, so a case with an embedded NUL or a line
    // break stays readable in the failure trace.
    SCOPED_TRACE(testing::PrintToString(args));
    auto tree = base::json::parse(args);
    auto text = fw::ArgsText::make(args);
    // Both readers must agree on what counts as valid JSON. A text that both refuse has no
    // arguments to run with, so the case ends there.
    ASSERT_EQ(tree.ok(), text.ok());
    if (!tree.ok()) continue;
    // The handler runs twice for each case, so one bound for this helper must give the same answer
    // both times and not depend on earlier calls.
    auto from_tree = run(registry, t, cmd, *tree);
    auto from_text = run(registry, t, cmd, *text);
    // When the two differ, exactly one has failed, and the message picks the error of that one. A
    // fatal failure here also ends the remaining cases.
    ASSERT_EQ(from_tree.ok(), from_text.ok()) << (from_tree.ok() ? from_text.error() : from_tree.error());
    if (from_tree.ok()) {
      // Only the JSON value is compared, so handlers used here must answer with JSON and not with
      // raw text.
      EXPECT_EQ(from_tree->value, from_text->value);
    } else {
      EXPECT_EQ(from_tree.error(), from_text.error());
    }
  }
}

// Binds one handler for each style of parameter list and answer, then calls them through `run`.
// The registry stays incomplete on purpose: `run` looks up single entries and never needs the full
// check.
TEST(TypedBinding, HandlersGetTheRowsValuesInTheirOwnParameters) {
  auto t = make_app();
  t.window("main", "tamblor://localhost/index.html");
  Registry registry;

  // app, window, `generation` u64, `name` string, `size` u64, `download` bool: by value, by
  // reference and moved in.
  registry.owner<Subsystem::attachments>().bind<"desktop_local_attachment_begin">(
      [](fw::App& app, const fw::Window& window, std::uint64_t generation, std::string name, const std::uint64_t& size,
         bool download) -> base::Result<Json> {
        EXPECT_TRUE(app.loop().is_main_thread());
        // Every parameter is echoed under its own name. `generation` and `size` have the same
        // type, so the distinct values 3 and 9 are what would reveal a swap.
        return Json{{"window", window.label()},
                    {"generation", generation},
                    {"name", std::move(name)},
                    {"size", size},
                    {"download", download}};
      });
  // The call's context ahead of the row (app, web view, `url` string), the string moved in.
  registry.owner<Subsystem::ai_handoff>().bind<"ai_handoff_open">(
      [](commands::Context& call, const fw::App&, const fw::Webview& page, std::string&& url) -> commands::Outcome {
        EXPECT_EQ(call.webview.label(), "main");
        // `run` sets only the spec, app and web view of the call, so there is no stop source
        // behind it.
        EXPECT_FALSE(call.stop.stop_possible());
        // The JSON text is pasted together without escaping, which works because neither the label
        // nor the URL used here contains a quote or backslash.
        return commands::Answer::raw_json("[\"" + page.label() + "\",\"" + url + "\"]");
      });
  // The shell's state, and a Status answer.
  registry.owner<Subsystem::shell>().bind<"get_tray_shortcut">([](desktop::DesktopState& state) -> base::Status {
    state.tray_shortcut = "Alt+T";
    return {};
  });
  // Not built: decoded first, then the owner's error.
  registry.owner<Subsystem::apple>().not_built<"desktop_intents_unready">();

  auto begun = run(registry, t, "desktop_local_attachment_begin",
                   Json{{"generation", 3}, {"name", "a.txt"}, {"size", 9}, {"download", true}});
  ASSERT_TRUE(begun) << begun.error();
  // Comparing the compact text, not the value, also pins the order of the members.
  EXPECT_EQ(base::json::compact(begun->value),
            R"({"window":"main","generation":3,"name":"a.txt","size":9,"download":true})");

  auto opened = run(registry, t, "ai_handoff_open", Json{{"url", "https://x.test/"}});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->kind, commands::Answer::Kind::raw);
  EXPECT_EQ(opened->raw.json, R"(["main","https://x.test/"])");

  auto shortcut = run(registry, t, "get_tray_shortcut", Json::object());
  ASSERT_TRUE(shortcut) << shortcut.error();
  EXPECT_EQ(shortcut->kind, commands::Answer::Kind::json);
  // An OK status carries no value, so the page receives JSON null. The handler's effect is visible
  // only in the application's state, read on the next line.
  EXPECT_TRUE(shortcut->value.is_null());
  EXPECT_EQ(t.app.state<desktop::DesktopState>().tray_shortcut, "Alt+T");

  // The missing key is reported ahead of the not-built error because decoding comes first. Only
  // the next call, with its arguments complete, gets as far as the owner's error.
  EXPECT_EQ(run(registry, t, "desktop_intents_unready", Json::object()).error(),
            "invalid args `sessionId` for command `desktop_intents_unready`: command desktop_intents_unready missing "
            "required key sessionId");
  EXPECT_EQ(run(registry, t, "desktop_intents_unready", Json{{"sessionId", "s"}}).error(),
            "DESKTOP_NOT_BUILT: Apple integrations");
}

// A list of strings reaches its handler whole; one longer than any a page sends is refused by
// its length before its elements are looked at (its commands run on the main thread).
TEST(TypedBinding, AListOfStringsIsBoundedByItsLength) {
  auto t = make_app();
  t.window("main", "tamblor://localhost/index.html");
  Registry registry;
  registry.owner<Subsystem::ai_handoff>().bind<"ai_handoff_plan_install">(
      [](const fw::Webview&, std::vector<std::string> hooks) -> base::Result<Json> {
        return Json{{"count", hooks.size()}, {"last", hooks.empty() ? "" : hooks.back()}};
      });
  // Builds n - 1 times "claude" followed by `last`, so n = 3 with 1 gives ["claude","claude",1].
  // Writing the bound as i + 1 < n keeps it from wrapping around at n = 0.
  auto hooks = [](std::size_t n, Json last) {
    Json list = Json::array();
    for (std::size_t i = 0; i + 1 < n; ++i) list.push_back("claude");
    list.push_back(std::move(last));
    return Json{{"hooks", std::move(list)}};
  };
  // Exactly 1024 entries are still accepted, and the 1000-character last one shows that the limit
  // counts elements, not characters.
  auto longest = run(registry, t, "ai_handoff_plan_install", hooks(1024, std::string(1000, 'x')));
  ASSERT_TRUE(longest) << longest.error();
  EXPECT_EQ(longest->value, (Json{{"count", 1024}, {"last", std::string(1000, 'x')}}));
  // The 1025 entries are all valid strings, so only the length can refuse them. The integer sits
  // last, behind two good elements, and a bare string is not taken as a list of one.
  const std::pair<Json, std::string> refused[] = {
      {hooks(1025, "codex"), "invalid length 1025, expected a sequence of at most 1024 strings"},
      {hooks(3, 1), "invalid type: integer 1, expected a string"},
      {Json{{"hooks", "claude"}}, "invalid type: string \"claude\", expected a sequence"},
  };
  for (const auto& [args, reason] : refused) {
    auto r = run(registry, t, "ai_handoff_plan_install", args);
    ASSERT_FALSE(r) << args.dump().substr(0, 80);
    EXPECT_EQ(r.error(), "invalid args `hooks` for command `ai_handoff_plan_install`: " + reason);
  }
}

// The request record of a call whose arguments came as text reads as the same record from
// the tree: the body on the byte-array fast path, everything else as the tree's decoder
// reads it, the same failure texts included.
TEST(TextArguments, TheRequestRecordReadsAlikeFromTextAndFromTheTree) {
  auto t = make_app();
  t.window("main", "tamblor://localhost/index.html");
  Registry registry;
  registry.owner<Subsystem::bridge>().bind<"desktop_http_request">(
      [](fw::App&, fw::Window&, desktop_http::DesktopHttpRequest r) -> base::Result<Json> {
        Json headers = Json::array();
        for (auto& [name, value] : r.headers) headers.push_back(Json::array({name, value}));
        // An absent body is echoed as null and an empty one as [], so the comparison can tell the
        // two apart.
        return Json{{"id", r.request_id}, {"generation", r.generation}, {"path", r.path},
                    {"method", r.method}, {"headers", headers},         {"body", r.body ? Json(*r.body) : Json()}};
      });
  // `run` passes on whichever form it is given without looking at this flag, so the comparison
  // below would not notice if the binding stopped asking for text.
  EXPECT_TRUE(registry.entry(*commands::find_command("desktop_http_request")).args_as_text);

  // The body is pasted in as raw text, which lets a case hold malformed JSON. The generation is
  // 2^64 - 1, the largest the field can hold, and would lose digits if read through a double.
  auto with_body = [](const std::string& body) {
    return R"({"request":{"requestId":"r1","generation":18446744073709551615,"path":"/api/trpc/x","method":"POST",)"
           R"("headers":[["a","b"]],"body":)" +
           body + "}}";
  };
  // No expected answers are listed, only agreement is tested. The cases cover the byte limits 0
  // and 255 with their neighbours, whole numbers written as 1.0 or 1e2, repeated keys, and records
  // given as positional arrays. The NUL case needs its explicit length of 28, since the string
  // would otherwise end after "[1,".
  const std::string cases[] = {
      with_body("[]"),
      with_body("[ ]"),
      with_body(" [ 1 ,\n\t2 ] "),
      with_body("[0,255]"),
      with_body("[256]"),
      with_body("[-1]"),
      with_body("[1.0]"),
      with_body("[1e2]"),
      with_body(R"(["1"])"),
      with_body("[[1]]"),
      with_body("[null]"),
      with_body("null"),
      with_body("{}"),
      with_body(R"("AAE=")"),
      with_body("[01]"),
      with_body("[1,2,]"),
      std::string("{\"request\":{\"body\":[1,\0 2]}}", 28),
      with_body("[0]").replace(1, 0, "\"x\":\"\\u0000\","),
      R"({"request":{"requestId":"r1","generation":1,"path":"/a","path":"/b","method":"GET","headers":[],"body":[1],"body":[2,3]}})",
      R"({"request":{"generation":1,"method":"GET","headers":[]}})",
      R"({"request":["r1",7,"/p","GET",[],[1,2]]})",
      R"({"request":["r1",7,"/p","GET",[]]})",
      R"({"request":["r1",7,"/p","GET",[],null,0]})",
      R"({"request":"r1"})",
      R"({"request":null})",
      R"({})",
      "[]",
      R"({"request":{"requestId":"r1","generation":-1,"path":"/p","method":"GET","headers":[]}})",
      R"({"request":{"requestId":"r1","generation":1,"path":"/p","method":"GET","headers":[["a"]]}})",
  };
  expect_alike_from_text(registry, t, "desktop_http_request", cases);
}

// The chunk writes read their bytes on the fast path; every member, and every failure text,
// reads as from the tree.
TEST(TextArguments, ChunkWritesReadAlikeFromTextAndFromTheTree) {
  auto t = make_app();
  t.window("main", "tamblor://localhost/index.html");
  Registry registry;
  auto startup = registry.owner<Subsystem::startup>();
  // The file number is 32 bits wide and the offset 64, so the two have different upper limits in
  // the cases below.
  startup.bind<"desktop_migration_append">([](fw::App&, fw::Window&, const std::string& run, std::uint32_t file,
                                              std::uint64_t offset, const std::vector<std::uint8_t>& bytes,
                                              const std::string& sha) -> base::Result<Json> {
    return Json{{"run", run}, {"file", file}, {"offset", offset}, {"bytes", bytes}, {"sha", sha}};
  });
  startup.bind<"desktop_migration_append_manifest">([](fw::App&, fw::Window&, const std::string& run,
                                                       std::uint64_t offset, const std::vector<std::uint8_t>& bytes,
                                                       const std::string& sha) -> base::Result<Json> {
    return Json{{"run", run}, {"offset", offset}, {"bytes", bytes}, {"sha", sha}};
  });
  for (const char* cmd : {"desktop_migration_append", "desktop_migration_append_manifest"})
    EXPECT_TRUE(registry.entry(*commands::find_command(cmd)).args_as_text) << cmd;

  // All three values are inserted as raw text, so a case can give a number out of range or of the
  // wrong type.
  auto blob = [](const std::string& file, const std::string& offset, const std::string& bytes) {
    return R"({"runId":"r","fileId":)" + file + R"(,"offset":)" + offset + R"(,"bytes":)" + bytes + R"(,"sha256":"s"})";
  };
  // 4294967295 is the largest 32-bit file number and 4294967296 the first one past it. The
  // `replace` case inserts a second "bytes" member ahead of the first, giving [2] and then [1],
  // and both forms must settle on the same one.
  const std::string cases[] = {
      blob("0", "0", "[]"),
      blob("0", "0", " [ 0 , 255 ] "),
      blob("4294967295", "18446744073709551615", "[1,2,3]"),
      blob("4294967296", "0", "[1]"),
      blob("-1", "0", "[1]"),
      blob("0", "-1", "[1]"),
      blob("0", "1.5", "[1]"),
      blob("0", "0", "[256]"),
      blob("0", "0", "[-1]"),
      blob("0", "0", "[1.0]"),
      blob("0", "0", "[1e0]"),
      blob("0", "0", R"(["1"])"),
      blob("0", "0", "[[1]]"),
      blob("0", "0", "null"),
      blob("0", "0", R"("AQI=")"),
      blob("0", "0", "{}"),
      blob("0", "0", "[1]").replace(1, 0, R"("bytes":[2],)"),
      R"({"runId":"r","fileId":0,"offset":0,"sha256":"s"})",
      R"({"runId":"r","fileId":0,"offset":0,"bytes":[1]})",
      R"({"runId":7,"fileId":0,"offset":0,"bytes":[1],"sha256":"s"})",
      R"({"runId":"r","offset":0,"bytes":[1],"sha256":"s"})",
      R"({})",
      R"([])",
      R"("x")",
  };
  expect_alike_from_text(registry, t, "desktop_migration_append", cases);
  // This handler takes no file number, so here the `fileId` variations check that both forms treat
  // that member alike.
  expect_alike_from_text(registry, t, "desktop_migration_append_manifest", cases);
}

}  // namespace
}  // namespace core_test
