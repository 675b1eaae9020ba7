// Build-time generator of an embedded asset table: compresses each file with Brotli, computes the
// script hash lists and writes a C++ source and header defining the table's function.
// Usage: velmora_embed_assets_tool <out.cpp> <out.hpp> <ns::function> <directory> <file>...
#include <brotli/encode.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "velmora/webview/asset_table.hpp"
#include "velmora/webview/content_security_policy.hpp"

namespace {

using velmora::webview::AssetKind;

constexpr int brotli_quality = 11;
constexpr int brotli_window_bits = 22;

struct KindByExtension {
  std::string_view extension;
  AssetKind kind;
  std::string_view name;  // the enumerator as written in the generated source
};
constexpr KindByExtension kinds[] = {
    {".html", AssetKind::page, "page"},          {".js", AssetKind::script, "script"},
    {".css", AssetKind::stylesheet, "stylesheet"}, {".svg", AssetKind::svg_image, "svg_image"},
    {".png", AssetKind::png_image, "png_image"}, {".woff2", AssetKind::woff2_font, "woff2_font"},
    {".ttf", AssetKind::ttf_font, "ttf_font"},   {".txt", AssetKind::text, "text"},
};

const KindByExtension& kind_of(const std::string& path) {
  static constexpr KindByExtension binary{"", AssetKind::binary, "binary"};
  for (const auto& entry : kinds) {
    if (path.ends_with(entry.extension)) return entry;
  }
  return binary;
}

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// GCC 12 warns falsely on a string literal joined to a std::string temporary (GCC bug 105651).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
// Position just after "<name" when it opens an element of that name at `at`, else npos.
bool opens_element(const std::string& lowered, std::size_t at, std::string_view name) {
  if (lowered.compare(at, name.size() + 1, "<" + std::string(name)) != 0) return false;
  const auto next = at + name.size() + 1;
  return next < lowered.size() &&
         (std::isspace(static_cast<unsigned char>(lowered[next])) || lowered[next] == '>' ||
          lowered[next] == '/');
}
#pragma GCC diagnostic pop

// Gives every inline <style> element the style-nonce placeholder.
std::string add_style_nonces(const std::string& page) {
  std::string result;
  const auto lowered = lower(page);
  std::size_t copied = 0;
  for (auto at = lowered.find("<style"); at != std::string::npos;
       at = lowered.find("<style", at + 1)) {
    if (!opens_element(lowered, at, "style")) continue;
    const auto tag_end = lowered.find('>', at);
    if (tag_end == std::string::npos) break;
    if (lowered.substr(at, tag_end - at).find("nonce=") != std::string::npos) continue;
    const auto insert_at = at + 6;
    result.append(page, copied, insert_at - copied);
    result += " nonce=\"" + std::string(velmora::webview::style_nonce_placeholder) + "\"";
    copied = insert_at;
  }
  result.append(page, copied);
  return result;
}

// The hashes of the page's inline scripts (script elements without a src attribute).
std::vector<std::string> inline_script_hashes(const std::string& page) {
  std::vector<std::string> hashes;
  const auto lowered = lower(page);
  for (auto at = lowered.find("<script"); at != std::string::npos;
       at = lowered.find("<script", at + 1)) {
    if (!opens_element(lowered, at, "script")) continue;
    const auto tag_end = lowered.find('>', at);
    if (tag_end == std::string::npos) break;
    const auto close = lowered.find("</script", tag_end);
    if (close == std::string::npos) break;
    const auto tag = lowered.substr(at, tag_end - at);
    const bool external = tag.find(" src=") != std::string::npos ||
                          tag.find("\tsrc=") != std::string::npos ||
                          tag.find("\nsrc=") != std::string::npos;
    if (!external) {
      hashes.push_back(velmora::webview::script_hash_source(
          std::string_view(page).substr(tag_end + 1, close - tag_end - 1)));
    }
    at = close;
  }
  return hashes;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(file), {});
}

