#pragma once

#include <string>
#include <string_view>

namespace platform::util {

// Decodes bytes as UTF-8 and returns valid UTF-8: every ill-formed sequence becomes one
// U+FFFD per maximal subpart (the longest prefix of a well-formed sequence, or a single
// byte when there is none), the replacement browsers use. Never fails; valid input comes
// back unchanged.
std::string utf8_lossy(std::string_view bytes);

}  // namespace platform::util
