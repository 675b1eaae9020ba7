// Semantic versions (MAJOR.MINOR.PATCH with optional pre-release and build parts, as semantic
// versioning 2.0.0 writes them) and their order. The update check compares the feed's version
// with the installed one through this order.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release{};  // dot-separated identifiers; empty: none
  std::vector<std::string> build{};        // dot-separated identifiers; empty: none

  // The canonical text: "1.2.3", "1.2.3-rc.1", "1.2.3+build.5".
  std::string text() const;

  bool operator==(const Version&) const = default;
};

// Parses the exact text of a semantic version; nothing for anything else (a leading "v", white
// space, leading zeros in a number, empty identifiers, numbers beyond 64 bits).
std::optional<Version> parse_version(std::string_view text);

// Major, minor and patch numerically; then the pre-release part by semantic versioning's rules (a
// version without one ranks above the same version with one); then, as a last tie-break, the build
// part, where none ranks lowest and two parts compare identifier by identifier like pre-releases
// (numbers by value, and at equal value the one written with more leading zeros above).
std::strong_ordering compare_versions(const Version& left, const Version& right);

}  // namespace velmora::update
