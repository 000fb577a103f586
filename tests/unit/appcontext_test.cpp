/*
 * Checks how the application context is built: its fixed identity and version, strict
 * semantic-version parsing, brotli-compressed embedded assets, and the decoding of one entry of an
 * .ico file into RGBA pixels. The helpers put16 and put32 write little-endian integers. bmp_ico
 * uses them to assemble a one-entry icon whose directory points at offset 22, where a 40-byte
 * bitmap header, the bottom-up colour rows and then the 1-bit AND mask follow. The later tests
 * compare decoded pixels against the callbacks that built the image, and they patch known byte
 * offsets to produce broken files that must yield no icon.
 */
#include "core/appcontext.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

namespace {

// Low byte first: 0x1234 is written as 0x34 then 0x12.
void put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
  // The low 16 bits are written first, which keeps the whole 32-bit value little-endian.
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}

// A one-entry .ico with a BMP image of `size` px: BGRA pixels bottom-up (`bgra(x, y)` for the
// top-down row y), then the AND mask (`masked(x, y)` sets the bit).
template <class Px, class Mask>
std::vector<uint8_t> bmp_ico(uint32_t size, uint16_t bits, Px bgra, Mask masked) {
  std::vector<uint8_t> img;
  // The 40-byte bitmap info header: size, width, height, planes, bit count, then six zero fields.
  // The first of those zero fields is the compression field, at image offset 16.
  put32(img, 40);
  put32(img, size);
  // The height is doubled because an icon bitmap counts the colour rows and the mask rows
  // together.
  put32(img, size * 2);
  put16(img, 1);
  put16(img, bits);
  for (int i = 0; i < 6; ++i) put32(img, 0);
  // Rows are padded to a multiple of 4 bytes. For example, 33 px at 24 bits is 792 bits; (792 +
  // 31) / 32 = 25 words, which is 100 bytes, so 1 padding byte follows the 99 pixel bytes.
  const size_t stride = ((size * bits + 31) / 32) * 4;
  for (uint32_t row = 0; row < size; ++row) {
    // Bottom-up storage: file row 0 holds the top-down row size - 1.
    uint32_t y = size - 1 - row;
    std::vector<uint8_t> line(stride, 0);
    for (uint32_t x = 0; x < size; ++x) {
      auto px = bgra(x, y);
      // Only bits/8 bytes of the four are copied, so a 24-bit image drops the alpha byte.
      std::memcpy(line.data() + x * (bits / 8), px.data(), bits / 8);
    }
    img.insert(img.end(), line.begin(), line.end());
  }
  // The mask has one bit per pixel and is also padded to 4 bytes: 33 px need 8 bytes per row, and
  // 2 px need 4.
  const size_t mstride = ((size + 31) / 32) * 4;
  for (uint32_t row = 0; row < size; ++row) {
    uint32_t y = size - 1 - row;
    std::vector<uint8_t> line(mstride, 0);
    for (uint32_t x = 0; x < size; ++x)
      if (masked(x, y)) line[x / 8] |= uint8_t(0x80 >> (x % 8));
    img.insert(img.end(), line.begin(), line.end());
  }
  std::vector<uint8_t> ico;
  // The icon directory header: reserved 0, type 1, one entry.
  put16(ico, 0);
  put16(ico, 1);
  put16(ico, 1);
  // Width and height are stored in one byte each, followed by a colour count of 0 and a reserved
  // byte.
  ico.push_back(uint8_t(size));
  ico.push_back(uint8_t(size));
  ico.push_back(0);
  ico.push_back(0);
  put16(ico, 1);
  put16(ico, bits);
  // The entry's byte count sits at file offset 14 and its data offset at offset 18. The
  // broken-file test patches exactly these fields.
  put32(ico, uint32_t(img.size()));
  // The image data starts at 22, which is the 6-byte header plus one 16-byte entry.
  put32(ico, 22);
  ico.insert(ico.end(), img.begin(), img.end());
  return ico;
}

// A default-constructed decoder, passed wherever no PNG decoding is expected. With it, the
// identity test gets no window icon from the embedded PNG entries.
const PngDecoder kNoPng;

}  // namespace

TEST(AppContext, IdentityPackageAndPermissions) {
  AppContext ctx = build_app_context(kNoPng);
  EXPECT_EQ(ctx.product_name, "Zelvo MCP");
  EXPECT_EQ(ctx.version, "1.6.2");
  EXPECT_EQ(ctx.identifier, "cn.ombrix.service");
  EXPECT_THAT(ctx.bundle_icons, ::testing::ElementsAre("icons/icon.png", "icons/icon.ico"));
  // SemVer holds major, minor, patch, pre-release and build, in that order, as the rc case below
  // shows.
  EXPECT_EQ(ctx.package.version, (SemVer{1, 6, 2, "", ""}));
  EXPECT_EQ(ctx.package.package_name, "ombrix-service");
  EXPECT_TRUE(ctx.package.authors.empty());
  EXPECT_TRUE(ctx.permissions.empty());
  EXPECT_FALSE(ctx.default_window_icon);  // the embedded entries are PNG: no decoder, no icon
}

