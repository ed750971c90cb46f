#include "trelk/reflect/type_spelling.hpp"
#include "trelk/reflect/type_name.hpp"

#include <deque>
#include <mutex>
#include <utility>

namespace trelk::detail {

std::string gnuSpelling(std::string_view in) {
    static constexpr std::string_view clangAnonymous = "(anonymous namespace)";
    std::string words;  // pass 1: integer types, word by word
    for (std::size_t i = 0; i < in.size();) {
        if (in.substr(i, clangAnonymous.size()) == clangAnonymous) {
            words += "{anonymous}";
            i += clangAnonymous.size();
            continue;
        }
        if (!isIdentifierChar(in[i]) || (i > 0 && isIdentifierChar(in[i - 1]))) {
            words += in[i++];
            continue;
        }
        // A run of the words that make up a fundamental type, separated by single spaces.
        bool isUnsigned = false, isSigned = false, asWritten = false;
        int shorts = 0, longs = 0;
        std::size_t end = i, runEnd = i;
        while (end < in.size() && isIdentifierChar(in[end])) {
            std::size_t stop = end;
            while (stop < in.size() && isIdentifierChar(in[stop])) ++stop;
            const std::string_view word = in.substr(end, stop - end);
            if (word == "unsigned") isUnsigned = true;
            else if (word == "signed") isSigned = true;
            else if (word == "short") ++shorts;
            else if (word == "long") ++longs;
            else if (word == "char" || word == "double") asWritten = true;  // spelled alike
            else if (word != "int") break;
            runEnd = stop;
            end = stop < in.size() && in[stop] == ' ' && stop + 1 < in.size() && isIdentifierChar(in[stop + 1])
                      ? stop + 1
                      : in.size();
        }
        if (runEnd == i) {  // not such a word: copy the identifier
            while (i < in.size() && isIdentifierChar(in[i])) words += in[i++];
            continue;
        }
        const std::string_view run = in.substr(i, runEnd - i);
        if (asWritten || (!isUnsigned && !isSigned && !shorts && !longs)) {
            words += run;
        } else {
            for (int n = 0; n < longs; ++n) words += "long ";
            if (shorts) words += "short ";
            words += isUnsigned ? "unsigned int" : "int";
        }
        i = runEnd;
    }
    std::string out;  // pass 2: punctuation
    for (std::size_t i = 0; i < words.size(); ++i) {
        const char c = words[i];
        if (c == ' ' && i + 1 < words.size() &&
            (words[i + 1] == '*' || words[i + 1] == '&' ||
             (words[i + 1] == '(' && i + 2 < words.size() && words[i + 2] != '*' && words[i + 2] != '&'))) {
            continue;
        }
        if (c == '[' && !out.empty() && (isIdentifierChar(out.back()) || out.back() == '>')) out += ' ';
        out += c;
        if (c == '>' && i + 1 < words.size() && words[i + 1] == '>') out += ' ';
        if ((c == '*' || c == '&') && i + 1 < words.size() && isIdentifierChar(words[i + 1])) out += ' ';
    }
    return out;
}

std::string_view templateName(std::string_view name) {
    int depth = 0;
    for (std::size_t i = name.size(); i-- > 0;) {
        if (name[i] == '>') {
            ++depth;
        } else if (name[i] == '<' && --depth == 0) {
            return name.substr(0, i);
        }
    }
    return name;
}

std::string_view keptName(std::string (*spell)()) {
    // Held by a table that is never destroyed, so the names stay valid, and reachable.
    static auto* const names = new std::deque<std::string>();
    static auto* const lock = new std::mutex();
    std::string name = spell();
    const std::lock_guard<std::mutex> hold(*lock);
    return names->emplace_back(std::move(name));
}

void appendSpelling(std::string& out, std::string_view compilerText) { out += gnuSpelling(compilerText); }

void openArguments(std::string& out, std::string_view compilerText) {
    out += gnuSpelling(templateName(compilerText));
    out += '<';
}

void closeArguments(std::string& out) { out += out.back() == '>' ? " >" : ">"; }

}  // namespace trelk::detail
