// Every test of this binary keeps its per-user folders in a temporary folder of its own,
// never in the real home of whoever runs the tests.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

class IsolatedFolders : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tamblor-test-home-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    setenv("HOME", root_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root_ + "/cache").c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::string root_;
};

[[maybe_unused]] auto* const registered = ::testing::AddGlobalTestEnvironment(new IsolatedFolders);

}  // namespace
