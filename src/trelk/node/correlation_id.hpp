// The correlation id that ties a reply to its call: call number `counter` of a dispatcher
// as 36 characters, "00000000-0000-0000-" then the counter's top 16 bits and low 48 bits in
// lower-case hexadecimal, separated by '-'.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace trelk {

inline constexpr std::size_t correlationIdSize = 36;

// Writes the correlation id of `counter` to out[0..36), without a terminator.
void writeCorrelationId(std::uint64_t counter, char* out) noexcept;
std::string correlationId(std::uint64_t counter);
// Any text of the form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower-case hexadecimal.
bool isCorrelationId(const std::string& text);
// The call number of a correlation id of that form; none for any other text.
std::optional<std::uint64_t> correlationCounter(const char* text, std::size_t size);

}  // namespace trelk
