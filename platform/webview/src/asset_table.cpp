/*
 * Looks up embedded assets, names their content types and unpacks their Brotli data; it also
 * builds the policy source that admits a script by its hash. Entries stay compressed in the table,
 * and each decompress_asset call unpacks into a new string.
 */
#include "velmora/webview/asset_table.hpp"

#include <array>
#include <memory>

#include <brotli/decode.h>
#include <sodium.h>

namespace velmora::webview {

std::string_view content_type_of(AssetKind kind) {
  switch (kind) {
    case AssetKind::page: return "text/html; charset=utf-8";
    case AssetKind::script: return "text/javascript; charset=utf-8";
    case AssetKind::stylesheet: return "text/css; charset=utf-8";
    case AssetKind::svg_image: return "image/svg+xml";
    case AssetKind::png_image: return "image/png";
    case AssetKind::woff2_font: return "font/woff2";
    case AssetKind::ttf_font: return "font/ttf";
    case AssetKind::text: return "text/plain; charset=utf-8";
    case AssetKind::binary: break;
  }
  // Reached for binary and for a value outside the enumeration.
  return "application/octet-stream";
}

// Compares paths exactly, case included, and the first match wins. The pointer leads into
// `entries`, so it holds only while that container is unchanged.
const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  for (const auto& entry : entries) {
    if (entry.path == path) return &entry;
  }
  return nullptr;
}

std::optional<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  std::string output;
  std::array<std::uint8_t, 64 * 1024> chunk{};
  std::size_t available_in = asset.compressed.size();
  const std::uint8_t* next_in = asset.compressed.data();
  for (;;) {
    // The output window starts afresh each round, while available_in and next_in carry over
    // because the decoder advances them.
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    const auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                      &available_out, &next_out, nullptr);
    // Appended before the result is looked at, since the final round can also write bytes. With
    // 60000 of the 65536 bytes left free, 5536 are taken.
    output.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean the entry is not what the build wrote.
      if (available_in != 0) return std::nullopt;
      return output;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or the stream ended early (needs more input)
  }
}

std::string script_hash_source(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size());
  // The 32-byte digest becomes 44 characters plus a closing NUL, at which the string built below
  // stops.
  std::array<char, sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES,
                                             sodium_base64_VARIANT_ORIGINAL)>
      encoded{};
  sodium_bin2base64(encoded.data(), encoded.size(), digest.data(), digest.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(encoded.data()) + "'";
}

}  // namespace velmora::webview
