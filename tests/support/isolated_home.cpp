// Every test of this binary keeps its per-user folders in a temporary folder of its own,
// never in the real home of whoever runs the tests, and never in the folders of the test
// before it: a window frame or setting one test saved must not decide what the next one sees,
// whether the tests run one per process or all in one.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

class IsolatedFolders : public ::testing::EmptyTestEventListener {
 public:
  IsolatedFolders() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tamblor-test-home-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    use(root_ + "/before-tests");
  }
  ~IsolatedFolders() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  void OnTestStart(const ::testing::TestInfo&) override { use(root_ + "/test-" + std::to_string(++count_)); }

 private:
  static void use(const std::string& home) {
    std::filesystem::create_directories(home);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  }

  std::string root_;
  int count_ = 0;
};

// Registered before main runs, so that even code run at start-up sees the temporary folders.
struct Registration {
  Registration() { ::testing::UnitTest::GetInstance()->listeners().Append(new IsolatedFolders); }
} const registered;

}  // namespace
