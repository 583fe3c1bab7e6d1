/*
 * Builds the application for the test fixtures and turns a failed build or an unanswered call into
 * a test failure. build_app registers the states first, lets the fixture's extend hook add to the
 * same builder, then sets the invoke handler and builds with the generated context. The three call
 * overloads differ only in how the arguments arrive; they meet in answer, which sends the page
 * call through the headless control and waits for it. events reads from that same control.
 */
#include "test_app.h"

#include <gtest/gtest.h>

#include "config/app_context.h"
#include "core/app.h"

namespace test_support {

namespace {

struct KeptApps {
  std::vector<fw::App> apps;
  ~KeptApps() {
    // The destructor body runs before its members are destroyed, so the handles in apps still
    // exist while the windows go.
    for (auto& app : apps)
      for (auto& w : app.windows()) (void)w.destroy();
  }
};

}  // namespace

fw::App build_app(const AppSetup& setup) {
  fw::AppBuilder builder;
  core::register_states(builder, {}, *setup.clock);
  if (setup.extend) setup.extend(builder);
  builder.invoke_handler(setup.dispatch);
  auto context = config::generate_context();
  EXPECT_TRUE(context.ok());
  auto built = builder.build(core::to_framework_context(std::move(*context)));
  EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error());
  return *built;
}

void keep_until_exit(const fw::App& app) {
  // Built on the first call and destroyed at normal process exit, which is when the windows are
  // torn down.
  static KeptApps kept;
  kept.apps.push_back(app);
}

fw::Window TestApp::window(const std::string& label, const std::string& url) {
  fw::WindowConfig w;
  w.label = label;
  w.url = url;
  auto built = app.build_window(std::move(w));
  EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error());
  return *built;
}

fw::headless::PageAnswer TestApp::call(const std::string& label, const std::string& cmd, base::json::Json args,
                                       std::chrono::milliseconds limit) {
  return answer(label, cmd, std::move(args), limit);
}

fw::headless::PageAnswer TestApp::call(const std::string& label, const std::string& cmd,
                                       std::vector<std::uint8_t> bytes, std::chrono::milliseconds limit) {
  return answer(label, cmd, std::move(bytes), limit);
}

fw::headless::PageAnswer TestApp::call(const std::string& label, const std::string& cmd, fw::ArgsText args,
                                       std::chrono::milliseconds limit) {
  return answer(label, cmd, std::move(args), limit);
}

fw::headless::PageAnswer TestApp::answer(const std::string& label, const std::string& cmd, fw::InvokeBody body,
                                         std::chrono::milliseconds limit) {
  auto answered = control().page_call(label, cmd, std::move(body)).wait(app, limit);
  // EXPECT_TRUE records the failure but does not leave the function, so a call that ran out of
  // time still needs a value to return.
  EXPECT_TRUE(answered.has_value()) << cmd << " was not answered";
  return answered.value_or(fw::headless::PageAnswer{false, "<no answer>"});
}

std::vector<fw::headless::EmittedEvent> TestApp::events(const std::string& name) {
  std::vector<fw::headless::EmittedEvent> out;
  for (auto& e : control().emitted())
    if (e.event == name) out.push_back(e);
  return out;
}

}  // namespace test_support
