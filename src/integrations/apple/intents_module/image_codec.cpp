// The image codec of the create intent on this platform: PNG through libpng, JPEG through
// libjpeg, each decoded to RGBA, turned upright by the JPEG's EXIF orientation, shrunk with
// a box filter and encoded again. Other formats are not read.
#include <png.h>
// jpeglib.h needs the declarations of stdio.h before it.
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>

#include "integrations/apple/intents_module/seams.h"

namespace TamblorAppIntents {

namespace {

// These codes decide the output format later: keeps_alpha in intents.cpp counts 3 as transparent,
// which leads to PNG, and 5 as opaque, which leads to JPEG.
constexpr int ALPHA_LAST = 3;                    // straight alpha after the colour channels
constexpr int NONE_SKIP_LAST = 5;                // opaque, one padding byte after the colour channels
// Both decoders compare against this before they size the pixel buffer, so at four bytes a pixel
// that buffer stays within 400 MB.
constexpr std::size_t MAX_PIXELS = 100'000'000;  // a decoded image larger than this is refused

// ---- EXIF orientation (1 upright … 8), read from a JPEG's APP1 block

int exif_orientation(const std::uint8_t* p, std::size_t n) {
  // 14 is the 6-byte "Exif" prefix plus the 8-byte TIFF header; with fewer bytes, the read of
  // u32(4) below could run past the end.
  if (n < 14 || std::memcmp(p, "Exif\0\0", 6) != 0) return 1;
  // Offsets in TIFF data count from the byte order mark, so the prefix is dropped before any
  // offset is used.
  p += 6;
  n -= 6;
  const bool little = p[0] == 'I' && p[1] == 'I';
  if (!little && !(p[0] == 'M' && p[1] == 'M')) return 1;
  auto u16 = [&](std::size_t at) -> unsigned { return little ? p[at] | (p[at + 1] << 8) : (p[at] << 8) | p[at + 1]; };
  auto u32 = [&](std::size_t at) -> std::size_t {
    return little ? p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) | (static_cast<std::size_t>(p[at + 3]) << 24)
                  : (static_cast<std::size_t>(p[at]) << 24) | (p[at + 1] << 16) | (p[at + 2] << 8) | p[at + 3];
  };
  const std::size_t ifd = u32(4);
  if (ifd + 2 > n) return 1;
  const unsigned count = u16(ifd);
  for (unsigned i = 0; i < count; ++i) {
    // Entries are 12 bytes each and follow a 2-byte count. With the directory at 8, entry 1 starts
    // at 8 + 2 + 12 = 22 and must end by byte 34.
    const std::size_t entry = ifd + 2 + 12 * static_cast<std::size_t>(i);
    if (entry + 12 > n) return 1;
    if (u16(entry) == 0x0112) {
      // An entry holds tag (2 bytes), type (2), count (4) and then the value. A 16-bit value sits
      // in the first two bytes of its field in either byte order, so this read suits both.
      const unsigned v = u16(entry + 8);
      return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
    }
  }
  return 1;
}

// ---- decoding

std::optional<Image> decode_png(std::span<const std::uint8_t> bytes) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) return std::nullopt;
  // Must be read before the next line replaces the file's format with the one wanted for output.
  // Afterwards the flag would be set for opaque files too.
  const bool alpha = (img.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  img.format = PNG_FORMAT_RGBA;
  if (static_cast<std::size_t>(img.width) * img.height > MAX_PIXELS) {
    png_image_free(&img);
    return std::nullopt;
  }
  Image out;
  out.width = static_cast<int>(img.width);
  out.height = static_cast<int>(img.height);
  out.alpha_info = alpha ? ALPHA_LAST : NONE_SKIP_LAST;
  out.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  return out;
}

// `mgr` has to stay the first member: libjpeg hands back a pointer to it, and jpeg_fail casts that
// pointer to the whole struct to reach `jump`.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, and its default handler ends the process; the
// jump turns a bad picture into an ordinary failure.
void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
// Drops warnings and trace messages, so damage that libjpeg only warns about still yields an
// image.
void jpeg_quiet(j_common_ptr, int) {}

