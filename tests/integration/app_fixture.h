// The application as start-up assembles it (every plug-in, the grants, the bundle scheme,
// the configuration context), on the headless backend, without the event loop: tests act as
// its pages through the headless control. Per-user folders and the single-instance socket
// live in a temporary folder of the test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "core/app.h"
#include "framework/app.h"
#include "framework/headless/control.h"

#include "base/temp_dir.h"

namespace integration_test {

using Json = base::json::Json;

using TempDir = base_test::TempDir;

class AppFixture : public ::testing::Test {
 protected:
  // Called before the application is assembled.
  virtual void configure(core::RunOptions&) {}

  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (tmp_.path() / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (tmp_.path() / "cache").c_str(), 1);
    options_.single_instance.socket_dir = tmp_.path();
    options_.build.exit_process = [](int code) { FAIL() << "the process would end with " << code; };
    configure(options_);
    auto assembled = core::assemble(options_);
    ASSERT_TRUE(assembled.ok()) << "start-up failed with " << (assembled.ok() ? 0 : assembled.error());
    app_ = *assembled;
  }

  fw::headless::Control& control() { return fw::headless::control(app_); }

  // A window (and its web view) with `label` whose first page is `url`.
  void window(const std::string& label, const std::string& url) {
    fw::WindowConfig w;
    w.label = label;
    w.url = url;
    auto built = app_.build_window(std::move(w));
    ASSERT_TRUE(built.ok()) << label << ": " << (built.ok() ? "" : built.error());
  }

  fw::headless::PageAnswer call(const std::string& label, const std::string& cmd, fw::InvokeBody body = Json::object(),
                                std::chrono::seconds timeout = std::chrono::seconds(30)) {
    auto pending = control().page_call(label, cmd, std::move(body));
    auto answer = pending.wait(app_, timeout);
    EXPECT_TRUE(answer.has_value()) << cmd << " from " << label << " was not answered";
    return answer.value_or(fw::headless::PageAnswer{false, "<no answer>"});
  }

  static std::string acl(const std::string& key) { return "Command " + key + " not allowed by ACL"; }

  TempDir tmp_;
  core::RunOptions options_;
  fw::App app_;
};

}  // namespace integration_test
