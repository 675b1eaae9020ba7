#include "velmora/update/feed.hpp"

#include <gtest/gtest.h>

namespace velmora::update {
namespace {

constexpr std::string_view installer_url = "https://updates.localhost/apps/x.exe";

TEST(FeedDocument, reads_the_platform_entry_and_drops_leading_v_characters) {
  const auto release = read_feed_document(R"({"platforms": {"linux-x86_64": 5,
      "windows-x86_64": {"signature": "c2ln", "url": "https://Updates.Localhost:443/apps/x.exe"}},
      "url": 7, "pub_date": "2025-06-02T09:30:00Z", "notes": null, "version": "vv0.3.5-rc.1", "other": [1]})",
                                          windows_x86_64);
  ASSERT_TRUE(release);
  EXPECT_EQ(release->version.text(), "0.3.5-rc.1");
  EXPECT_EQ(release->download_url.text(), installer_url);
  EXPECT_EQ(release->signature, "c2ln");
  EXPECT_FALSE(release->notes);
  EXPECT_TRUE(release->publication_time);
}

TEST(FeedDocument, reads_the_single_platform_form_and_the_version_under_name) {
  const auto release =
      read_feed_document(R"({"name": "0.4.0", "url": "https://updates.localhost/apps/x.exe", "signature": "c2ln",
                             "notes": "Fixes.", "platforms": null})",
                         windows_x86_64);
  ASSERT_TRUE(release);
  EXPECT_EQ(release->version.text(), "0.4.0");
  EXPECT_EQ(release->download_url.text(), installer_url);
  EXPECT_EQ(release->notes, "Fixes.");
  EXPECT_FALSE(release->publication_time);
}

// Members the check does not read hold numbers a double cannot: only their form matters.
TEST(FeedDocument, ignores_numbers_of_any_range_in_members_it_does_not_read) {
  const std::string four_hundred_digits = "1" + std::string(399, '0');
  for (const std::string& document : std::initializer_list<std::string>{
           R"({"version": "0.3.5", "n": 1e400, "url": "https://h/x.exe", "signature": "c2ln"})",
           R"({"version": "0.3.5", "n": [-1e400, )" + four_hundred_digits + R"(], "url": "https://h/x.exe", "signature": "c2ln"})",
           R"({"version": "0.3.5", "url": 1e400, "platforms": {"linux-x86_64": -1e400,
               "windows-x86_64": {"size": )" + four_hundred_digits + R"(, "url": "https://h/x.exe", "signature": "c2ln"}}})",
       }) {
    const auto release = read_feed_document(document, windows_x86_64);
    ASSERT_TRUE(release) << document;
    EXPECT_EQ(release->version.text(), "0.3.5");
    EXPECT_EQ(release->signature, "c2ln");
  }
}

struct RefusalCase {
  std::string_view name;
  std::string_view document;
  FeedDocumentFailure failure;
};

class FeedDocumentRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(FeedDocumentRefusal, fails_the_check) {
  const auto release = read_feed_document(GetParam().document, windows_x86_64);
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error(), GetParam().failure);
}

#define SINGLE R"("url": "https://updates.localhost/apps/x.exe", "signature": "c2ln")"

// A feed whose notes nest arrays far deeper than any document needs, as a hostile host might send.
const std::string deeply_nested =
    R"({"version": "0.3.5", )" SINGLE R"(, "notes": )" + std::string(100'000, '[') + std::string(100'000, ']') + "}";

INSTANTIATE_TEST_SUITE_P(
    Cases, FeedDocumentRefusal,
    ::testing::Values(
        RefusalCase{"not_json", "{\"version\": ", FeedDocumentFailure::not_json},
        RefusalCase{"an_array", R"(["0.3.5"])", FeedDocumentFailure::not_json},
        RefusalCase{"no_version", "{" SINGLE "}", FeedDocumentFailure::bad_version},
        RefusalCase{"version_a_number", R"({"version": 35, )" SINGLE "}", FeedDocumentFailure::bad_version},
        RefusalCase{"version_not_semantic", R"({"version": "0.3", )" SINGLE "}", FeedDocumentFailure::bad_version},
        RefusalCase{"version_named_twice", R"({"version": "0.3.5", "version": "0.3.6", )" SINGLE "}",
                    FeedDocumentFailure::bad_version},
        RefusalCase{"pub_date_a_word", R"({"version": "0.3.5", "pub_date": "yesterday", )" SINGLE "}",
                    FeedDocumentFailure::bad_publication_time},
        RefusalCase{"notes_a_number", R"({"version": "0.3.5", "notes": 3, )" SINGLE "}",
                    FeedDocumentFailure::bad_field},
        RefusalCase{"version_beyond_a_doubles_range", R"({"version": 1e400, )" SINGLE "}",
                    FeedDocumentFailure::bad_version},
        RefusalCase{"notes_beyond_a_doubles_range", R"({"version": "0.3.5", "notes": -1e400, )" SINGLE "}",
                    FeedDocumentFailure::bad_field},
        RefusalCase{"platforms_without_the_key",
                    R"({"version": "0.3.4", "platforms": {"linux-x86_64": {)" SINGLE "}}, " SINGLE "}",
                    FeedDocumentFailure::missing_installer},
        RefusalCase{"entry_without_signature",
                    R"({"version": "0.3.5", "platforms": {"windows-x86_64": {"url": "https://h/x"}}})",
                    FeedDocumentFailure::missing_installer},
        RefusalCase{"single_form_without_url", R"({"version": "0.3.5", "signature": "c2ln"})",
                    FeedDocumentFailure::missing_installer},
        RefusalCase{"url_not_absolute", R"({"version": "0.3.5", "url": "/apps/x.exe", "signature": "c2ln"})",
                    FeedDocumentFailure::bad_download_url},
        RefusalCase{"entry_not_an_object", R"({"version": "0.3.5", "platforms": {"windows-x86_64": "x"}})",
                    FeedDocumentFailure::bad_field},
        RefusalCase{"nested_without_end", deeply_nested, FeedDocumentFailure::not_json}),
    [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace velmora::update
