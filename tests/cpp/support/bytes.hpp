// Test helpers: hex text <-> bytes, and expecting an exception with an exact text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace testutil {

inline std::vector<std::uint8_t> bytes(const std::string& hex) {
    std::vector<std::uint8_t> out;
    std::istringstream in(hex);
    std::string token;
    while (in >> token) out.push_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
    return out;
}

inline std::string hex(const std::vector<std::uint8_t>& data) {
    std::string out;
    char buf[4];
    for (auto b : data) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        if (!out.empty()) out += ' ';
        out += buf;
    }
    return out;
}

inline std::string hex(const std::string& data) { return hex(std::vector<std::uint8_t>(data.begin(), data.end())); }

// A directory of this process's own, removed when it ends: tests run in parallel processes
// (and several checkouts may test at once), so fixed file names must not share one folder.
inline const std::string& scratchDir() {
    struct Dir {
        std::string path;
        Dir() {
            std::string pattern = ::testing::TempDir() + "/velto-test-XXXXXX";
            if (!::mkdtemp(pattern.data())) throw std::runtime_error("Cannot create a directory in " + ::testing::TempDir());
            path = pattern;
        }
        ~Dir() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Dir dir;
    return dir.path;
}

// A path in the test's own temporary directory.
inline std::string tempPath(const std::string& name) { return scratchDir() + "/" + name; }

// Writes bytes to the file name in the test's temporary directory; returns its path.
inline std::string writeFile(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::string path = tempPath(name);
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

}  // namespace testutil

namespace testutil {
// Passes when `statement` throws an E whose what() equals `text`.
template <class E, class F>
::testing::AssertionResult throwsWithText(F&& statement, const std::string& text) {
    try {
        statement();
    } catch (const E& error) {
        if (text == error.what()) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "message was: " << error.what() << "\n expected: " << text;
    } catch (const std::exception& other) {
        return ::testing::AssertionFailure() << "wrong exception type, message: " << other.what();
    }
    return ::testing::AssertionFailure() << "no exception";
}
}  // namespace testutil

#define EXPECT_THROW_TEXT(statement, E, text) \
    EXPECT_TRUE(::testutil::throwsWithText<E>([&] { statement; }, text))
