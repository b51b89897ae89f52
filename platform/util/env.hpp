#pragma once
// Reading a program's settings from its environment.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::util {

// Looks a variable up; nullopt when unset. Tests pass their own.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment.
Environment process_environment();

// The variable's value; unset and empty are the same (a manifest that writes
// `value: ""` means the default).
std::optional<std::string> non_empty(const Environment& env, std::string_view name);

// A whole number in [low, high], nothing around it (no sign, no blank).
std::optional<std::uint64_t> whole_number(std::string_view text, std::uint64_t low, std::uint64_t high);

}  // namespace platform::util
