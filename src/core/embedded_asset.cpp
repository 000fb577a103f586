// Reading the embedded front-end assets: each one a Brotli stream (declared in appcontext.h).
#include <brotli/decode.h>

#include "core/appcontext.h"

std::optional<std::string> read_embedded_asset(std::span<const platform::EmbeddedAsset> assets,
                                               std::string_view key) {
  // Only the first asset with a matching key is decoded; a key that matches no asset gives
  // nullopt.
  for (const auto& asset : assets) {
    if (asset.key != key) continue;
    BrotliDecoderState* dec = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!dec) return std::nullopt;
    std::string out;
    size_t avail_in = asset.brotli.size();
    const uint8_t* next_in = asset.brotli.data();
    BrotliDecoderResult rc;
    // Decodes in 16 KiB pieces, appending what each pass wrote, for as long as the decoder reports
    // that its output buffer filled.
    do {
      uint8_t buf[16384];
      size_t avail_out = sizeof buf;
      uint8_t* next_out = buf;
      rc = BrotliDecoderDecompressStream(dec, &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
    } while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(dec);
    // An error, input that ends before the stream does, or bytes left after the stream's end all
    // give nullopt rather than partial text.
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
    return out;
  }
  return std::nullopt;
}
