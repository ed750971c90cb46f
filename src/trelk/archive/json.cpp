// The JSON state's reading, compiled once: the reader's parse, the number pass.
#include "trelk/archive/json.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>

namespace trelk::detail {
namespace {

// What the number pass learns of a text: whether the reader reads a number of it as a
// double, and how deep its arrays and objects nest.
struct TextShape {
    bool doubles = false;
    std::size_t depth = 0;
};

// Texts that nest no deeper than this are parsed recursively, which is faster than the
// iterative parse and uses a few kilobytes of stack at most.
constexpr std::size_t recursiveDepth = 64;

// The reader parses the stream it is made with through the stream's peek and get, a call
// each per character. Made over an empty array instead, it has its document parsed again
// from the text's own bytes (which must outlive it), not in place, and starts at the new
// root, as its constructor does: a text that does not parse leaves a null document. A
// text of integers alone is parsed without the full-precision conversion, which only
// doubles need; a shallow text without the iterative parse.
template <class Document, class Stack>
void parseInto(Document& document, Stack& stack, std::string_view text, TextShape shape) {
    using namespace RAPIDJSON_NAMESPACE;
    constexpr unsigned flags = RAPIDJSON_PARSE_DEFAULT_FLAGS, full = kParseFullPrecisionFlag;
    constexpr unsigned recursive = flags & ~unsigned(kParseIterativeFlag);
    document.SetNull();
    // The parse from bytes skips a leading byte of a UTF-8 byte order mark, which the
    // parse in place took for the start of a value that no JSON value starts with.
    const unsigned char first = text.empty() ? 0 : static_cast<unsigned char>(text.front());
    if (first != 0xEF && first != 0xBB && first != 0xBF) {
        const bool deep = shape.depth > recursiveDepth;
        if (shape.doubles && deep)
            document.template Parse<flags>(text.data(), text.size());
        else if (shape.doubles)
            document.template Parse<recursive>(text.data(), text.size());
        else if (deep)
            document.template Parse<flags & ~full>(text.data(), text.size());
        else
            document.template Parse<recursive & ~full>(text.data(), text.size());
    }
    stack.clear();
    if (document.IsArray())
        stack.emplace_back(document.Begin(), document.End());
    else
        stack.emplace_back(document.MemberBegin(), document.MemberEnd());
}
template <auto Document, auto Stack>
struct JsonDocumentParse {
    friend void parseText(cereal::JSONInputArchive& archive, std::string_view text, TextShape shape) {
        parseInto(archive.*Document, archive.*Stack, text, shape);
    }
};
template struct JsonDocumentParse<&cereal::JSONInputArchive::itsDocument, &cereal::JSONInputArchive::itsIteratorStack>;
void parseText(cereal::JSONInputArchive& archive, std::string_view text, TextShape shape);

// The position of the first '"', '-', digit, bracket, 'N' or 'I' in text from `at` on;
// else its size.
std::size_t nextToken(std::string_view text, std::size_t at) {
    const char* const data = text.data();
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"'), minus = _mm_set1_epi8('-'), zero = _mm_set1_epi8('0');
    const __m128i nine = _mm_set1_epi8(9), lower = _mm_set1_epi8(0x20);
    const __m128i open = _mm_set1_epi8('{'), close = _mm_set1_epi8('}');  // '[' and ']' with bit 5 set
    const __m128i nan = _mm_set1_epi8('N'), inf = _mm_set1_epi8('I');
    for (; at + 16 <= text.size(); at += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        const __m128i digit = _mm_sub_epi8(bytes, zero);  // 0..9 for a digit, unsigned
        const __m128i folded = _mm_or_si128(bytes, lower);
        const __m128i hits = _mm_or_si128(
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, minus)),
                         _mm_cmpeq_epi8(_mm_min_epu8(digit, nine), digit)),
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close)),
                         _mm_or_si128(_mm_cmpeq_epi8(bytes, nan), _mm_cmpeq_epi8(bytes, inf))));
        if (const int mask = _mm_movemask_epi8(hits)) return at + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    for (; at < text.size(); ++at) {
        const char c = data[at], folded = static_cast<char>(c | 0x20);
        if (c == '"' || c == '-' || (c >= '0' && c <= '9') || folded == '{' || folded == '}' || c == 'N' || c == 'I')
            return at;
    }
    return text.size();
}

