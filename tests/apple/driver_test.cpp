// The headless driver's intent line: an intent runs through the real queue and the test,
// as the main window's page, takes and answers its requests.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/json.h"
#include "base/temp_dir.h"
#include "config/build_settings.h"

// Spawns the headless binary as a child process and exchanges one JSON object per line with it
// over two pipes. The child's life is tied to one object: construction starts it, sending writes a
// line, waiting reads lines until one fits, destruction stops and reaps it. Lines that do not fit
// are dropped, so a test has to wait for them in the order the child prints them. Without
// TAMBLOR_HEADLESS_BIN nothing below is compiled.
extern char** environ;

#ifdef TAMBLOR_HEADLESS_BIN
namespace {

using Json = base::json::Json;

// The driver as a child with its standard input and output on pipes.
class Driver {
 public:
  explicit Driver(const base_test::TempDir& dir) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child must not keep the parent's ends: holding in[1] itself, it would never see end of
    // file on its standard input.
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // Changes this process's own environment, which the child receives through environ, so it has
    // to come before the spawn.
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    const std::string socket_dir = dir.path().string();
    char* argv[] = {const_cast<char*>(TAMBLOR_HEADLESS_BIN), const_cast<char*>("--socket-dir"),
                    const_cast<char*>(socket_dir.c_str()), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, TAMBLOR_HEADLESS_BIN, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    // With this copy of the write end left open, read() in until() would never report end of file
    // after the child exits.
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Driver() {
    if (to_ >= 0) close(to_);
    int status = 0;
    // The guard matters because kill() with pid -1 signals every process the caller may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, &status, 0);
    }
    close(from_);
  }
  void send(const Json& line) {
    const std::string text = base::json::compact(line) + "\n";
    ASSERT_EQ(write(to_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // The next line for which `want` holds, within the deadline.
  Json until(const std::function<bool(const Json&)>& want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // Lines already buffered are used up before the pipe is read again. A return leaves the
      // later lines in buffer_ for the next call.
      for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
        auto line = base::json::parse(buffer_.substr(0, nl));
        buffer_.erase(0, nl + 1);
        if (line.ok() && want(*line)) return *line;
      }
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        char chunk[4096];
        const ssize_t n = read(from_, chunk, sizeof chunk);
        // End of file or a read error ends the wait at once instead of running out the 20 seconds.
        if (n <= 0) break;
        buffer_.append(chunk, static_cast<std::size_t>(n));
      }
    }
    ADD_FAILURE() << "no such line came";
    return nullptr;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

auto of_type(const char* type) {
  return [type](const Json& l) { return l["type"] == type; };
}

TEST(HeadlessIntent, AnOpenItemIntentIsAnsweredByThePage) {
  base_test::TempDir dir;
  Driver d(dir);
  d.until(of_type("ready"));
  d.send({{"type", "call"},
          {"id", 1},
          {"label", "offline-migration-control"},
          {"cmd", "desktop_migration_continue_legacy"}});
  d.send({{"type", "navigate"}, {"label", "main"}, {"url", std::string(config::PRODUCTION_WEB_ORIGIN) + "/today"}});
  d.until(of_type("navigation"));
  d.send({{"type", "intent"}, {"intent", "open-item"}, {"id", "u1:abc"}});

  // The page answers each request that comes: first the item query, then the opening.
  for (const char* action : {"query_things", "open_thing"}) {
    Json request;
    // A pull may bring nothing with the wanted action, so the loop waits for the next event and
    // pulls again under a new id. The second action can start from 10 again because the earlier
    // answers were already consumed.
    for (int id = 10; request.is_null(); ++id) {
      d.until([](const Json& l) { return l.value("event", "") == "tamblor:app-intent-pending"; });
      d.send({{"type", "call"},
              {"id", id},
              {"cmd", "desktop_intents_pull"},
              {"args", {{"ownerId", "u1"}, {"sessionId", "s1"}}}});
      Json answer = d.until([id](const Json& l) { return l["type"] == "answer" && l["id"] == id; });
      ASSERT_TRUE(answer["ok"].get<bool>()) << answer;
      for (const auto& r : answer["value"])
        if (r["action"] == action) request = r;
    }
    Json result = {{"status", "success"}};
    if (request["action"] == "query_things") {
      // The intent's id "u1:abc" reaches the page split: "abc" as the item and "u1" as the
      // expected owner.
      EXPECT_EQ(request["payload"], Json::parse(R"({"ids":["abc"],"expectedOwnerId":"u1"})"));
      result["data"] = {{"entities", Json::array({{{"id", "abc"}, {"title", "Milk"}, {"ownerId", "u1"}}})}};
    } else {
      EXPECT_EQ(request["payload"], Json::parse(R"({"thingId":"abc","expectedOwnerId":"u1"})"));
    }
    d.send(
        {{"type", "call"},
         {"id", 99},
         {"cmd", "desktop_intents_resolve"},
         {"args", {{"requestId", request["requestId"]}, {"ownerId", "u1"}, {"sessionId", "s1"}, {"result", result}}}});
  }
  Json done = d.until(of_type("intent-answer"));
  EXPECT_EQ(done["intent"], "open-item");
  EXPECT_EQ(done["ok"], true) << done;

  d.send({{"type", "intent"}, {"intent", "launch-rocket"}});
  EXPECT_EQ(d.until(of_type("error"))["message"], "intent: one of create, open-today, open-item");
}

}  // namespace
#endif
