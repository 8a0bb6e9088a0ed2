#pragma once

// A private home folder for one test: HOME points into it and the XDG folder variables are unset
// (a test may set them); everything is restored and removed afterwards.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace qv::test {

class TempHome final {
public:
    TempHome() {
        std::string pattern = ::testing::TempDir() + "qvhomeXXXXXX";
        path = ::mkdtemp(pattern.data());
        Save("HOME", m_home);
        Save("XDG_DATA_HOME", m_data);
        Save("XDG_CONFIG_HOME", m_config);
        ::setenv("HOME", path.c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("XDG_CONFIG_HOME");
    }
    ~TempHome() {
        Restore("HOME", m_home);
        Restore("XDG_DATA_HOME", m_data);
        Restore("XDG_CONFIG_HOME", m_config);
        std::system(("chmod -R u+w '" + path + "' 2>/dev/null; rm -rf '" + path + "'").c_str());
    }
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    std::string path;

private:
    static void Save(const char* name, std::optional<std::string>& into) {
        if (const char* value = std::getenv(name)) into = value;
    }
    static void Restore(const char* name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    std::optional<std::string> m_home, m_data, m_config;
};

}  // namespace qv::test
