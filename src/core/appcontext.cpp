// The application context: its fixed values, the .ico reader and the default window icon.
#include "core/appcontext.h"

#include <cctype>
#include <charconv>
#include <cstring>

namespace {

// Reads a little-endian value; span indexing does no bounds checks, so the caller must keep at + 1
// inside the span.
uint16_t read_u16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

uint32_t read_u32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Accepts decimal digits only, with no sign and no leading zero: "0" and "42" pass, while "",
// "07", "+1" and values past uint64 fail.
bool parse_number(std::string_view text, uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Splits on dots; each part must be non-empty and made of ASCII letters, digits or '-'. So "rc.1"
// passes, while "rc..1", ".rc" and "rc_1" fail.
bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (part.empty()) return false;
    for (char c : part)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// A BMP-style icon image: BITMAPINFOHEADER, bottom-up XOR pixels (32 or 24 bits), 1-bit AND mask.
std::optional<platform::RgbaImage> decode_bmp_entry(std::span<const uint8_t> b, uint32_t size) {
  if (b.size() < 40) return std::nullopt;
  uint32_t header = read_u32(b, 0);
  int32_t width = static_cast<int32_t>(read_u32(b, 4));
  int32_t height2 = static_cast<int32_t>(read_u32(b, 8));  // XOR and AND images together
  uint16_t bits = read_u16(b, 14);
  uint32_t compression = read_u32(b, 16);
  // 40 bytes is the smallest BITMAPINFOHEADER; the header's own size field must lie between that
  // and the entry's size.
  if (header < 40 || header > b.size()) return std::nullopt;
  // The stored height counts both the colour image and the mask, so a 32-pixel entry must say 32
  // wide and 64 high.
  if (width != static_cast<int32_t>(size) || height2 != static_cast<int32_t>(size) * 2) return std::nullopt;
  if (compression != 0 || (bits != 32 && bits != 24)) return std::nullopt;
  const size_t w = size, h = size;
  // Rows are padded to multiples of 4 bytes: at 32 px, a 24-bit row takes 96 bytes and a 1-bit
  // mask row takes 4.
  const size_t xor_stride = ((w * bits + 31) / 32) * 4;
  const size_t and_stride = ((w + 31) / 32) * 4;
  const size_t xor_at = header;
  const size_t and_at = xor_at + xor_stride * h;
  if (and_at > b.size()) return std::nullopt;
  // The mask may be cut short; it is required only when no pixel carries alpha.
  const bool have_mask = and_at + and_stride * h <= b.size();

  platform::RgbaImage img{size, size, std::vector<uint8_t>(w * h * 4)};
  bool any_alpha = false;
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* row = b.data() + xor_at + (h - 1 - y) * xor_stride;  // stored bottom-up
    for (size_t x = 0; x < w; ++x) {
      uint8_t* px = img.pixels.data() + (y * w + x) * 4;
      const uint8_t* src = row + x * (bits / 8);
      px[0] = src[2];  // BGR(A) -> RGB(A)
      px[1] = src[1];
      px[2] = src[0];
      // 24-bit pixels start with alpha 0, so they always take their alpha from the mask.
      px[3] = bits == 32 ? src[3] : 0;
      if (px[3] != 0) any_alpha = true;
    }
  }
  if (!any_alpha) {
    if (!have_mask) return std::nullopt;
    for (size_t y = 0; y < h; ++y) {
      const uint8_t* row = b.data() + and_at + (h - 1 - y) * and_stride;
      for (size_t x = 0; x < w; ++x) {
        // Mask bits run from the most significant bit: x = 0 is bit 7 of the row's first byte, and
        // a set bit means transparent.
        bool transparent = (row[x / 8] >> (7 - x % 8)) & 1;
        img.pixels[(y * w + x) * 4 + 3] = transparent ? 0 : 255;
      }
    }
  }
  return img;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The build part is split off at the first '+' before the pre-release is split off at the first
  // '-'. So "1.2.3-rc.1+b-5" gives pre "rc.1" and build "b-5".
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    if (!valid_identifiers(v.build)) return std::nullopt;
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    if (!valid_identifiers(v.pre)) return std::nullopt;
    core = core.substr(0, dash);
  }
  size_t d1 = core.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  size_t d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!parse_number(core.substr(0, d1), v.major) || !parse_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !parse_number(core.substr(d2 + 1), v.patch))
    return std::nullopt;
  return v;
}

