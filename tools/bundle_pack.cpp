// Host tool of the build: turns a folder of web files into an asset map compiled into the
// executable. Every file becomes one Brotli stream (22-bit window) in a single blob that the
// generated source pulls in with the assembler's .incbin, so the data lands in read-only
// data as it is, with no giant array literals to compile. The generated source also carries
// the perfect-hash index, the entries in slot order and the script hashes. Optionally it
// decodes a 32x32 PNG into RGBA bytes embedded the same way.
//
// usage: tamblor_bundle_pack --input DIR --out-dir DIR --stem NAME --name NS::SYMBOL
//                            [--include HEADER] [--quality Q]
//                            [--icon PNG --icon-name NS::SYMBOL]
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <png.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/assets/perfect_hash.h"

namespace fs = std::filesystem;

namespace {

// Fixed so that the same folder always gives the same index and the same executable.
constexpr std::uint64_t INDEX_SEED = 0x54616d626c6f7221ULL;
constexpr int WINDOW_BITS = 22;

struct Options {
  fs::path input, out_dir, icon;
  std::string stem, name, icon_name, include;
  int quality = BROTLI_MAX_QUALITY;
};

struct File {
  std::string path;  // "/" + relative path with "/" between names
  std::string plain;
  std::string compressed;
};

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) fail("cannot read " + p.string());
  return s.str();
}

void write_file(const fs::path& p, std::string_view content) {
  const fs::path tmp = p.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) fail("cannot write " + tmp.string());
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) fail("cannot write " + tmp.string());
  }
  fs::rename(tmp, p);
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_text(std::string_view path) {
  for (std::string_view ext : {".js", ".mjs", ".css", ".html", ".json", ".svg", ".md", ".sh", ".txt", ".ps1"}) {
    if (ends_with(path, ext)) return true;
  }
  return false;
}

// The stream header names the window: a set first bit, then 3 bits n with WBITS = 17 + n.
int declared_window_bits(std::string_view stream) {
  if (stream.empty()) return -1;
  const auto b = static_cast<unsigned char>(stream[0]);
  if ((b & 1) == 0) return 16;
  const int n = (b >> 1) & 7;
  if (n != 0) return 17 + n;
  const int m = (b >> 4) & 7;
  return m == 0 ? 17 : 8 + m;
}

std::string compress(const std::string& plain, std::string_view path, int quality) {
  BrotliEncoderState* enc = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
  if (enc == nullptr) fail("out of memory");
  BrotliEncoderSetParameter(enc, BROTLI_PARAM_QUALITY, static_cast<std::uint32_t>(quality));
  BrotliEncoderSetParameter(enc, BROTLI_PARAM_LGWIN, WINDOW_BITS);
  BrotliEncoderSetParameter(enc, BROTLI_PARAM_MODE, is_text(path) ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC);
  BrotliEncoderSetParameter(enc, BROTLI_PARAM_SIZE_HINT, static_cast<std::uint32_t>(plain.size()));
  std::string out;
  std::size_t available_in = plain.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(plain.data());
  std::uint8_t buffer[1 << 16];
  bool ok = true;
  while (ok) {
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    ok = BrotliEncoderCompressStream(enc, BROTLI_OPERATION_FINISH, &available_in, &next_in, &available_out, &next_out,
                                     nullptr) != 0;
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
    if (BrotliEncoderIsFinished(enc)) break;
  }
  BrotliEncoderDestroyInstance(enc);
  if (!ok) fail("cannot compress " + std::string(path));
  if (declared_window_bits(out) != WINDOW_BITS) fail("stream of " + std::string(path) + " has the wrong window");
  return out;
}

// Quality 11 is slow on large scripts, and the files are independent: spread them over the
// cores. The result does not depend on which thread packed which file.
void compress_all(std::vector<File>& files, int quality) {
  std::atomic<std::size_t> next{0};
  std::mutex error_lock;
  std::string error;
  const auto work = [&] {
    for (std::size_t i = next++; i < files.size(); i = next++) {
      try {
        files[i].compressed = compress(files[i].plain, files[i].path, quality);
      } catch (const std::exception& e) {
        const std::lock_guard<std::mutex> lock(error_lock);
        if (error.empty()) error = e.what();
      }
    }
  };
  const std::size_t count = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), files.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < count; ++t) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  if (!error.empty()) fail(error);
}

