// Runs a shell command from a test and returns its standard output and exit status
// (-1 when it did not exit normally).
#pragma once

#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <utility>

namespace testsupport {

inline std::pair<std::string, int> runCommand(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {"popen failed", -1};
    char buffer[4096];
    std::size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    const int status = pclose(pipe);
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace testsupport