// libjpeg reports errors by a jump back here; nothing with a destructor is made between the
// setjmp and the calls that may jump.
bool decode_jpeg_into(std::span<const std::uint8_t> bytes, Image& out, int& orientation) {
  jpeg_decompress_struct info;
  JpegError err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_quiet;
  // setjmp gives 0 on the direct call and 1 when jpeg_fail jumps back, so libjpeg errors raised
  // further down end in this branch.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  // Has to precede jpeg_read_header, which otherwise skips the APP1 blocks. 0xFFFF is the largest
  // length a marker can state, so blocks are kept whole.
  jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  for (jpeg_saved_marker_ptr m = info.marker_list; m; m = m->next) {
    if (m->marker == JPEG_APP0 + 1) orientation = exif_orientation(m->data, m->data_length);
  }
  // Can only be chosen between reading the header, which sets a default, and starting the
  // decompression, which fixes it. The four-byte layout matches Image::rgba.
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  if (static_cast<std::size_t>(info.output_width) * info.output_height > MAX_PIXELS) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  out.width = static_cast<int>(info.output_width);
  out.height = static_cast<int>(info.output_height);
  out.alpha_info = NONE_SKIP_LAST;
  out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.rgba.data() + static_cast<std::size_t>(info.output_scanline) * out.width * 4;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

// ---- geometry

Image orient(const Image& in, int orientation) {
  if (orientation <= 1 || orientation > 8) return in;
  const bool swap = orientation >= 5;
  Image out;
  out.width = swap ? in.height : in.width;
  out.height = swap ? in.width : in.height;
  out.alpha_info = in.alpha_info;
  out.rgba.resize(in.rgba.size());
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      int sx = x, sy = y;
      switch (orientation) {
        case 2: sx = in.width - 1 - x; break;
        case 3:
          sx = in.width - 1 - x;
          sy = in.height - 1 - y;
          break;
        case 4: sy = in.height - 1 - y; break;
        case 5:
          sx = y;
          sy = x;
          break;
        // A clockwise quarter turn. For a source 4 wide and 3 high the target is 3 by 4, and its
        // top left pixel (0, 0) comes from (0, 2), the source's bottom left.
        case 6:
          sx = y;
          sy = in.height - 1 - x;
          break;
        case 7:
          sx = in.width - 1 - y;
          sy = in.height - 1 - x;
          break;
        case 8:
          sx = in.width - 1 - y;
          sy = x;
          break;
        default: break;
      }
      std::memcpy(&out.rgba[(static_cast<std::size_t>(y) * out.width + x) * 4],
                  &in.rgba[(static_cast<std::size_t>(sy) * in.width + sx) * 4], 4);
    }
  }
  return out;
}

// The average of the source pixels each target pixel covers.
Image shrink(const Image& in, int max_side) {
  const int longer = std::max(in.width, in.height);
  // Pictures that already fit are returned as they are; nothing is enlarged.
  if (longer <= max_side) return in;
  const double scale = static_cast<double>(max_side) / longer;
  Image out;
  // Rounds to the nearest pixel: 4000 by 3000 with a limit of 2048 has scale 0.512 and gives 2048
  // by 1536. The minimum of 1 keeps very thin pictures: 10000 by 1 would otherwise get height 0.
  out.width = std::max(1, static_cast<int>(in.width * scale + 0.5));
  out.height = std::max(1, static_cast<int>(in.height * scale + 0.5));
  out.alpha_info = in.alpha_info;
  out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  for (int y = 0; y < out.height; ++y) {
    // The end of one span is the start of the next, so no source row is skipped or counted twice.
    // From 3000 rows to 1536, target row 0 covers source row 0 and target row 1 covers rows 1 and
    // 2. The product is taken in 64 bits so it cannot overflow an int.
    const int y0 = static_cast<int>(static_cast<long long>(y) * in.height / out.height);
    // At least one row is covered, which keeps the divisor `n` above zero.
    const int y1 = std::max(y0 + 1, static_cast<int>(static_cast<long long>(y + 1) * in.height / out.height));
    for (int x = 0; x < out.width; ++x) {
      const int x0 = static_cast<int>(static_cast<long long>(x) * in.width / out.width);
      const int x1 = std::max(x0 + 1, static_cast<int>(static_cast<long long>(x + 1) * in.width / out.width));
      unsigned long long sum[4] = {0, 0, 0, 0};
      for (int sy = y0; sy < y1; ++sy)
        for (int sx = x0; sx < x1; ++sx)
          for (int c = 0; c < 4; ++c) sum[c] += in.rgba[(static_cast<std::size_t>(sy) * in.width + sx) * 4 + c];
      const unsigned long long n = static_cast<unsigned long long>(y1 - y0) * (x1 - x0);
      for (int c = 0; c < 4; ++c)
        out.rgba[(static_cast<std::size_t>(y) * out.width + x) * 4 + c] = static_cast<std::uint8_t>(sum[c] / n);
    }
  }
  return out;
}

