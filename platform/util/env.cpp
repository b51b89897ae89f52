/*
 * Reads settings through a lookup function that callers can replace, and parses bounded numbers
 * from text.
 */
#include "platform/util/env.hpp"

#include <charconv>
#include <cstdlib>

namespace platform::util {

Environment process_environment() {
    return [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view need not be, hence the copy.
        const char* value = std::getenv(std::string(name).c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    };
}

std::optional<std::string> non_empty(const Environment& env, std::string_view name) {
    auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> whole_number(std::string_view text, std::uint64_t low, std::uint64_t high) {
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [at, ec] = std::from_chars(text.data(), end, value);
    // from_chars reports overflow and empty text through ec, while trailing characters leave at
    // short of end.
    if (ec != std::errc{} || at != end || value < low || value > high) return std::nullopt;
    return value;
}

}  // namespace platform::util
