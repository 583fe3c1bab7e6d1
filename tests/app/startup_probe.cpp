// Runs the real start-up with one of its steps made to fail: argv[1] names the step
// ("thread", "context", "build", "notifications"), argv[2] is the single-instance folder.
#include <string>

#include "core/app.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string step = argv[1];
  core::RunOptions options;
  options.single_instance.socket_dir = argv[2];
  if (step == "thread") {
    options.context_stack_size = std::size_t{1} << 62;  // no system gives a thread this stack
  } else if (step == "context") {
    options.make_context = []() -> base::Result<config::AppContext> { return base::err(std::string("out of memory")); };
  } else if (step == "build") {
    options.fail_build = "a plug-in could not be set up";
  } else if (step == "notifications") {
    options.notifications_setup = [](fw::App&) -> base::Status {
      return base::err(std::string("no notification centre"));
    };
  }
  options.after_run_event = [](fw::App& app, const fw::RunEvent& e) {
    if (e.kind == fw::RunEventKind::Ready) app.request_exit(0);
  };
  return core::run_with(std::move(options));
}
