#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace testing_support::kube::detail {

std::string base64_encode(std::string_view bytes);
// Standard alphabet with padding, as Secret data carries it; nothing on malformed input.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace testing_support::kube::detail
