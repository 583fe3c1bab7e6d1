/*
 * Checks that the hook script and the JSON field reader built into the program are byte for byte
 * the files in the source tree.
 */
#include "integrations/ai_handoff/resources.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(Resources, CarriedScriptsAreTheFilesOfTheTree) {
  const std::string dir = TAMBLOR_HOOK_SOURCE_DIR;
  std::string script = file_bytes(dir + "/tamblor-hook.sh");
  std::string reader = file_bytes(dir + "/tamblor-json-field.sh");
  // `file_bytes` gives an empty string for a file it cannot open, so these checks stop an empty
  // resource from matching an unread file.
  ASSERT_FALSE(script.empty());
  ASSERT_FALSE(reader.empty());
  EXPECT_EQ(ai_handoff::resources::HOOK_SCRIPT, script);
  EXPECT_EQ(ai_handoff::resources::JSON_FIELD_READER, reader);
  EXPECT_EQ(ai_handoff::resources::HOOK_SCRIPT.substr(0, 10), "#!/bin/sh\n");
}

}  // namespace
