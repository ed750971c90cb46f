// Python names derived from declared names: snake case for methods, properties and
// functions; namespace parts of a registered name for submodules.
#pragma once

#include <regex>
#include <string>
#include <vector>

namespace trelk {

// applyConfiguration -> apply_configuration, readADC12Value -> read_adc12_value.
std::string snakeCase(std::string identifier);

// The non-matching pieces of text between matches of separator. Both must outlive it.
std::regex_token_iterator<std::string::const_iterator> namespaceIterator(const std::string& text,
                                                                        const std::regex& separator);

// "a<b>::c" -> {"a_b_", "c"}; a trailing empty piece is dropped.
std::vector<std::string> splitNamespaceString(std::string name);

namespace python {
// True when the interpreter's version text starts with the version the module was
// built for, and the next character (if any) is not a digit: "3.11.2" for "3.11".
bool versionAccepted(const std::string& interpreterVersion, const std::string& builtFor);

// Key text of a free function registered under a written name: a quoted name ("a::f") is
// keyed as a blank and its escaped literal (' "\"a::f\""'), so that it sorts before bare names.
std::string functionKeyText(const std::string& writtenName);
// The written name without its quotes and escapes: the qualified name to bind.
std::string functionName(const std::string& writtenName);
}  // namespace python

}  // namespace trelk
