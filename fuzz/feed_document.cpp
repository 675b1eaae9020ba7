// The update feed's document as the update host (or whoever answers in its place) sends it: a
// release read from it has a version and a download address that write out and read back as
// they are.
#include "fuzz_check.hpp"
#include "velmora/http/url.hpp"
#include "velmora/update/feed.hpp"
#include "velmora/update/version.hpp"

using velmora::fuzz::expect;
namespace update = velmora::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto release = update::read_feed_document(velmora::fuzz::input_text(data, size), update::windows_x86_64);
  if (!release) return 0;
  const auto version = update::parse_version(release->version.text());
  expect(version == release->version, "a release's version reads back from its text");
  expect(update::compare_versions(*version, release->version) == std::strong_ordering::equal,
         "a version ranks equal to itself");
  expect(velmora::http::parse_url(release->download_url.text()) == release->download_url,
         "a release's download address reads back from its text");
  return 0;
}
