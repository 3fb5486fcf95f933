// The grammar of the two AT Protocol identifiers a subscriber may filter on:
// collection NSIDs (and prefixes of them) and DIDs.
#pragma once

#include <cstddef>
#include <string_view>

namespace driftwire {

inline constexpr std::size_t kMaxNsidBytes = 317;
inline constexpr std::size_t kMaxDidBytes = 2048;

// An NSID: at most 317 characters of dot-separated segments, at least three;
// each segment 1-63 ASCII letters, digits and hyphens, not starting or ending
// with a hyphen; the first segment does not start with a digit; the last
// segment has letters and digits only.
bool is_nsid(std::string_view text) noexcept;

// A collection prefix: one or more leading segments of an NSID followed by
// ".*" ("app.bsky.graph.*"), at most 317 characters in all. The segments
// follow the rules of every segment but the last.
bool is_nsid_prefix(std::string_view text) noexcept;

// "did:", a method of lower-case ASCII letters, ":", then one or more ASCII
// letters, digits and . _ : % -, not ending with ':' or '%'; at most 2048
// characters in all.
bool is_did(std::string_view text) noexcept;

}  // namespace driftwire