std::string script_hash(const std::string& plain) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), digest);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// A C++ string literal of any bytes: octal escapes (always three digits) for everything that
// is not plain printable ASCII, so no escape can run into the next character.
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out.push_back(ch);
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string asm_path(const fs::path& p) {
  std::string out;
  for (char c : fs::absolute(p).string()) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

struct QualifiedName {
  std::string ns, id;
};

QualifiedName split_name(const std::string& name) {
  const std::size_t sep = name.rfind("::");
  if (sep == std::string::npos || sep == 0) fail("--name must be NAMESPACE::IDENTIFIER: " + name);
  return {name.substr(0, sep), name.substr(sep + 2)};
}

std::string asm_symbol(const std::string& name, std::string_view suffix) {
  std::string out;
  for (char c : name) out.push_back(c == ':' ? '_' : c);
  return "tamblor_" + out + std::string(suffix);
}

// Top-level assembly that places a file into read-only data under a hidden symbol.
std::string incbin(const std::string& symbol, const fs::path& file) {
  std::ostringstream s;
  s << "asm(\".pushsection .rodata." << symbol << ",\\\"a\\\",@progbits\\n\"\n"
    << "    \".balign 16\\n\"\n"
    << "    \".globl " << symbol << "\\n\"\n"
    << "    \".hidden " << symbol << "\\n\"\n"
    << "    \".type " << symbol << ", @object\\n\"\n"
    << "    \"" << symbol << ":\\n\"\n"
    << "    \".incbin \\\"" << asm_path(file) << "\\\"\\n\"\n"
    << "    \".size " << symbol << ", . - " << symbol << "\\n\"\n"
    << "    \".popsection\\n\");\n";
  return s.str();
}

std::vector<File> collect(const fs::path& root) {
  if (!fs::is_directory(root)) fail("not a folder: " + root.string());
  std::vector<File> files;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const fs::path rel = fs::relative(e.path(), root);
    std::string path;
    for (const fs::path& part : rel) path += "/" + part.string();
    files.push_back({path, read_file(e.path()), {}});
  }
  // Visiting order of the file system must not leak into the output.
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
  return files;
}

std::string decode_icon(const fs::path& png_path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, png_path.c_str())) {
    fail("cannot read " + png_path.string() + ": " + image.message);
  }
  if (image.width != 32 || image.height != 32) {
    png_image_free(&image);
    fail(png_path.string() + " must be 32x32");
  }
  image.format = PNG_FORMAT_RGBA;
  std::string rgba(PNG_IMAGE_SIZE(image), '\0');
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
    const std::string message = image.message;
    png_image_free(&image);
    fail("cannot decode " + png_path.string() + ": " + message);
  }
  if (rgba.size() != 32 * 32 * 4) fail("unexpected icon size");
  return rgba;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) fail("missing value for " + arg);
    const std::string value = argv[++i];
    if (arg == "--input")
      o.input = value;
    else if (arg == "--out-dir")
      o.out_dir = value;
    else if (arg == "--stem")
      o.stem = value;
    else if (arg == "--name")
      o.name = value;
    else if (arg == "--include")
      o.include = value;
    else if (arg == "--quality")
      o.quality = std::stoi(value);
    else if (arg == "--icon")
      o.icon = value;
    else if (arg == "--icon-name")
      o.icon_name = value;
    else
      fail("unknown option " + arg);
  }
  if (o.input.empty() || o.out_dir.empty() || o.stem.empty() || o.name.empty()) {
    fail(
        "usage: tamblor_bundle_pack --input DIR --out-dir DIR --stem NAME --name NS::SYMBOL [--include HEADER] "
        "[--quality Q] [--icon PNG --icon-name NS::SYMBOL]");
  }
  if (o.icon.empty() != o.icon_name.empty()) fail("--icon and --icon-name go together");
  return o;
}

