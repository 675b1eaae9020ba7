// UTF-8 checks for text that comes from outside the program as bytes: command-line arguments,
// notice files, paths shown to the page, lines a child process writes. Used by the command line,
// the settings writer, the licence notices, the runtime's line reader and the Windows layer's
// text for the system.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::text {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Appends the code point's UTF-8 form: one to four bytes, a surrogate as its three (as
// next_code_point_or_lone_surrogate reads it back).
void append_utf8(std::string& text, char32_t code_point);

// The code point whose well-formed sequence starts at position, which moves past it; none, with
// position unchanged, when the sequence there is ill-formed or position is at the end.
std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t& position);

// The same for text that carries UTF-16 as the system gives it, which may hold a surrogate without
// its partner: such an unpaired surrogate, written as the three bytes that would encode it (ED
// A0..BF 80..BF), is taken as well. A high surrogate written so and directly followed by a low one
// is ill-formed: that pair has its four-byte form, and no two texts may stand for one UTF-16 text.
std::optional<char32_t> next_code_point_or_lone_surrogate(std::string_view bytes, std::size_t& position);

}  // namespace velmora::text