// The JSON reader's full-precision number conversion misbehaves on some inputs: zeros
// with a fraction or exponent beyond its fast range ("0e52") read as large numbers through
// an undefined count of leading zeros, and long digit strings or values below the normal
// range overflow its exponent arithmetic and index past its power table. Such numbers are
// to be handed to the reader converted (correctly rounded), as the 17 significant digits
// that identify the same double; the short forms the writer writes pass unchanged. Calls
// replace(at, length, replacement) for each, in order; returns whether the text holds a
// number the reader reads as a double, and the depth of its brackets outside strings
// (which, on the part of a text that parses, is the depth the parse reaches).
template <class Replace>
TextShape scanNumbers(std::string_view text, Replace&& replace) {
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const auto numberChar = [&](char c) {
        return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    };
    TextShape shape;
    std::size_t depth = 0;
    for (std::size_t i = 0; i < text.size();) {
        i = nextToken(text, i);
        if (i >= text.size()) break;
        const char c = text[i];
        if (c == '[' || c == '{') {
            shape.depth = std::max(shape.depth, ++depth);
            ++i;
            continue;
        }
        if (c == ']' || c == '}') {
            depth -= depth > 0;
            ++i;
            continue;
        }
        if (c == '"') {
            for (++i; i < text.size(); i += 2) {
                while (i < text.size() && text[i] != '"' && text[i] != '\\') ++i;
                if (i >= text.size() || text[i] == '"') break;
            }
            ++i;
            continue;
        }
        if (c == 'N' || c == 'I') {
            // The reader goes on to lex a fraction or an exponent right after NaN or
            // Infinity, into a conversion that fails on it; a blank makes it the syntax
            // error it is.
            const std::size_t end = i + (text.compare(i, 8, "Infinity") == 0                                    ? 8
                                         : text.compare(i, 3, "NaN") == 0 || text.compare(i, 3, "Inf") == 0 ? 3
                                                                                                             : 1);
            if (end - i > 1 && end < text.size() && (text[end] == '.' || text[end] == 'e' || text[end] == 'E'))
                replace(end, 0, " ");
            i = end;
            continue;
        }
        // An integer of up to 18 digits is left as it is.
        const std::size_t first = i + (c == '-');
        std::size_t run = first;
        while (run < text.size() && isDigit(text[run])) ++run;
        if (run > first && run - first <= 18 && (run == text.size() || !numberChar(text[run]))) {
            i = run;
            continue;
        }
        while (run < text.size() && numberChar(text[run])) ++run;
        // The number the reader lexes: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
        std::size_t k = i + (c == '-');
        std::size_t significant = 0, intDigits = 0, expDigits = 0;
        bool fraction = false, exponent = false, valid = k < run && isDigit(text[k]);
        const auto digits = [&](std::size_t& count) {
            for (; k < run && isDigit(text[k]); ++k) {
                ++count;
                if (significant > 0 || text[k] != '0') ++significant;
            }
        };
        if (valid) {
            if (text[k] == '0') {
                ++k;
                intDigits = 1;
            } else {
                digits(intDigits);
            }
            if (k < run && text[k] == '.' && k + 1 < run && isDigit(text[k + 1])) {
                ++k;
                std::size_t fractionDigits = 0;
                digits(fractionDigits);
                fraction = true;
            }
            if (k < run && (text[k] == 'e' || text[k] == 'E')) {
                std::size_t e = k + 1;
                if (e < run && (text[e] == '+' || text[e] == '-')) ++e;
                if (e < run && isDigit(text[e])) {
                    k = e;
                    for (; k < run && isDigit(text[k]); ++k) ++expDigits;
                    exponent = true;
                }
            }
        }
        // Integers the reader cannot hold in 64 bits become doubles too.
        const auto intText = text.substr(i + (c == '-'), intDigits);
        const bool overflows = c == '-' ? (intDigits > 19 || (intDigits == 19 && intText > "9223372036854775808"))
                                        : (intDigits > 20 || (intDigits == 20 && intText > "18446744073709551615"));
        const bool isDouble = fraction || exponent || overflows;
        if (valid && isDouble) {
            shape.doubles = true;
            const std::string number(text.substr(i, k - i));
            const double value = std::strtod(number.c_str(), nullptr);
            // Safe for the reader: at most 17 significant digits of a normal double in a
            // short token, which is every form the writer produces.
            const bool risky = significant > 17 || number.size() > 32 || expDigits > 3 || !std::isnormal(value);
            if (risky) {
                char buffer[40];
                std::snprintf(buffer, sizeof buffer, "%.17g", value);
                // Too big a number keeps a form the reader refuses before converting it.
                std::string replacement = std::isinf(value) ? (value < 0 ? "-1e400" : "1e400") : buffer;
                if (replacement.find_first_of(".en") == std::string::npos) replacement += ".0";
                // A number character right after a number is a syntax error; the blank
                // keeps it one without letting the rest join the rewritten number.
                if (k < run) replacement += ' ';
                if (replacement != number) replace(i, k - i, replacement);
            }
        }
        i = std::max(k, i + 1);
    }
    return shape;
}

}  // namespace

void loadJson(std::string_view text, void (*load)(cereal::JSONInputArchive&, void*), void* object) {
    std::string rewritten;
    std::size_t copied = 0;
    const TextShape shape = scanNumbers(text, [&](std::size_t at, std::size_t length, const std::string& number) {
        rewritten.append(text, copied, at - copied).append(number);
        copied = at + length;
    });
    if (copied > 0) text = rewritten.append(text, copied);
    std::istringstream emptyArray("[]");
    try {
        cereal::JSONInputArchive archive(emptyArray);
        parseText(archive, text, shape);
        load(archive, object);
    } catch (const cereal::RapidJSONException&) {
        throw;
    } catch (const cereal::Exception& error) {
        // A node that holds fewer values than are read from it (an empty one included).
        if (std::strcmp(error.what(), "No more objects in input") == 0) throw cereal::Exception(emptyJsonNodeText);
        throw;
    }
}

}  // namespace trelk::detail