void run(const Options& o) {
  std::vector<File> files = collect(o.input);
  std::vector<std::string> keys;
  for (const File& f : files) keys.push_back(f.path);
  if (std::set<std::string>(keys.begin(), keys.end()).size() != keys.size()) fail("duplicate paths");
  compress_all(files, o.quality);

  const std::optional<config::perfect_hash::Index> index = config::perfect_hash::build(keys, INDEX_SEED);
  if (!index) fail("no perfect-hash index found");

  std::vector<std::size_t> by_slot(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) by_slot[index->slot_of_key[i]] = i;

  fs::create_directories(o.out_dir);
  const fs::path blob_path = o.out_dir / (o.stem + ".bin");
  std::string blob;
  std::vector<std::size_t> offsets(files.size());
  for (std::size_t s = 0; s < by_slot.size(); ++s) {
    offsets[by_slot[s]] = blob.size();
    blob += files[by_slot[s]].compressed;
  }
  if (blob.empty()) blob.push_back('\0');  // a symbol needs at least one byte
  write_file(blob_path, blob);

  const QualifiedName name = split_name(o.name);
  const std::string blob_symbol = asm_symbol(o.name, "_blob");
  std::ostringstream cpp;
  cpp << "// Generated by tamblor_bundle_pack from " << o.input.filename().string() << "; do not edit.\n"
      << "// " << files.size() << " files, " << blob.size() << " bytes stored.\n"
      << "#include <cstdint>\n#include <span>\n\n#include \"config/assets/asset_map.h\"\n";
  if (!o.include.empty()) cpp << "#include \"" << o.include << "\"\n";
  cpp << "\n"
      << incbin(blob_symbol, blob_path) << "\n"
      << "extern \"C\" __attribute__((visibility(\"hidden\"))) const std::uint8_t " << blob_symbol << "[" << blob.size()
      << "];\n\n";

  std::string icon_symbol;
  fs::path icon_path;
  if (!o.icon.empty()) {
    icon_symbol = asm_symbol(o.icon_name, "_rgba");
    icon_path = o.out_dir / (o.stem + ".icon.rgba");
    write_file(icon_path, decode_icon(o.icon));
    cpp << incbin(icon_symbol, icon_path) << "\n"
        << "extern \"C\" __attribute__((visibility(\"hidden\"))) const std::uint8_t " << icon_symbol
        << "[32 * 32 * 4];\n\n";
  }

  cpp << "namespace {\n\n";
  if (!files.empty()) {
    cpp << "constinit const config::AssetEntry ENTRIES[] = {\n";
    for (std::size_t s = 0; s < by_slot.size(); ++s) {
      const File& f = files[by_slot[s]];
      cpp << "    {std::string_view(" << literal(f.path) << ", " << f.path.size() << "), {" << blob_symbol << " + "
          << offsets[by_slot[s]] << ", " << f.compressed.size() << "}, " << f.plain.size() << "},\n";
    }
    cpp << "};\n\n";
    cpp << "constinit const config::Displacement DISPLACEMENTS[] = {\n";
    for (const config::Displacement& d : index->displacements) cpp << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
    cpp << "};\n\n";
  }
  std::size_t scripts = 0;
  for (const File& f : files) scripts += ends_with(f.path, ".js") ? 1 : 0;
  if (scripts > 0) {
    cpp << "constinit const config::SourceHash SCRIPT_HASHES[] = {\n";
    for (const File& f : files) {
      if (ends_with(f.path, ".js"))
        cpp << "    {config::SourceHash::Kind::Script, " << literal(script_hash(f.plain)) << "},\n";
    }
    cpp << "};\n\n";
  }
  cpp << "}  // namespace\n\n"
      << "namespace " << name.ns << " {\n\n"
      << "extern const config::AssetMap " << name.id << ";\n"
      << "constinit const config::AssetMap " << name.id << "{\n"
      << "    " << (files.empty() ? "{}" : "std::span<const config::AssetEntry>(ENTRIES)") << ",\n"
      << "    0x" << std::hex << index->hash_key << std::dec << "ULL,\n"
      << "    " << (files.empty() ? "{}" : "std::span<const config::Displacement>(DISPLACEMENTS)") << ",\n"
      << "    " << (scripts == 0 ? "{}" : "std::span<const config::SourceHash>(SCRIPT_HASHES)") << ",\n"
      << "    {},\n"
      << "};\n\n}  // namespace " << name.ns << "\n";

  if (!o.icon.empty()) {
    const QualifiedName icon = split_name(o.icon_name);
    cpp << "\nnamespace " << icon.ns << " {\n\n"
        << "extern const config::DefaultWindowIcon " << icon.id << ";\n"
        << "constinit const config::DefaultWindowIcon " << icon.id << "{32, 32, std::span<const std::uint8_t>("
        << icon_symbol << ")};\n\n}  // namespace " << icon.ns << "\n";
  }
  write_file(o.out_dir / (o.stem + ".cpp"), cpp.str());
}

}  // namespace

int main(int argc, char** argv) {
  try {
    run(parse(argc, argv));
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "tamblor_bundle_pack: " << e.what() << "\n";
    return 1;
  }
}