std::optional<std::string> compress(const std::string& data, AssetKind kind) {
  const auto mode = kind == AssetKind::woff2_font || kind == AssetKind::ttf_font ? BROTLI_MODE_FONT
                    : kind == AssetKind::png_image || kind == AssetKind::binary ? BROTLI_MODE_GENERIC
                                                                                 : BROTLI_MODE_TEXT;
  std::string output(BrotliEncoderMaxCompressedSize(data.size()) + 1024, '\0');
  std::size_t size = output.size();
  if (!BrotliEncoderCompress(brotli_quality, brotli_window_bits, mode, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(output.data()))) {
    return std::nullopt;
  }
  output.resize(size);
  return output;
}

std::string quoted(const std::string& text) {
  std::string result = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') result += '\\';
    result += c;
  }
  return result + "\"";
}

bool write_file(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  return static_cast<bool>(file.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: velmora_embed_assets_tool <out.cpp> <out.hpp> <ns::function> <dir> "
                 "<file>...\n";
    return 2;
  }
  const std::string source_path = argv[1];
  const std::string header_path = argv[2];
  const std::string qualified = argv[3];
  const std::string directory = argv[4];
  const auto split = qualified.rfind("::");
  const std::string name_space = split == std::string::npos ? "" : qualified.substr(0, split);
  const std::string function = split == std::string::npos ? qualified : qualified.substr(split + 2);

  std::ostringstream data;
  std::ostringstream entries;
  std::vector<std::string> global_hashes;
  std::map<std::string, std::vector<std::string>> page_hashes;
  for (int index = 5; index < argc; ++index) {
    const std::string file = argv[index];
    auto content = read_file(directory + "/" + file);
    if (!content) {
      std::cerr << "velmora_embed_assets_tool: cannot read " << file << "\n";
      return 1;
    }
    const auto& kind = kind_of(file);
    const std::string path = "/" + file;
    if (kind.kind == AssetKind::page) {
      *content = add_style_nonces(*content);
      page_hashes[path] = inline_script_hashes(*content);
    } else if (kind.kind == AssetKind::script) {
      global_hashes.push_back(velmora::webview::script_hash_source(*content));
    }
    const auto compressed = compress(*content, kind.kind);
    if (!compressed) {
      std::cerr << "velmora_embed_assets_tool: cannot compress " << file << "\n";
      return 1;
    }
    data << "alignas(8) const std::uint8_t asset_" << index << "[] = {";
    for (std::size_t i = 0; i < compressed->size(); ++i) {
      data << (i % 24 == 0 ? "\n  " : "")
           << static_cast<unsigned>(static_cast<unsigned char>((*compressed)[i])) << ",";
    }
    data << "\n};\n";
    entries << "  table.entries.push_back({" << quoted(path) << ", {asset_" << index << ", "
            << compressed->size() << "}, velmora::webview::AssetKind::" << kind.name << "});\n";
  }

  std::ostringstream source;
  source << "// Generated by velmora_embed_assets_tool. Do not edit.\n"
         << "#include \"" << header_path.substr(header_path.find_last_of('/') + 1) << "\"\n\n"
         << "#include <cstdint>\n\nnamespace {\n\n"
         << data.str() << "\n}  // namespace\n\n";
  if (!name_space.empty()) source << "namespace " << name_space << " {\n\n";
  source << "velmora::webview::AssetTable " << function << "() {\n"
         << "  velmora::webview::AssetTable table;\n"
         << entries.str();
  for (const auto& hash : global_hashes) {
    source << "  table.global_script_hashes.push_back(" << quoted(hash) << ");\n";
  }
  for (const auto& [page, hashes] : page_hashes) {
    source << "  table.page_script_hashes[" << quoted(page) << "] = {";
    for (const auto& hash : hashes) source << quoted(hash) << ", ";
    source << "};\n";
  }
  source << "  return table;\n}\n";
  if (!name_space.empty()) source << "\n}  // namespace " << name_space << "\n";

  std::ostringstream header;
  header << "// Generated by velmora_embed_assets_tool. Do not edit.\n#pragma once\n\n"
         << "#include \"velmora/webview/asset_table.hpp\"\n\n";
  if (!name_space.empty()) header << "namespace " << name_space << " {\n";
  header << "velmora::webview::AssetTable " << function << "();\n";
  if (!name_space.empty()) header << "}\n";

  if (!write_file(source_path, source.str()) || !write_file(header_path, header.str())) {
    std::cerr << "velmora_embed_assets_tool: cannot write the generated files\n";
    return 1;
  }
  return 0;
}