TEST(AppContext, SemVerParsing) {
  EXPECT_EQ(parse_semver("1.6.2"), (SemVer{1, 6, 2, "", ""}));
  // "-rc.1" becomes the pre-release "rc.1" and "+b5" becomes the build "b5", both without their
  // separators.
  EXPECT_EQ(parse_semver("1.7.0-rc.1+b5"), (SemVer{1, 7, 0, "rc.1", "b5"}));
  // Rejected inputs: not exactly three numeric parts, a leading zero, an empty part, a dangling
  // '-', and any leading sign or space.
  for (const char* bad : {"", "1.6", "1.6.2.0", "01.6.2", "1.6.x", "1..2", "1.6.2-", "-1.6.2", " 1.6.2"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(AppContext, EmbeddedAssetsDecompress) {
#ifdef OMBRIX_NO_ASSETS
  GTEST_SKIP() << "this build embeds no front-end and no icon file";
#endif
  auto assets = embedded_assets();
  std::vector<std::string> keys;
  for (const auto& a : assets) keys.emplace_back(a.key);
  EXPECT_THAT(keys, ::testing::ElementsAre("/index.html", "/logo.png"));

  auto page = read_embedded_asset(assets, "/index.html");
  ASSERT_TRUE(page);
  EXPECT_THAT(*page, ::testing::HasSubstr("Zelvo MCP"));
  EXPECT_THAT(*page, ::testing::HasSubstr("logo.png"));
  auto logo = read_embedded_asset(assets, "/logo.png");
  ASSERT_TRUE(logo);
  // The PNG file signature in the first 8 bytes shows the logo came back as intact binary.
  EXPECT_EQ(logo->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  // Keys are matched exactly, so a name without the leading '/' is not found.
  EXPECT_FALSE(read_embedded_asset(assets, "index.html"));
  EXPECT_FALSE(read_embedded_asset(assets, "/missing"));
  const uint8_t junk[] = {0xff, 0x00, 0x12, 0x34};
  // The second asset keeps only the first half of a real compressed stream. Like the junk bytes,
  // it must give no result rather than partial text.
  const platform::EmbeddedAsset broken[] = {{"/x", junk}, {"/cut", assets[0].brotli.first(assets[0].brotli.size() / 2)}};
  EXPECT_FALSE(read_embedded_asset(broken, "/x"));
  EXPECT_FALSE(read_embedded_asset(broken, "/cut"));
}

TEST(AppContext, EmbeddedIconHasSixPngSizesAndThe32pxGoesToTheDecoder) {
#ifdef OMBRIX_NO_ASSETS
  GTEST_SKIP() << "this build embeds no front-end and no icon file";
#endif
  auto ico = embedded_icon_ico();
  // An icon directory is a 6-byte header plus 16 bytes per entry, so six entries need at least 102
  // bytes. The entry count sits at offset 4.
  ASSERT_GE(ico.size(), 6u + 6 * 16);
  EXPECT_EQ(ico[4], 6);
  std::vector<int> sizes;
  // Each entry's first byte is its width.
  for (int i = 0; i < 6; ++i) sizes.push_back(ico[6 + i * 16]);
  EXPECT_THAT(sizes, ::testing::ElementsAre(16, 24, 32, 48, 64, 128));

  size_t seen_bytes = 0;
  PngDecoder fake = [&](std::span<const uint8_t> png) -> std::optional<platform::RgbaImage> {
    seen_bytes = png.size();
    return platform::RgbaImage{32, 32, std::vector<uint8_t>(32 * 32 * 4, 7)};
  };
  // standard_icon_size(0) falls back to 32, so the 32 px PNG entry is handed to the fake decoder.
  // seen_bytes > 8 shows it received more than just a signature.
  auto icon = decode_ico_entry(ico, standard_icon_size(0), fake);
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 32u);
  EXPECT_GT(seen_bytes, 8u);

  // A decoder that gives the wrong size or fails: no icon.
  PngDecoder wrong = [](std::span<const uint8_t>) { return std::optional(platform::RgbaImage{16, 16, {}}); };
  // The decoded image must have the requested size, so a 16 px result for a 32 px request gives no
  // icon.
  EXPECT_FALSE(decode_ico_entry(ico, 32, wrong));
  PngDecoder failing = [](std::span<const uint8_t>) { return std::optional<platform::RgbaImage>(); };
  EXPECT_FALSE(decode_ico_entry(ico, 32, failing));
}

TEST(AppContext, StandardIconSize) {
  // A size of zero or below falls back to 32; a positive size is kept.
  EXPECT_EQ(standard_icon_size(0), 32);
  EXPECT_EQ(standard_icon_size(-5), 32);
  EXPECT_EQ(standard_icon_size(48), 48);
}

TEST(AppContext, BmpEntryKeepsItsAlphaAndIgnoresTheMask) {
  auto ico = bmp_ico(
      2, 32, [](uint32_t x, uint32_t y) { return std::array<uint8_t, 4>{uint8_t(x), uint8_t(y), 200, uint8_t(10 + x + 2 * y)}; },
      [](uint32_t, uint32_t) { return true; });
  auto icon = decode_ico_entry(ico, 2, kNoPng);
  ASSERT_TRUE(icon);
  // Rows top to bottom, BGRA turned into RGBA.
  EXPECT_EQ(icon->pixels, (std::vector<uint8_t>{200, 0, 0, 10, 200, 0, 1, 11, 200, 1, 0, 12, 200, 1, 1, 13}));
}

TEST(AppContext, BmpEntryWithoutAlphaTakesItFromTheMask) {
  auto mask = [](uint32_t x, uint32_t y) { return (x + y) % 2 == 1; };
  // A 32-bit image whose alpha bytes are all zero, and a 24-bit image with no alpha at all, both
  // take alpha from the mask: a set bit gives 0 and a clear bit gives 255. The size 33 exercises
  // row padding and a mask row of more than 32 bits.
  for (uint16_t bits : {32, 24}) {
    auto ico = bmp_ico(
        33, bits, [](uint32_t x, uint32_t y) { return std::array<uint8_t, 4>{1, 2, uint8_t(x + y), 0}; }, mask);
    auto icon = decode_ico_entry(ico, 33, kNoPng);
    ASSERT_TRUE(icon) << bits;
    for (uint32_t y = 0; y < 33; ++y)
      for (uint32_t x = 0; x < 33; ++x) {
        const uint8_t* px = icon->pixels.data() + (y * 33 + x) * 4;
        // The callback's BGRA {1, 2, x+y, ·} becomes R = x+y, G = 2, B = 1.
        ASSERT_EQ(px[0], uint8_t(x + y));
        ASSERT_EQ(px[2], 1);
        ASSERT_EQ(px[3], mask(x, y) ? 0 : 255) << bits << " " << x << "," << y;
      }
  }
}

TEST(AppContext, BrokenIconFilesGiveNoIcon) {
  auto good = bmp_ico(
      4, 32, [](uint32_t, uint32_t) { return std::array<uint8_t, 4>{1, 2, 3, 0}; }, [](uint32_t, uint32_t) { return false; });
  ASSERT_TRUE(decode_ico_entry(good, 4, kNoPng));
  // The file holds only a 4 px entry, so asking for 32 px finds nothing.
  EXPECT_FALSE(decode_ico_entry(good, 32, kNoPng));  // no entry of that size

  // Every truncation, and junk of every length, ends in "no icon", never a crash.
  for (size_t n = 0; n < good.size(); ++n) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + long(n));
    EXPECT_FALSE(decode_ico_entry(cut, 4, kNoPng)) << n;
  }
  std::vector<uint8_t> junk;
  for (int n = 0; n < 200; ++n) {
    // The multiply-and-add yields varied but repeatable bytes, so every prefix length up to 200 is
    // tried.
    junk.push_back(uint8_t(n * 37 + 11));
    EXPECT_FALSE(decode_ico_entry(junk, 32, kNoPng));
  }
  auto huge_offset = good;
  // Offsets 18 to 21 hold the entry's data offset. Setting them to 0xffffffff points far past the
  // end of the file.
  huge_offset[18] = huge_offset[19] = huge_offset[20] = huge_offset[21] = 0xff;
  EXPECT_FALSE(decode_ico_entry(huge_offset, 4, kNoPng));
  auto huge_length = good;
  // Offsets 14 to 17 hold the entry's byte count. A count of 0xffffffff runs past the end of the
  // file.
  huge_length[14] = huge_length[15] = huge_length[16] = huge_length[17] = 0xff;
  EXPECT_FALSE(decode_ico_entry(huge_length, 4, kNoPng));
  auto rle = good;
  // 22 + 16 is the bitmap header's compression field; any nonzero value there is rejected.
  rle[22 + 16] = 1;  // compressed bitmaps are not read
  EXPECT_FALSE(decode_ico_entry(rle, 4, kNoPng));
}
