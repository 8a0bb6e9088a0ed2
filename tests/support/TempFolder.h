#pragma once

// A private folder under the test's temporary directory, removed with everything in it when the
// test ends.

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>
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

}  // namespace qv::test