int standard_icon_size(int reported) { return reported < 1 ? 32 : reported; }

// The stored bytes of the first entry of `size` × `size` pixels of an .ico file (any format);
// nullopt when the file is malformed or has no such entry.
static std::optional<std::span<const uint8_t>> ico_entry_bytes(std::span<const uint8_t> ico, int size) {
  // A directory entry stores 256 as a 0 byte, so no larger size can match. The file header needs
  // reserved 0 and type 1.
  if (size < 1 || size > 256 || ico.size() < 6) return std::nullopt;
  if (read_u16(ico, 0) != 0 || read_u16(ico, 2) != 1) return std::nullopt;
  const size_t count = read_u16(ico, 4);
  // The entries follow a 6-byte header, 16 bytes each.
  if (ico.size() < 6 + count * 16) return std::nullopt;
  for (size_t i = 0; i < count; ++i) {
    const size_t e = 6 + i * 16;
    const uint32_t w = ico[e] == 0 ? 256 : ico[e];
    const uint32_t h = ico[e + 1] == 0 ? 256 : ico[e + 1];
    if (w != static_cast<uint32_t>(size) || h != static_cast<uint32_t>(size)) continue;
    const uint32_t length = read_u32(ico, e + 8);
    const uint32_t offset = read_u32(ico, e + 12);
    // The check subtracts so that offset plus length cannot overflow. A matching entry that runs
    // out of range fails the whole lookup instead of trying later entries.
    if (offset > ico.size() || length > ico.size() - offset) return std::nullopt;
    return ico.subspan(offset, length);
  }
  return std::nullopt;
}

std::optional<std::span<const uint8_t>> ico_png_entry(std::span<const uint8_t> ico, int size) {
  auto data = ico_entry_bytes(ico, size);
  if (!data || data->size() < 8 || std::memcmp(data->data(), kPngSignature, 8) != 0) return std::nullopt;
  return data;
}

platform::ProgramIdentity program_identity() {
  // Without a 32-pixel PNG entry, the icon bytes are an empty span.
  return {kProductName, ico_png_entry(embedded_icon_ico(), 32).value_or(std::span<const uint8_t>{})};
}

std::optional<platform::RgbaImage> decode_ico_entry(std::span<const uint8_t> ico, int size,
                                                    const PngDecoder& png) {
  auto data = ico_entry_bytes(ico, size);
  if (!data) return std::nullopt;
  const auto side = static_cast<uint32_t>(size);
  if (data->size() >= 8 && std::memcmp(data->data(), kPngSignature, 8) == 0) {
    if (!png) return std::nullopt;
    auto img = png(*data);
    // The decoded image must be the requested square with 4 bytes per pixel.
    if (!img || img->width != side || img->height != side || img->pixels.size() != size_t{side} * side * 4)
      return std::nullopt;
    return img;
  }
  // Any entry that does not start with the PNG signature is read as a BMP entry.
  return decode_bmp_entry(*data, side);
}

AppContext build_app_context(const PngDecoder& png) {
  AppContext ctx;
  ctx.product_name = kProductName;
  ctx.version = kAppVersion;
  ctx.identifier = kAppIdentifier;
  ctx.frontend_dist = "../frontend";
  ctx.bundle_icons = {"icons/icon.png", "icons/icon.ico"};
  ctx.global_script_object = true;
  ctx.package.name = kProductName;
  // A version text that is not a semantic version leaves the package version at 0.0.0.
  ctx.package.version = parse_semver(kAppVersion).value_or(SemVer{});
  ctx.package.authors = "";
  ctx.package.description = kPackageDescription;
  ctx.package.package_name = kPackageName;
  ctx.assets = embedded_assets();
  // Linux has no system icon metric; the standard size is the fallback one.
  ctx.default_window_icon = decode_ico_entry(embedded_icon_ico(), standard_icon_size(0), png);
  return ctx;
}

AppContext get_app_context(const PngDecoder& png) { return build_app_context(png); }
