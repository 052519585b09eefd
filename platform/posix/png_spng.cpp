// PNG encoding with libspng: 8-bit RGB, default compression, rows fed one at
// a time so that a crop of a larger picture needs no copy of its own.
#include <spng.h>
#include <zlib.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/screen.h"

namespace platform {
namespace {

struct ContextFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};

std::string spngError(const char* step, int rc) { return std::string(step) + ": " + spng_strerror(rc); }

}  // namespace

std::expected<std::string, std::string> encodePNG(const uint8_t* rgba, size_t stride, int width, int height,
                                                  PNGUse use) {
  if (width < 1 || height < 1) return std::unexpected("empty picture");
  std::unique_ptr<spng_ctx, ContextFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return std::unexpected("spng_ctx_new failed");
  if (int rc = spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1); rc) return std::unexpected(spngError("encode", rc));
  // Screen pictures are made of horizontal runs (text, flat areas), which the
  // "sub" row filter predicts well: trying all five filters on every row
  // takes nearly twice the time for a file that is no smaller. The
  // compression level stays the encoder's default.
  if (int rc = spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_SUB); rc)
    return std::unexpected(spngError("filter", rc));
  if (use == PNGUse::LiveFrame) {
    if (int rc = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_STRATEGY, Z_RLE); rc)
      return std::unexpected(spngError("strategy", rc));
  }

  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(width);
  ihdr.height = static_cast<uint32_t>(height);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  if (int rc = spng_set_ihdr(ctx.get(), &ihdr); rc) return std::unexpected(spngError("header", rc));
  if (int rc = spng_encode_image(ctx.get(), nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
      rc)
    return std::unexpected(spngError("encode", rc));

  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  for (int y = 0; y < height; ++y) {
    const uint8_t* src = rgba + static_cast<size_t>(y) * stride;
    uint8_t* dst = row.data();
    for (int x = 0; x < width; ++x, src += 4, dst += 3) {
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
    }
    int rc = spng_encode_row(ctx.get(), row.data(), row.size());
    if (rc != 0 && !(rc == SPNG_EOI && y == height - 1)) return std::unexpected(spngError("row", rc));
  }

  size_t size = 0;
  int rc = 0;
  void* png = spng_get_png_buffer(ctx.get(), &size, &rc);
  if (!png) return std::unexpected(spngError("buffer", rc));
  std::string out(static_cast<const char*>(png), size);
  free(png);
  return out;
}

}  // namespace platform
