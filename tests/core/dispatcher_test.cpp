// The command surface as the pages see it: every one of the 81 signatures, decoded in its
// order, with the exact failure texts; names that are not commands; where each command runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "core/commands.h"
#include "fixture.h"

namespace core_test {
namespace {

// name | parameters in decoding order | how it runs
constexpr const char* SIGNATURES = R"(
hide_quick_add | app, session u64? | main 
get_tray_shortcut | shell state | main 
set_tray_shortcut | app, shortcut string? | main 
get_quick_add_shortcut | shell state | main 
set_quick_add_shortcut | app, shortcut string? | main 
get_quick_add_session | app | main 
set_quick_add_draft | app, window, ownerId string?, draft string | main 
get_quick_add_draft | app, window | main 
desktop_settings_ready | app, window | main 
desktop_get_preferences | app, window | main 
desktop_set_tray_visible | app, window, visible bool | main 
desktop_set_autostart | app, window, enabled bool | main 
desktop_get_app_offline | app, window | main 
desktop_set_app_offline | app, window, enabled bool | main 
desktop_get_environment | app, window | main 
desktop_set_environment | app, window, environment string, localUrl string | task 
desktop_open_developer_settings | app, window | task 
get_session_cookie_diagnostics | app | task 
desktop_record_boot | app, window, event JSON | main 
desktop_record_input_focus | app, window, event InputEvent, inputKind InputKind | main 
desktop_send_notification | app, window, id string, title string, body string, thingId string? | task, blocking job 
desktop_notification_ready | app, window | main 
desktop_notification_acknowledge | app, window, token u64 | main 
desktop_open_notification_settings | app | main 
desktop_notification_permission | none | task, blocking job 
desktop_request_notification_permission | none | task, blocking job 
desktop_http_request | app, window, request DesktopHttpRequest | task 
desktop_http_cancel | app, window, requestId string, generation u64 | main 
desktop_open_login | app, window | main 
desktop_login_context | app, window | main 
desktop_login_confirm | app, window | task 
desktop_login_pending | app, window | main 
desktop_login_lock | app, window, attemptId u64 | main 
desktop_login_commit | app, window, attemptId u64, outcome string | task 
desktop_login_cancel | app, window, attemptId u64 | task 
desktop_sync_subscribe | app, window, generation u64, subscriptionId string, channel channel | task 
desktop_sync_unsubscribe | app, window, generation u64, subscriptionId string | main 
desktop_migration_begin | app, window, ownerId string, localSession JSON | main 
desktop_migration_append | app, window, runId string, fileId u32, offset u64, bytes bytes, sha256 string | main 
desktop_migration_append_manifest | app, window, runId string, offset u64, bytes bytes, sha256 string | main 
desktop_migration_stage | app, window, runId string, descriptor ManifestDescriptor | main 
desktop_migration_source_progress | app, window, failed bool | main 
desktop_migration_source_restart | app, window, runId string | main 
desktop_migration_target_context | app, window | main 
desktop_migration_read_manifest | app, window, runId string | main 
desktop_migration_read_manifest_chunk | app, window, runId string, offset u64, length usize | main 
desktop_migration_read_chunk | app, window, runId string, fileId u32, offset u64, length usize | main 
desktop_migration_imported | app, window, runId string | main 
desktop_migration_verified | app, window, runId string | main 
desktop_migration_restart | app, window, runId string | main 
desktop_migration_status | app, window | main 
desktop_migration_retry | app, window | main 
desktop_migration_continue_legacy | app, window | main 
desktop_offline_bootstrap_v1 | app, window | main 
desktop_identity_status | app, window | main 
desktop_local_identity_flushed | app, window, epoch u64 | main 
desktop_attachment_upload_begin | app, window, generation u64, uploadId string, metadata UploadMetadata | task 
desktop_attachment_upload_write | app, window, generation u64, uploadId string, offset u64, bytes bytes | task 
desktop_attachment_upload_finish | app, window, generation u64, uploadId string | task 
desktop_attachment_upload_cancel | app, window, generation u64, uploadId string | main 
desktop_attachment_begin | app, window, generation u64, downloadId string, storageKey string | task 
desktop_attachment_read | app, window, generation u64, downloadId string | task 
desktop_attachment_cancel | app, window, generation u64, downloadId string | main 
desktop_local_attachment_begin | app, window, generation u64, name string, size u64, download bool | main 
desktop_local_attachment_write | app, window, generation u64, id string, offset u64, bytes bytes | main 
desktop_local_attachment_finish | app, window, generation u64, id string | task, blocking job 
desktop_local_attachment_cancel | app, window, generation u64, id string | main 
desktop_intents_ready | app, window, ownerId string?, sessionId string | main 
desktop_intents_pull | app, window, ownerId string?, sessionId string | main 
desktop_intents_validate | app, window, requestId string, ownerId string, sessionId string | main 
desktop_intents_resolve | app, window, requestId string, ownerId string, sessionId string, result JSON | main 
desktop_intents_unready | app, window, sessionId string | main 
import_apple_calendar | app, window, params apple_calendar::AppleCalendarImportParams | task, main-thread job 
ai_handoff_install | web view, hooks string[], deviceId string, deviceName string, deviceKey string, apiBase string | main 
ai_handoff_uninstall | web view, hooks string[], removeKey bool | main 
ai_handoff_plan_install | web view, hooks string[] | main 
ai_handoff_local_status | web view | main 
ai_handoff_probe_apps | web view | main 
ai_handoff_machine_id | web view | main 
ai_handoff_device_name | web view | main 
ai_handoff_open | app, web view, url string | main 
)";

// One entry of a row's parameter list. `key` is the member the page sends, and `type` is spelled
// as in the table, where a trailing "?" marks a member that may be missing or null.
struct Param {
  std::string key;  // empty for app, window, web view, shell state
  std::string type;
};

// One parsed row of the table; `runs` is the text of its third column, which the tests compare
// word for word.
struct Signature {
  std::string name;
  std::vector<Param> params;
  std::string runs;
  // Picks the parameters that are read from the page's arguments, in decoding order. The pointers
  // lead into this object's own `params`, so they hold only while the signature exists and its
  // list is unchanged.
  std::vector<const Param*> keyed() const {
    std::vector<const Param*> out;
    for (const auto& p : params) {
      if (!p.key.empty()) out.push_back(&p);
    }
    return out;
  }
};

// Removes spaces only; a tab in the table would stay part of the name or type.
std::string trim(std::string s) {
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Parses the table in three steps: lines, then columns at "|", then parameters at ",". For this
// reason no type in the table may contain a comma, while the third column may, as in "task,
// blocking job".
std::vector<Signature> signatures() {
  std::vector<Signature> out;
  std::istringstream in(SIGNATURES);
  std::string line;
  while (std::getline(in, line)) {
    // The raw string starts with a line end, so the first line read is empty.
    if (trim(line).empty()) continue;
    std::vector<std::string> cols;
    std::stringstream ls(line);
    std::string col;
    while (std::getline(ls, col, '|')) cols.push_back(trim(col));
    Signature s;
    // at() throws when a row has too few columns, so a damaged row fails the test instead of being
    // read as something else.
    s.name = cols.at(0);
    s.runs = cols.at(2);
    if (cols.at(1) != "none") {
      std::stringstream ps(cols.at(1));
      std::string p;
      while (std::getline(ps, p, ',')) {
        p = trim(p);
        auto space = p.find(' ');
        // These are recognised by their full text before anything is split. "web view" has a space
        // of its own and would otherwise become a key "web" of type "view".
        if (p == "app" || p == "window" || p == "web view" || p == "shell state") {
          s.params.push_back({"", p});
        } else {
          // Splits at the first space: "session u64?" becomes the key "session" with the type
          // "u64?".
          s.params.push_back({p.substr(0, space), p.substr(space + 1)});
        }
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

// A value the type accepts.
Json valid_value(const std::string& type) {
  if (type == "string" || type == "string?") return "text";
  // 7 fits every integer width in the table, so one value serves them all.
  if (type == "u64" || type == "usize" || type == "u32" || type == "u64?") return 7;
  if (type == "bool") return true;
  // 0 and 255 are the two ends of a byte's range.
  if (type == "bytes") return Json::array({0, 1, 255});
  if (type == "string[]") return Json::array({"a", "b"});
  if (type == "JSON") return Json{{"any", Json::array({1, "x"})}};
  if (type == "InputEvent") return "keydown";
  if (type == "InputKind") return "contenteditable";
  if (type == "DesktopHttpRequest")
    return Json{{"requestId", "r:1"},
                {"generation", 1},
                {"path", "/api/x"},
                {"method", "GET"},
                {"headers", Json::array({Json::array({"accept", "application/json"})})},
                {"body", nullptr}};
  if (type == "UploadMetadata")
    return Json{
        {"thingId", "t"}, {"attachmentId", "a"}, {"fileName", "f.txt"}, {"contentType", "text/plain"}, {"size", 3}};
  if (type == "ManifestDescriptor") return Json{{"size", 10}, {"sha256", std::string(64, 'a')}};
  // An empty object is enough, as none of this record's members is required.
  if (type == "apple_calendar::AppleCalendarImportParams") return Json::object();
  // A type added to the table without a value here fails the test by name. Channels are missing on
  // purpose: they need an open page, so valid_args makes them.
  ADD_FAILURE() << "no valid value for " << type;
  return nullptr;
}

// Values the type refuses, with the decoder's reason for each (or its start, for a record).
std::vector<std::pair<Json, std::string>> invalid_values(const std::string& type) {
  using V = std::vector<std::pair<Json, std::string>>;
  if (type == "string" || type == "string?")
    return V{{1, "invalid type: integer 1, expected a string"},
             {false, "invalid type: boolean false, expected a string"}};
  if (type == "u64" || type == "usize" || type == "u64?") {
    // An optional number reports the same type name as a required one, so "u64?" gives "u64" in
    // the text, while "usize" keeps its own name.
    const std::string t = type == "usize" ? "usize" : "u64";
    return V{{-1, "invalid value: integer -1, expected " + t},
             {1.5, "invalid type: floating point 1.5, expected " + t},
             {"1", "invalid type: string \"1\", expected " + t},
             {1e3, "invalid type: floating point 1000.0, expected " + t}};
  }
  // 4294967296 is 2 to the power of 32, one more than a u32 can hold. It is reported as an invalid
  // value, and text as an invalid type.
  if (type == "u32")
    return V{{4294967296ULL, "invalid value: integer 4294967296, expected u32"},
             {"1", "invalid type: string \"1\", expected u32"}};
  if (type == "bool")
    return V{{"true", "invalid type: string \"true\", expected a boolean"},
             {1, "invalid type: integer 1, expected a boolean"}};
  if (type == "bytes")
    return V{{Json{{"0", 1}}, "invalid type: map, expected a sequence"},
             {Json::array({1, 256}), "invalid value: integer 256, expected u8"},
             {Json::array({-1}), "invalid value: integer -1, expected u8"}};
  if (type == "string[]")
    return V{{"a", "invalid type: string \"a\", expected a sequence"},
             {Json::array({1}), "invalid type: integer 1, expected a string"}};
  // Variant names are case-sensitive, so the capitals are refused. The expected text stops at the
  // first backtick of the list, which leaves the variants themselves unpinned.
  if (type == "InputEvent" || type == "InputKind")
    return V{{"KEYDOWN", "unknown variant `KEYDOWN`, expected one of `"},
             {3, "invalid type: integer 3, expected enum " + type}};
  // The request record also has an array form: its first element must be the id.
  if (type == "DesktopHttpRequest")
    return V{{Json::array({1}), "invalid type: integer 1, expected a string"},
             {"x", "invalid type: string \"x\", expected struct " + type},
             {Json::object(), "missing field `"}};
  // The metadata also has an array form, whose first element must be the thing's id.
  if (type == "UploadMetadata")
    return V{{"x", "invalid type: string \"x\", expected struct " + type}, {Json::object(), "missing field `"}};
  // The descriptor also has a two-element array form.
  if (type == "ManifestDescriptor")
    return V{{Json::array({1}), "invalid length 1, expected struct ManifestDescriptor with 2 elements"},
             {"x", "invalid type: string \"x\", expected struct " + type},
             {Json::object(), "missing field `"}};
  if (type == "apple_calendar::AppleCalendarImportParams")
    return V{{Json{{"days", "30"}}, "invalid type: string \"30\", expected i64"}};
  // The empty reasons mean that only the start of the message, up to the parameter's name and the
  // command's, is compared for a channel.
  if (type == "channel") return V{{5, ""}, {"__CHANNEL__:999999", ""}};
  return {};  // JSON takes anything
}

// Builds the failure text that all decoding errors share. With an empty reason it gives just the
// common start, which the tests use when the decoder's own words do not matter.
std::string invalid_args(const Signature& s, const Param& p, const std::string& reason) {
  return "invalid args `" + p.key + "` for command `" + s.name + "`: " + reason;
}

// Every handler answers where it ran; task handlers wait until the dispatcher has returned.
std::atomic<bool> g_dispatcher_returned{false};

// Stands in for every command and reports what the dispatcher did: which command it chose, the
// thread, whether the dispatcher had returned, and how many arguments were decoded.
core::Outcome reached(core::Call& call) {
  const bool on_main = call.app.loop().is_main_thread();
  // Without this wait a quick task could answer before the flag is set, and "afterDispatch" would
  // vary from run to run. Commands run directly on the main thread must not wait: the dispatcher
  // returns only after them, so they would spin until the deadline.
  if (call.spec->runs == core::Runs::task || call.spec->runs == core::Runs::task_blocking_job) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!g_dispatcher_returned.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  Json out = Json::object();
  out["reached"] = std::string(call.spec->name);
  out["main"] = on_main;
  out["afterDispatch"] = g_dispatcher_returned.load();
  out["args"] = call.args.size();
  return core::Answer::of(out);
}

// Puts the same handler behind every command, so the tests that use this table look at decoding
// and dispatch alone, not at the product's behaviour.
core::HandlerTable reaching_table() {
  core::HandlerTable t{};
  t.fill(reached);
  return t;
}

// Runs page calls through the real dispatcher with the reporting handlers. The flag is cleared
// before each dispatch and set after it, and there is one flag for the whole process, so a test
// should let one call finish before it makes the next.
class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = reaching_table();
    app_ = make_app([this](fw::Invoke&& invoke) {
      g_dispatcher_returned = false;
      bool recognised = core::dispatch_with(table_, std::move(invoke));
      g_dispatcher_returned = true;
      return recognised;
    });
    app_.window("main", "tamblor://localhost/index.html");
  }

  // Arguments that decode for every keyed parameter of `s`.
  Json valid_args(const Signature& s) {
    Json args = Json::object();
    for (const Param* p : s.keyed()) {
      // A channel has to be open on the calling page to decode, so every set of arguments opens a
      // new one on the main page.
      args[p->key] = p->type == "channel" ? Json(app_.control().open_channel("main")) : valid_value(p->type);
    }
    return args;
  }

  // Declared before the app so that it is destroyed after it: the app's dispatcher function reads
  // this table through `this`.
  core::HandlerTable table_;
  TestApp app_;
};

TEST_F(Dispatcher, TheTableHasExactlyTheEightyOneCommands) {
  auto sigs = signatures();
  // Equal counts on both sides, with every row found among the commands, leave no room for a
  // command that the table does not list, as long as no row appears twice.
  ASSERT_EQ(sigs.size(), 81u);
  ASSERT_EQ(core::all_commands().size(), 81u);
  for (const auto& s : sigs) EXPECT_NE(core::find_command(s.name), nullptr) << s.name;
}

TEST_F(Dispatcher, EverySignatureDecodesInItsOrderWithTheExactFailureTexts) {
  for (const auto& s : signatures()) {
    SCOPED_TRACE(s.name);
    const auto keyed = s.keyed();

    // All members present and valid: the handler runs, with one argument per keyed parameter.
    auto ok = app_.call("main", s.name, valid_args(s));
    ASSERT_TRUE(ok.ok) << ok.text;
    EXPECT_EQ(ok.json()["reached"], s.name);
    // Only keyed parameters count as arguments; the app, window, web view and shell state are not
    // among them.
    EXPECT_EQ(ok.json()["args"], keyed.size());

    // Extra members are ignored.
    Json extra = valid_args(s);
    extra["unusedMember"] = "x";
    EXPECT_TRUE(app_.call("main", s.name, extra).ok);

    for (std::size_t i = 0; i < keyed.size(); ++i) {
      const Param& p = *keyed[i];
      SCOPED_TRACE(p.key);
      // The mark is part of the type's text, as in "string?", and decides what the missing and
      // null cases below expect.
      const bool optional = p.type.back() == '?';

      // Missing member: required ones fail with the missing-key text; optional ones give no value.
      Json args = valid_args(s);
      args.erase(p.key);
      auto missing = app_.call("main", s.name, args);
      if (optional) {
        EXPECT_TRUE(missing.ok) << missing.text;
      } else {
        EXPECT_FALSE(missing.ok);
        // Compared as a whole, since this text depends on nothing but the command and the key.
        EXPECT_EQ(missing.text, invalid_args(s, p, "command " + s.name + " missing required key " + p.key));
      }

      // Null: no value for an optional member, a type failure for a required one (JSON takes it).
      args = valid_args(s);
      args[p.key] = nullptr;
      auto null = app_.call("main", s.name, args);
      // A JSON parameter takes null as an ordinary value, so it succeeds here although its missing
      // member is an error above.
      if (optional || p.type == "JSON") {
        EXPECT_TRUE(null.ok) << null.text;
      } else {
        EXPECT_FALSE(null.ok);
        // rfind with position 0 matches only at the start, so this asks whether the text begins
        // with the common part and leaves the decoder's reason open.
        EXPECT_EQ(null.text.rfind(invalid_args(s, p, ""), 0), 0u) << null.text;
      }

      // Wrong type or out of range: the decoder's reason.
      for (const auto& [value, reason] : invalid_values(p.type)) {
        args = valid_args(s);
        args[p.key] = value;
        auto bad = app_.call("main", s.name, args);
        EXPECT_FALSE(bad.ok) << base::json::compact(value);
        EXPECT_EQ(bad.text.rfind(invalid_args(s, p, reason), 0), 0u) << bad.text;
      }
    }

    // Every keyed member wrong at once: the first one in the row's order is the one reported.
    if (!keyed.empty()) {
      Json args = Json::object();
      // An array holding an empty object suits none of the typed parameters, not even the records
      // with an array form, because their first element or their length is wrong. Only JSON
      // accepts it.
      for (const Param* p : keyed) args[p->key] = Json::array({Json::object()});
      auto first = app_.call("main", s.name, args);
      // A JSON parameter in front accepts the value, so the error would have to come from the
      // second one. When JSON is the only keyed parameter, as in desktop_record_boot, nothing is
      // refused and there is no text to compare.
      if (keyed.front()->type == "JSON") {
        if (keyed.size() > 1) {
          EXPECT_EQ(first.text.rfind(invalid_args(s, *keyed[1], ""), 0), 0u) << first.text;
        }
      } else {
        EXPECT_EQ(first.text.rfind(invalid_args(s, *keyed.front(), ""), 0), 0u) << first.text;
      }
    }

    // A byte body: the first keyed parameter fails; a command without one runs.
    auto bytes = app_.call("main", s.name, std::vector<uint8_t>{1, 2, 3});
    if (keyed.empty()) {
      EXPECT_TRUE(bytes.ok) << bytes.text;
    } else {
      // This holds even when the first parameter is optional: hide_quick_add may leave out
      // "session" in an object, but a byte body is refused for it.
      EXPECT_EQ(bytes.text, invalid_args(s, *keyed.front(),
                                         "command " + s.name + " expected a value for key " + keyed.front()->key +
                                             " but the IPC call used a bytes payload"));
    }
  }
}

TEST_F(Dispatcher, NamesThatAreNotCommandsEndInTheNotFoundText) {
  // Near misses of real names: a letter too many or too few, other capitals, spaces at either end,
  // a non-ASCII ending. The entry with a length of 21 keeps the zero byte after the 20 letters,
  // which would be lost if the string were built from the bare literal.
  const std::vector<std::string> names = {
      "",
      "hide_quick_ad",                             // 13 bytes
      "desktop_request_notification_permissions",  // 40 bytes
      "Desktop_http_request",
      "desktop_http_request ",
      " desktop_http_request",
      "DESKTOP_HTTP_REQUEST",
      "desktop_http_reques\xc3\xa9",
      std::string("desktop_http_request\0", 21),
      "desktop_http_requesx",  // same length as a command
  };
  for (const auto& name : names) {
    auto a = app_.call("main", name);
    EXPECT_FALSE(a.ok) << name;
    // The name comes back unaltered, so the empty one leaves two spaces in a row and the zero byte
    // stays in the text.
    EXPECT_EQ(a.text, "Command " + name + " not found");
  }
}

TEST_F(Dispatcher, CommandsRunWhereTheirRowSaysAndTasksAnswerAfterTheDispatcherReturned) {
  for (const auto& s : signatures()) {
    SCOPED_TRACE(s.name);
    auto a = app_.call("main", s.name, valid_args(s));
    ASSERT_TRUE(a.ok) << a.text;
    auto j = a.json();
    if (s.runs == "main") {
      // A main command runs inside the dispatcher's own call, so its answer is made before the
      // dispatcher returns.
      EXPECT_TRUE(j["main"]);
      EXPECT_FALSE(j["afterDispatch"]);
    } else if (s.runs == "task, main-thread job") {
      EXPECT_TRUE(j["main"]);  // posted to the main thread by its task
      EXPECT_TRUE(j["afterDispatch"]);
    } else {
      // Covers both "task" and "task, blocking job": either way the handler is off the main
      // thread.
      EXPECT_FALSE(j["main"]);
      EXPECT_TRUE(j["afterDispatch"]);
    }
  }
}

TEST_F(Dispatcher, ATaskCommandsDecodingFailureArrivesFromTheTask) {
  auto pending = app_.control().page_call("main", "desktop_login_commit", Json{{"attemptId", 1}});
  // Passes in two ways: the dispatcher has returned, or it has not and there is no answer yet.
  // Only an answer given from inside the dispatcher breaks it.
  EXPECT_TRUE(g_dispatcher_returned.load() || !pending.answered());
  auto a = pending.wait(app_.app);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text,
            "invalid args `outcome` for command `desktop_login_commit`: command desktop_login_commit missing required "
            "key outcome");
}

// The calling page's channels are main-thread only: a task command's channel is looked up when
// the call arrives, on the main thread, and the task decodes with what was found. With every
// worker of the task pool held, the page drops the channel after its call; the task, let go,
// still has the channel it was handed.
TEST_F(Dispatcher, ATaskCommandsChannelIsLookedUpOnTheMainThreadWhenTheCallArrives) {
  // Shared with the spawned tasks by value, because some of them may still be looking at it after
  // the test body has ended.
  auto release = std::make_shared<std::atomic<bool>>(false);
  for (int i = 0; i < 16; ++i) {  // more than the pool has workers
    app_.app.tasks().spawn([release] {
      // The deadline lets the pool recover if the test stops before it sets the flag.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!release->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    });
  }
  const std::string ref = app_.control().open_channel("main");
  // The reference ends in a colon and the channel's number, the same form as "__CHANNEL__:999999"
  // below; closing needs the number alone.
  const auto id = static_cast<uint32_t>(std::stoul(ref.substr(ref.find(':') + 1)));
  auto pending = app_.control().page_call("main", "desktop_sync_subscribe",
                                          Json{{"generation", 1}, {"subscriptionId", "s"}, {"channel", ref}});
  // The order matters here: the call is made, the channel closed, and only then are the workers
  // let go. A lookup made inside the task would find no channel, and the call would fail.
  app_.control().close_channel("main", id);
  release->store(true);
  auto a = pending.wait(app_.app, std::chrono::seconds(20));
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->ok) << a->text;
  EXPECT_EQ(a->json()["reached"], "desktop_sync_subscribe");
  EXPECT_EQ(a->json()["main"], false);

  // A bad channel still fails in its own turn: after an earlier bad member, that member's text.
  auto earlier = app_.call("main", "desktop_sync_subscribe",
                           Json{{"generation", "1"}, {"subscriptionId", "s"}, {"channel", "__CHANNEL__:999999"}});
  // Both "generation" and the channel are wrong, and the one that is first in the row's order is
  // reported, although the channel was looked up before the task began.
  EXPECT_EQ(earlier.text.rfind("invalid args `generation` for command `desktop_sync_subscribe`: ", 0), 0u)
      << earlier.text;
  auto own = app_.call("main", "desktop_sync_subscribe",
                       Json{{"generation", 1}, {"subscriptionId", "s"}, {"channel", "__CHANNEL__:999999"}});
  EXPECT_EQ(own.text, "invalid args `channel` for command `desktop_sync_subscribe`: the page has no channel 999999");
}

// Hostile arguments: nested past the reader's limit, a call is refused under its id before
// any handler; at the limit it reaches its handler; a long text is quoted only in part.
TEST_F(Dispatcher, HostileArgumentsAreRefusedBriefly) {
  // Gives n opening and n closing brackets, which is well-formed JSON, so the depth is the only
  // thing wrong with it.
  auto nested = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  std::vector<std::string> scripts;
  app_.control().watch_page("main", [&](const std::string& s) { scripts.push_back(s); });
  // Sent as raw text in the form a page's message has, with the invoke key, so that the reader
  // itself meets the deep nesting.
  app_.control().page_message("main", R"({"kind":"invoke","id":1,"cmd":"desktop_record_boot","key":")" +
                                          app_.control().invoke_key() + R"(","args":{"event":)" + nested(100000) +
                                          "}}");
  app_.app.loop().pump();
  // The watcher refers to the local `scripts`, so it is taken away before the remaining calls
  // produce more.
  app_.control().watch_page("main", {});
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_NE(scripts[0].find(R"("ok":false,"error":"the call is not well-formed JSON: nesting deeper than 128 levels")"),
            std::string::npos)
      << scripts[0];

  // The message, its arguments and the event are three of the 128 levels.
  auto deepest = app_.call("main", "desktop_record_boot", Json{{"event", *base::json::parse(nested(126))}});
  EXPECT_TRUE(deepest.ok) << deepest.text;

  // The channel is missing as well, but "generation" comes first in the row, so its type error is
  // the one seen.
  auto long_text = app_.call("main", "desktop_sync_subscribe",
                             Json{{"generation", std::string(1u << 20, '7')}, {"subscriptionId", "s"}});
  EXPECT_FALSE(long_text.ok);
  EXPECT_EQ(long_text.text.rfind("invalid args `generation` for command `desktop_sync_subscribe`: invalid type: string "
                                 "\"7777",
                                 0),
            0u);
  // The text sent was 1,048,576 digits long, so an answer this short can hold only its beginning.
  EXPECT_LT(long_text.text.size(), 200u);
}

// With the product's handlers.
class ProductHandlers : public ::testing::Test {
 protected:
  void SetUp() override { app_ = make_app(); }
  TestApp app_;
};

TEST(MigrationStatus, StallsAfterTwentyWholeSecondsWithoutProgress) {
  base::ManualClock clock;
  // The clock is passed in when the app is made, so the twenty seconds are stepped by hand and the
  // test does not wait.
  auto t = make_app(core::dispatch_command, clock);
  t.window("offline-migration-control", "tamblor-migration://localhost/index.html");
  auto stalled = [&] { return t.call("offline-migration-control", "desktop_migration_status").json()["stalled"]; };
  clock.advance(std::chrono::milliseconds(19999));
  EXPECT_EQ(stalled(), false);
  // 19,999 ms and 1 ms make exactly 20,000, and that already counts as stalled: the limit itself
  // is included.
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(stalled(), true);
}

TEST_F(ProductHandlers, FixedAnswersOfTheShellAndTheMigrationStatus) {
  app_.window("main", "tamblor://localhost/index.html");
  EXPECT_EQ(app_.call("main", "desktop_record_boot", Json{{"event", 1}}).text, "BOOT_DIAGNOSTICS_UNAVAILABLE");
  EXPECT_EQ(app_.call("main", "desktop_record_input_focus", Json{{"event", "input"}, {"inputKind", "text"}}).text,
            "Input diagnostics are only available in the development main window");
  auto tray = app_.call("main", "get_tray_shortcut");
  EXPECT_TRUE(tray.ok);
  // With no shortcut set the answer is a success holding null, not an error.
  EXPECT_EQ(tray.text, "null");
  // Written straight into the app's state, so the next line tests reading the shortcut without
  // registering one.
  app_.app.state<desktop::DesktopState>().quick_add_shortcut = "Alt+Space";
  EXPECT_EQ(app_.call("main", "get_quick_add_shortcut").json(), "Alt+Space");

  // The migration status answers only the control window at its exact page.
  EXPECT_EQ(app_.call("main", "desktop_migration_status").text, "DESKTOP_CALLER_DENIED");
  app_.window("offline-migration-control", "tamblor-migration://localhost/index.html");
  auto status = app_.call("offline-migration-control", "desktop_migration_status");
  ASSERT_TRUE(status.ok) << status.text;
  EXPECT_EQ(status.text, R"({"message":"正在准备本机入口…","stalled":false,"canContinue":false})");
  // Both the label and the address differ from the accepted window, the address only by its query.
  app_.window("offline-migration-control-2", "tamblor-migration://localhost/index.html?x");
  EXPECT_EQ(app_.call("offline-migration-control-2", "desktop_migration_status").text, "DESKTOP_CALLER_DENIED");
}

}  // namespace
}  // namespace core_test
