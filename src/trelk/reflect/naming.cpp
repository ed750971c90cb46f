/*
 * Rewrites names and compares versions as plain text: identifiers become snake case, qualified
 * names become parts, and written function names become keys or bare names. The functions keep no
 * state but two regexes, each built on first use.
 */
#include "trelk/reflect/naming.hpp"

#include <algorithm>
#include <cctype>

namespace trelk {

std::string snakeCase(std::string identifier) {
    // Compiled once: compiling it was most of the module's import under the sanitizers.
    static const std::regex words(
        "((^[a-z0-9]+)|([0-9]+)|([A-Z]{1}[a-z0-9]+)|([A-Z0-9]+(?=([A-Z0-9][a-z0-9])|($)|([0-9])))|([a-z0-9]+)|(_+))",
        std::regex::ECMAScript);
    // Characters that no alternative matches are dropped. HTTPServer2 splits into HTTP and
    // Server2, as the lookahead leaves the last capital to the next word.
    std::vector<std::string> tokens;
    for (auto it = std::sregex_iterator(identifier.begin(), identifier.end(), words); it != std::sregex_iterator();
         ++it)
        tokens.push_back(it->str());
    std::string result;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string& token = tokens[i];
        if (token.find('_') != std::string::npos) {
            // Takes back the separator added after the previous word, so my_Var gives my_var
            // rather than my__var.
            if (!result.empty()) result.pop_back();
            result += token;
        } else {
            result += token;
            if (i + 1 < tokens.size()) result += '_';
        }
    }
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// Index -1 selects the text between separators. The iterator refers to both arguments, so they
// must outlive it.
std::regex_token_iterator<std::string::const_iterator> namespaceIterator(const std::string& text,
                                                                        const std::regex& separator) {
    return std::regex_token_iterator<std::string::const_iterator>(text.begin(), text.end(), separator, -1);
}

std::vector<std::string> splitNamespaceString(std::string name) {
    static const std::regex separator("::", std::regex::ECMAScript);
    std::vector<std::string> parts;
    if (name.empty()) return {std::string()};
    for (auto it = namespaceIterator(name, separator); it != decltype(it)(); ++it) parts.push_back(it->str());
    for (auto& part : parts)
        std::replace_if(part.begin(), part.end(), [](char c) { return c == '<' || c == '>'; }, '_');
    return parts;
}

namespace python {
// A digit after the prefix means another number: built for 1.2, it accepts 1.2.9 but refuses 1.23.
// A shorter interpreter version already fails the comparison.
bool versionAccepted(const std::string& interpreterVersion, const std::string& builtFor) {
    if (interpreterVersion.compare(0, builtFor.size(), builtFor) != 0) return false;
    if (interpreterVersion.size() == builtFor.size()) return true;
    return !std::isdigit(static_cast<unsigned char>(interpreterVersion[builtFor.size()]));
}

// Unquoted names pass unchanged. For a quoted one the quotes are escaped too: "a" becomes "\"a\""
// with a space in front.
std::string functionKeyText(const std::string& writtenName) {
    if (writtenName.empty() || writtenName.front() != '"') return writtenName;
    std::string key = " \"";
    for (char c : writtenName) {
        if (c == '"' || c == '\\') key += '\\';
        key += c;
    }
    return key + '"';
}

// Drops quotes and backslashes wherever they stand, so different written names can give the same
// result.
std::string functionName(const std::string& writtenName) {
    std::string name;
    for (char c : writtenName)
        if (c != '"' && c != '\\') name += c;
    return name;
}
}  // namespace python

}  // namespace trelk
