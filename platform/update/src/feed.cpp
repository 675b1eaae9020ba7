#include "velmora/update/feed.hpp"

#include "velmora/json/record_reader.hpp"

namespace velmora::update {
namespace {

using json::Value;

// The member's value; nothing when absent. A member named twice is present as a discarded value,
// which no type test accepts.
const Value* member(const Value& object, std::string_view name) {
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

bool absent_or_null(const Value* value) { return value == nullptr || value->is_null(); }

std::expected<Version, FeedDocumentFailure> read_version(const Value& document) {
  const Value* text = member(document, "version");
  if (text == nullptr) text = member(document, "name");
  if (text == nullptr || !text->is_string()) return std::unexpected(FeedDocumentFailure::bad_version);
  std::string_view written = text->get_ref<const std::string&>();
  while (written.starts_with('v')) written.remove_prefix(1);
  auto version = parse_version(written);
  if (!version) return std::unexpected(FeedDocumentFailure::bad_version);
  return std::move(*version);
}

// A member that may be absent or null, else a string.
std::expected<std::optional<std::string>, FeedDocumentFailure> read_optional_text(const Value& document,
                                                                                 std::string_view name) {
  const Value* value = member(document, name);
  if (absent_or_null(value)) return std::nullopt;
  if (!value->is_string()) return std::unexpected(FeedDocumentFailure::bad_field);
  return value->get<std::string>();
}

std::expected<std::optional<PublicationTime>, FeedDocumentFailure> read_publication_time(const Value& document) {
  const auto text = read_optional_text(document, "pub_date");
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::nullopt;
  const auto instant = parse_rfc3339(**text);
  if (!instant) return std::unexpected(FeedDocumentFailure::bad_publication_time);
  return instant;
}

struct Installer {
  std::string url;
  std::string signature;
};

// `url` and `signature` of an object: missing ones are a missing installer, other types a bad field.
std::expected<Installer, FeedDocumentFailure> read_installer(const Value& object) {
  const Value* url = member(object, "url");
  const Value* signature = member(object, "signature");
  if (url == nullptr || signature == nullptr) return std::unexpected(FeedDocumentFailure::missing_installer);
  if (!url->is_string() || !signature->is_string()) return std::unexpected(FeedDocumentFailure::bad_field);
  return Installer{url->get<std::string>(), signature->get<std::string>()};
}

// The platform entry when `platforms` is present (other entries are not looked at), else the
// document's own installer.
std::expected<Installer, FeedDocumentFailure> find_installer(const Value& document, std::string_view platform_key) {
  const Value* platforms = member(document, "platforms");
  if (absent_or_null(platforms)) return read_installer(document);
  if (!platforms->is_object()) return std::unexpected(FeedDocumentFailure::bad_field);
  const Value* entry = member(*platforms, platform_key);
  if (entry == nullptr) return std::unexpected(FeedDocumentFailure::missing_installer);
  if (!entry->is_object()) return std::unexpected(FeedDocumentFailure::bad_field);
  return read_installer(*entry);
}

}  // namespace

std::expected<FeedRelease, FeedDocumentFailure> read_feed_document(std::string_view body,
                                                                  std::string_view platform_key) {
  const auto document = json::parse_document(body);
  if (!document || !document->is_object()) return std::unexpected(FeedDocumentFailure::not_json);
  auto version = read_version(*document);
  if (!version) return std::unexpected(version.error());
  auto notes = read_optional_text(*document, "notes");
  if (!notes) return std::unexpected(notes.error());
  auto publication_time = read_publication_time(*document);
  if (!publication_time) return std::unexpected(publication_time.error());
  auto installer = find_installer(*document, platform_key);
  if (!installer) return std::unexpected(installer.error());
  auto download_url = http::parse_url(installer->url);
  if (!download_url) return std::unexpected(FeedDocumentFailure::bad_download_url);
  return FeedRelease{
      .version = std::move(*version),
      .notes = std::move(*notes),
      .publication_time = *publication_time,
      .download_url = std::move(*download_url),
      .signature = std::move(installer->signature),
  };
}

}  // namespace velmora::update
