/*
 * Chooses a MIME type for a file from its leading bytes, falling back on its path. Binary
 * signatures are tried in table order, then HTML, XML and script openings, and the first match
 * ends the search. An empty result means that nothing matched, and the extension table then
 * decides, with "text/html" as its default. Paths ending in ".svg" skip the sniffing altogether.
 */
#include "config/assets/content_type.h"

#include <array>
#include <cstddef>

namespace config {
namespace {

// Patterns live in static arrays so the views stay valid.
constexpr std::array<int, 4> WASM{0x00, 'a', 's', 'm'};
constexpr std::array<int, 4> ELF{0x7f, 'E', 'L', 'F'};
constexpr std::array<int, 3> JPEG{0xff, 0xd8, 0xff};
constexpr std::array<int, 4> PNG{0x89, 'P', 'N', 'G'};
constexpr std::array<int, 6> GIF87{'G', 'I', 'F', '8', '7', 'a'};
constexpr std::array<int, 6> GIF89{'G', 'I', 'F', '8', '9', 'a'};
constexpr std::array<int, 4> WEBP{'W', 'E', 'B', 'P'};
constexpr std::array<int, 4> ICO{0x00, 0x00, 0x01, 0x00};
constexpr std::array<int, 4> TIFF_LE{'I', 'I', 0x2a, 0x00};
constexpr std::array<int, 4> TIFF_BE{'M', 'M', 0x00, 0x2a};
// In this container format a four-byte box size comes before "ftyp", which is why the rules for
// these patterns use offset 4.
constexpr std::array<int, 8> AVIF{'f', 't', 'y', 'p', 'a', 'v', 'i', 'f'};
constexpr std::array<int, 8> MP4_ISOM{'f', 't', 'y', 'p', 'i', 's', 'o', 'm'};
constexpr std::array<int, 8> MP4_MP42{'f', 't', 'y', 'p', 'm', 'p', '4', '2'};
constexpr std::array<int, 4> WEBM{0x1a, 0x45, 0xdf, 0xa3};
constexpr std::array<int, 3> MP3_ID3{'I', 'D', '3'};
constexpr std::array<int, 4> OGG{'O', 'g', 'g', 'S'};
constexpr std::array<int, 4> FLAC{'f', 'L', 'a', 'C'};
// RIFF is a container shared by several formats: bytes 0 to 3 say "RIFF", 4 to 7 hold a size and 8
// to 11 name the content. The WAV rule therefore needs both this pattern and WAVE.
constexpr std::array<int, 4> RIFF{'R', 'I', 'F', 'F'};
constexpr std::array<int, 4> WAVE{'W', 'A', 'V', 'E'};
// Bytes 4 to 7 of a WOFF header repeat the type of the wrapped font, either 00 01 00 00 or "OTTO",
// so each version has two patterns.
constexpr std::array<int, 8> WOFF2{'w', 'O', 'F', '2', 0x00, 0x01, 0x00, 0x00};
constexpr std::array<int, 8> WOFF2_OTTO{'w', 'O', 'F', '2', 'O', 'T', 'T', 'O'};
constexpr std::array<int, 8> WOFF{'w', 'O', 'F', 'F', 0x00, 0x01, 0x00, 0x00};
constexpr std::array<int, 8> WOFF_OTTO{'w', 'O', 'F', 'F', 'O', 'T', 'T', 'O'};
// The fifth byte is the high half of the table count, which is zero for a font with fewer than 256
// tables.
constexpr std::array<int, 5> TTF{0x00, 0x01, 0x00, 0x00, 0x00};
constexpr std::array<int, 5> OTF{'O', 'T', 'T', 'O', 0x00};
constexpr std::array<int, 5> PDF{'%', 'P', 'D', 'F', '-'};
constexpr std::array<int, 5> RTF{'{', '\\', 'r', 't', 'f'};
constexpr std::array<int, 4> ZIP{'P', 'K', 0x03, 0x04};
constexpr std::array<int, 3> GZIP{0x1f, 0x8b, 0x08};
constexpr std::array<int, 6> SEVEN_Z{'7', 'z', 0xbc, 0xaf, 0x27, 0x1c};
constexpr std::array<int, 4> RAR{'R', 'a', 'r', '!'};

// The length comes from the array type, so zero bytes inside a pattern count. ICO, which starts
// with zero, would be empty if it were read as a terminated string.
template <std::size_t N>
constexpr std::basic_string_view<int> view(const std::array<int, N>& a) {
  return {a.data(), N};
}

// One signature test. A `min_length` of 0 adds no length condition, since `matches_at` checks the
// bounds itself, and an empty `also` means that the first pattern is enough.
struct Rule {
  std::string_view type;
  std::size_t offset;
  std::basic_string_view<int> pattern;
  std::size_t min_length;
  std::size_t also_offset = 0;  // a second pattern that must also match (RIFF containers)
  std::basic_string_view<int> also{};
};

// Order matters: applications, images, video, audio, fonts, documents, archives. HTML, XML
// and scripts are text and are checked after these.
const Rule RULES[] = {
    {"application/wasm", 0, view(WASM), 0},
    {"application/x-executable", 0, view(ELF), 0},
    {"image/jpeg", 0, view(JPEG), 0},
    {"image/png", 0, view(PNG), 0},
    {"image/gif", 0, view(GIF87), 0},
    {"image/gif", 0, view(GIF89), 0},
    {"image/webp", 8, view(WEBP), 12},
    {"image/vnd.microsoft.icon", 0, view(ICO), 0},
    {"image/tiff", 0, view(TIFF_LE), 0},
    {"image/tiff", 0, view(TIFF_BE), 0},
    {"image/avif", 4, view(AVIF), 0},
    {"video/mp4", 4, view(MP4_ISOM), 0},
    {"video/mp4", 4, view(MP4_MP42), 0},
    {"video/webm", 0, view(WEBM), 0},
    {"audio/mpeg", 0, view(MP3_ID3), 0},
    {"audio/ogg", 0, view(OGG), 0},
    {"audio/x-flac", 0, view(FLAC), 0},
    {"audio/x-wav", 0, view(RIFF), 0, 8, view(WAVE)},
    {"application/font-woff", 0, view(WOFF2), 0},
    {"application/font-woff", 0, view(WOFF2_OTTO), 0},
    {"application/font-woff", 0, view(WOFF), 0},
    {"application/font-woff", 0, view(WOFF_OTTO), 0},
    {"application/font-sfnt", 0, view(TTF), 0},
    {"application/font-sfnt", 0, view(OTF), 0},
    {"application/pdf", 0, view(PDF), 0},
    {"application/rtf", 0, view(RTF), 0},
    {"application/zip", 0, view(ZIP), 0},
    {"application/gzip", 0, view(GZIP), 0},
    {"application/x-7z-compressed", 0, view(SEVEN_Z), 0},
    {"application/vnd.rar", 0, view(RAR), 0},
};

bool matches_at(std::span<const std::uint8_t> content, std::size_t offset, std::basic_string_view<int> pattern) {
  // Content too short for the pattern is a mismatch, not an error: WEBP at offset 8 needs 8 + 4 =
  // 12 bytes. Empty content therefore matches no rule.
  if (content.size() < offset + pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // The byte is promoted to int, so 0xff compares as 255 and equals the pattern's value.
    if (content[offset + i] != pattern[i]) return false;
  }
  return true;
}

bool is_html_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Changes ASCII letters only, whatever the locale; "<" and "!" pass through. Entries in TAGS must
// be in capitals to match.
char upper(std::uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c); }

// After leading white space, one of the tags (letters in any case) followed by a space or ">".
bool looks_like_html(std::span<const std::uint8_t> content) {
  static constexpr std::string_view TAGS[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  std::size_t start = 0;
  while (start < content.size() && is_html_space(content[start])) ++start;
  for (std::string_view tag : TAGS) {
    // The extra 1 covers the byte after the tag, which is read below. A tag that ends the content
    // is not accepted.
    if (content.size() < start + tag.size() + 1) continue;
    bool same = true;
    for (std::size_t i = 0; i < tag.size() && same; ++i) same = upper(content[start + i]) == tag[i];
    if (!same) continue;
    const std::uint8_t next = content[start + tag.size()];
    // The closing check keeps short tags from matching longer ones: "<BODY>" fails "<B" because
    // "O" follows, and the loop goes on until "<BODY" matches.
    if (next == ' ' || next == '>') return true;
  }
  return false;
}

// Unlike the HTML test, this one compares case exactly and does not look at the byte after
// "<?xml".
bool looks_like_xml(std::span<const std::uint8_t> content) {
  static constexpr std::string_view XML = "<?xml";
  std::size_t start = 0;
  while (start < content.size() && is_html_space(content[start])) ++start;
  if (content.size() < start + XML.size()) return false;
  for (std::size_t i = 0; i < XML.size(); ++i) {
    if (content[start + i] != static_cast<std::uint8_t>(XML[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view sniff_content_type(std::span<const std::uint8_t> content) {
  for (const Rule& rule : RULES) {
    // Skips only this rule; later ones may still match short content.
    if (rule.min_length != 0 && content.size() < rule.min_length) continue;
    if (!matches_at(content, rule.offset, rule.pattern)) continue;
    if (!rule.also.empty() && !matches_at(content, rule.also_offset, rule.also)) continue;
    return rule.type;
  }
  // Text openings come after the signatures, and HTML and XML may follow white space, whereas "#!"
  // has to be the very first two bytes.
  if (looks_like_html(content)) return "text/html";
  if (looks_like_xml(content)) return "text/xml";
  // At least one byte must follow "#!", so those two characters alone stay unrecognised.
  if (content.size() >= 3 && content[0] == '#' && content[1] == '!') return "text/x-shellscript";
  return {};
}

std::string_view content_type_for_extension(std::string_view path) {
  const std::size_t dot = path.rfind('.');
  // "lib/a.min.js" gives "js". A dot in a folder name counts too: "v1.2/readme" gives "2/readme",
  // which is not in the table and so ends as "text/html".
  const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  struct Pair {
    std::string_view ext, type;
  };
  static constexpr Pair TABLE[] = {
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"bin", "application/octet-stream"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
  };
  for (const Pair& p : TABLE) {
    // The comparison is exact, so an extension in capitals is not found and takes the default.
    if (p.ext == ext) return p.type;
  }
  return "text/html";
}

std::string_view detect_content_type(std::span<const std::uint8_t> content, std::string_view path) {
  // An SVG file may open with "<?xml" or a comment, which sniffing would report as "text/xml" or
  // "text/html", so its extension has to be checked first.
  const bool svg = path.size() >= 4 && path.substr(path.size() - 4) == ".svg";
  if (!svg) {
    const std::string_view sniffed = sniff_content_type(content);
    if (!sniffed.empty() && sniffed != "text/plain") return sniffed;
  }
  return content_type_for_extension(path);
}

}  // namespace config
