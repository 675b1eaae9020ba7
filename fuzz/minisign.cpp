// The update public key and an installer's signature, as the build settings and the feed give
// them: the input is the key's text, a line feed, the signature's text, a line feed and then the
// installer's bytes.
#include "fuzz_check.hpp"
#include "velmora/update/signature.hpp"

namespace update = velmora::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [key_text, rest] = velmora::fuzz::split_once(velmora::fuzz::input_text(data, size), '\n');
  const auto [signature, file] = velmora::fuzz::split_once(rest, '\n');
  const auto key = update::decode_public_key(key_text);
  if (!key) return 0;
  (void)update::verify_file(file, signature, *key);
  return 0;
}
