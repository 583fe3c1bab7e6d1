/*
 * Works out a machine id and a display name for this computer from the files and commands listed
 * in the Environment. Sources are tried in list order and the first acceptable value wins; one
 * that fails or gives unusable text is passed over without an error. Files go through
 * is_machine_id, commands through usable_output.
 */
#include "integrations/ai_handoff/device_facts.h"

#include "integrations/ai_handoff/text.h"

namespace ai_handoff {

std::optional<std::string> usable_output(const base::ChildOutput& output) {
  // Cut-off output is rejected even on success, since its end could be missing from the value.
  if (!output.succeeded() || output.truncated) return std::nullopt;
  if (!text::is_valid_utf8(output.out)) return std::nullopt;
  std::string_view trimmed = text::trim(output.out);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> command_output(const Environment& env, const ProgramCall& call) {
  base::ChildRequest request;
  request.program = call.program;
  request.args = call.args;
  request.time_limit = env.tool_time_limit;
  request.max_output = 64 * 1024;
  auto ran = env.run_child(request);
  if (!ran.ok()) return std::nullopt;
  return usable_output(*ran);
}

// Accepts 1 to 64 ASCII letters, digits and hyphens, without requiring the UUID layout.
bool is_machine_id(std::string_view value) {
  if (value.empty() || value.size() > 64) return false;
  for (unsigned char c : value) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Scans line by line: from "IOPlatformUUID" = "AB-12" it takes what follows the equals sign, trims
// it and returns AB-12. A line with an unacceptable value does not end the search.
std::optional<std::string> parse_ioreg_platform_uuid(std::string_view output) {
  constexpr std::string_view key = "\"IOPlatformUUID\"";
  std::size_t pos = 0;
  while (pos <= output.size()) {
    std::size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r' && end < output.size()) line.remove_suffix(1);
    // For the last line this passes the text's size, which ends the loop.
    pos = end + 1;

    std::size_t k = line.find(key);
    if (k == std::string_view::npos) continue;
    std::string_view after = line.substr(k + key.size());
    std::size_t eq = after.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view rest = after.substr(eq + 1);
    if (!text::is_valid_utf8(rest)) continue;
    rest = text::trim(rest);
    if (rest.empty() || rest.front() != '"') continue;
    rest.remove_prefix(1);
    std::size_t close = rest.find('"');
    // Without a closing quote the rest of the line is the candidate, and is_machine_id still
    // decides.
    std::string_view value = close == std::string_view::npos ? rest : rest.substr(0, close);
    if (is_machine_id(value)) return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> machine_id(const Environment& env) {
  for (const auto& file : env.machine_id_files) {
    auto read = env.fs->read_file(file, 4096);
    if (!read.ok() || !text::is_valid_utf8(*read)) continue;
    std::string_view value = text::trim(*read);
    if (is_machine_id(value)) return std::string(value);
  }
  return std::nullopt;
}

std::string device_name(const Environment& env) {
  for (const auto& call : env.device_name_commands) {
    if (auto name = command_output(env, call)) return *name;
  }
  // The fixed fallback means callers always get a name that is not empty.
  return "Mac";
}

}  // namespace ai_handoff
