#pragma once

// A private folder under the test's temporary directory, removed with everything in it when the
// test ends.

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::test {

class TempFolder final {
public:
    /// stem starts the folder's name, so that a leftover one tells which tests made it.
    explicit TempFolder(const std::string& stem = "qvtest") {
        std::string pattern = ::testing::TempDir() + stem + "XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
        EXPECT_FALSE(path.empty());
    }
    ~TempFolder() {
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    std::string File(const std::string& name) const { return path + "/" + name; }
    /// Names in the folder that start with prefix.
    std::vector<std::string> Names(const std::string& prefix) const {
        std::vector<std::string> names;
        if (DIR* dir = ::opendir(path.c_str())) {
            while (const dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                if (name.rfind(prefix, 0) == 0) names.push_back(name);
            }
            ::closedir(dir);
        }
        return names;
    }

    std::string path;
};

/// Points TMPDIR at path (made when missing) for the test's scope, then back to what it was.
class ScopedTmpDir final {
public:
    explicit ScopedTmpDir(const std::string& path) {
        ::mkdir(path.c_str(), 0700);
        if (const char* previous = std::getenv("TMPDIR")) m_previous = previous;
        ::setenv("TMPDIR", path.c_str(), 1);
    }
    ~ScopedTmpDir() {
        if (m_previous)
            ::setenv("TMPDIR", m_previous->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    ScopedTmpDir(const ScopedTmpDir&) = delete;
    ScopedTmpDir& operator=(const ScopedTmpDir&) = delete;

private:
    std::optional<std::string> m_previous;
};

/// Writes data as the whole content of the file name, made or replaced.
inline void WriteFileBytes(const std::string& name, std::string_view data) {
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace qv::test
