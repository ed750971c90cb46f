#include "trelk/node/correlation_id.hpp"

#include <cstring>

namespace trelk {

void writeCorrelationId(std::uint64_t counter, char* out) noexcept {
    static constexpr char zeros[] = "00000000-0000-0000-";
    static constexpr char digits[] = "0123456789abcdef";
    std::memcpy(out, zeros, sizeof zeros - 1);
    for (int i = 0; i < 4; ++i) out[19 + i] = digits[(counter >> (60 - 4 * i)) & 0xF];
    out[23] = '-';
    for (int i = 0; i < 12; ++i) out[24 + i] = digits[(counter >> (44 - 4 * i)) & 0xF];
}

std::string correlationId(std::uint64_t counter) {
    std::string text(correlationIdSize, '\0');
    writeCorrelationId(counter, &text[0]);
    return text;
}

bool isCorrelationId(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::optional<std::uint64_t> correlationCounter(const char* text, std::size_t size) {
    static constexpr char zeros[] = "00000000-0000-0000-";
    if (size != 36 || std::memcmp(text, zeros, sizeof zeros - 1) != 0 || text[23] != '-') return std::nullopt;
    std::uint64_t counter = 0;
    for (std::size_t i = sizeof zeros - 1; i < 36; ++i) {
        if (i == 23) continue;
        const char c = text[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return std::nullopt;
        counter = counter << 4 | std::uint64_t(digit);
    }
    return counter;
}

}  // namespace trelk