// ---- encoding

std::optional<std::vector<std::uint8_t>> encode_png(const Image& image) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(image.width);
  img.height = static_cast<png_uint_32>(image.height);
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no target memory, libpng only works out the encoded size and stores it in `size`; the
  // second call then writes into a buffer of that length.
  if (!png_image_write_get_memory_size(img, size, 0, image.rgba.data(), 0, nullptr)) return std::nullopt;
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, image.rgba.data(), 0, nullptr)) return std::nullopt;
  // The write stores the number of bytes it really used, so the vector is cut to that.
  out.resize(size);
  return out;
}

bool encode_jpeg_into(const Image& image, int quality, unsigned char*& buffer, unsigned long& size) {
  jpeg_compress_struct info;
  JpegError err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_quiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(image.width);
  info.image_height = static_cast<JDIMENSION>(image.height);
  info.input_components = 4;
  // The fourth byte is treated as padding, so alpha is dropped without blending. The caller picks
  // JPEG only for images whose alpha code says opaque.
  info.in_color_space = JCS_EXT_RGBX;
  // The order matters: the defaults depend on the input colour space set above, and they reset the
  // quality, which is therefore set afterwards.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    auto* row =
        const_cast<JSAMPROW>(image.rgba.data() + static_cast<std::size_t>(info.next_scanline) * image.width * 4);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

class SystemImageCodec : public ImageCodec {
 public:
  std::optional<Image> thumbnail(std::span<const std::uint8_t> bytes, int max_side) override {
    static constexpr std::uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // The format is judged by the leading bytes alone; the file name plays no part.
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), PNG_SIGNATURE, 8) == 0) {
      auto image = decode_png(bytes);
      if (!image) return std::nullopt;
      return shrink(*image, max_side);
    }
    if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) {
      Image image;
      // Starts as upright because the decoder writes it only when the file has an APP1 block.
      int orientation = 1;
      if (!decode_jpeg_into(bytes, image, orientation)) return std::nullopt;
      return shrink(orient(image, orientation), max_side);
    }
    return std::nullopt;
  }

  bool can_encode(std::string_view type) override { return type == PNG_TYPE || type == JPEG_TYPE; }

  std::optional<std::vector<std::uint8_t>> encode(const Image& image, std::string_view type, double quality) override {
    if (type == PNG_TYPE) return encode_png(image);
    if (type != JPEG_TYPE) return std::nullopt;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // libjpeg counts quality from 1 to 100, so 0.8 becomes 80 (80.5 cut to an int). The PNG branch
    // above ignores quality, being lossless.
    const bool ok = encode_jpeg_into(image, std::clamp(static_cast<int>(quality * 100 + 0.5), 1, 100), buffer, size);
    std::optional<std::vector<std::uint8_t>> out;
    if (ok) out.emplace(buffer, buffer + size);
    std::free(buffer);
    return out;
  }
};

}  // namespace

ImageCodec& system_image_codec() {
  // Made once, on first use, and shared by all callers; the class has no fields, so calls leave
  // nothing behind for one another.
  static SystemImageCodec codec;
  return codec;
}

}  // namespace TamblorAppIntents
