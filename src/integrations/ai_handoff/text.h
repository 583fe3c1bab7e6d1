// Small UTF-8 helpers of the hand-off: display forms of paths, Unicode white space.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace ai_handoff::text {

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each ill-formed sequence (maximal subpart) replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// A path's bytes in that display form: the form paths take in texts and answers.
std::string display(const std::filesystem::path& path);

// Unicode White_Space.
bool is_white_space(char32_t c);

// Removes Unicode white space at both ends. Safe on any bytes: an ill-formed sequence is
// no white space, so trimming stops there.
std::string_view trim(std::string_view utf8);

// Calls f(code point) for each scalar value; each ill-formed sequence (maximal subpart)
// gives U+FFFD.
template <class F>
void for_each_scalar(std::string_view utf8, F&& f);

// Decodes the scalar at `pos` (pos < size) and advances `pos` past it; an ill-formed
// sequence gives U+FFFD and `pos` moves past its maximal subpart. Never reads past the end.
char32_t next_scalar(std::string_view utf8, std::size_t& pos);

template <class F>
void for_each_scalar(std::string_view utf8, F&& f) {
  std::size_t pos = 0;
  while (pos < utf8.size()) f(next_scalar(utf8, pos));
}

}  // namespace ai_handoff::text
