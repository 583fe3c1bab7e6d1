// The AI tools' configuration-document editor on any bytes: adding our hook leaves a
// document that holds it (or, when it already did or cannot take it, the document as it
// was), the document written out reads back as itself, and stripping leaves no entry of
// ours. The text helpers it uses take any bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "integrations/ai_handoff/config_document.h"
#include "integrations/ai_handoff/text.h"

namespace ah = ai_handoff;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string_view trimmed = ah::text::trim(text);
  FUZZ_CHECK(trimmed.size() <= text.size());
  FUZZ_CHECK(ah::text::is_valid_utf8(ah::text::lossy(text)));
  std::size_t scalars = 0;
  ah::text::for_each_scalar(text, [&](char32_t) { ++scalars; });
  FUZZ_CHECK(scalars <= text.size());

  auto doc = ah::parse_config(text);
  if (!doc.ok()) return 0;
  const ah::Json original = *doc;
  const bool had = ah::config_has_tamblor_hook(text);
  const ah::HookKind kind = static_cast<ah::HookKind>(size % 3);
  const std::string command = "/home/u/.tamblor/hooks/tamblor-hook.sh " + std::string(ah::kind_name(kind));

  auto added = ah::add_tamblor_hook(*doc, kind, command);
  if (!added.ok() || !*added) FUZZ_CHECK(*doc == original);
  if (added.ok() && !*added) FUZZ_CHECK(had);
  const std::string written = ah::serialize_config(*doc);
  if (added.ok()) FUZZ_CHECK(ah::config_has_tamblor_hook(written));
  auto reread = ah::parse_config(written);
  FUZZ_CHECK(reread.ok() && *reread == *doc);

  const ah::Json before_strip = *doc;
  auto moves = ah::strip_hook_entries(*doc);
  if (!moves) FUZZ_CHECK(*doc == before_strip);
  FUZZ_CHECK(!ah::config_has_tamblor_hook(ah::serialize_config(*doc)));
  return 0;
}
