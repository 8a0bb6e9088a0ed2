#pragma once

// A private temporary folder for a benchmark program's files (databases, settings, upload
// bodies), made on first use and removed with everything in it when the program ends.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace qv::bench {

inline const std::string& PrivateFolder() {
    static const struct Holder {
        Holder() {
            std::string pattern = std::filesystem::temp_directory_path().string() + "/qv-bench-XXXXXX";
            const char* made = ::mkdtemp(pattern.data());
            path = made != nullptr ? made : std::filesystem::temp_directory_path().string();
        }
        ~Holder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
        std::string path;
    } holder;
    return holder.path;
}

}  // namespace qv::bench
