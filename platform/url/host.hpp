#pragma once

// The host parser: domains (UTS #46), IPv4, IPv6 and opaque hosts. Internal to platform/url.

#include "platform/url/url.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace platform::url::detail {

// Parses `input` (the host text as written, not yet percent-decoded) and appends the host's
// serialisation to `out`. `special` selects domain processing; otherwise the host is opaque.
// On failure `out` is left as it was.
[[nodiscard]] std::optional<ParseError> parse_host(std::string_view input, bool special, std::string& out);

}  // namespace platform::url::detail
