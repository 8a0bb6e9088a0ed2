// The Google Drive drive's readers of the service's answers from arbitrary bytes: the input is
// parsed as JSON (without exceptions) and given to every reader as a file resource, a listing
// page, a listing's files and the marker file's metadata; the raw text goes to the error-body
// readers and the time reader. None may throw, and what they read must hang together.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sync/WebDrive.h"
#include "sync/wdGoogleDrive.h"

namespace {

using namespace qv;

void Check(bool condition, const char* why) {
    if (condition) return;
    std::fprintf(stderr, "google_json_fuzzer: %s\n", why);
    std::abort();
}

void ReadFile(const nlohmann::json& file) {
    TWebFileInfo info;
    TGoogleDrive::FillInfo(file, info);
    Check(std::isfinite(info.Modified), "a time that is no number");
    if (!file.is_object()) Check(info.Name.empty() && info.Size == 0 && info.Revision.empty(), "read a non-object");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // Error answers and times come as text.
    TGoogleDrive::ErrorMessage(text);
    TGoogleDrive::ErrorReason(text);
    const TDateTime time = TGoogleDrive::ParseRfc3339(text);
    Check(std::isfinite(time), "a time that is no number");

    const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return 0;

    // A file resource, a listing page and its files.
    ReadFile(value);
    const std::string first = TGoogleDrive::FirstFileId(value);
    TGoogleDrive::NextPageToken(value);
    if (value.is_object()) {
        const auto files = value.find("files");
        if (files != value.end() && files->is_array()) {
            for (const auto& file : *files) ReadFile(file);
        } else {
            Check(first.empty(), "an id without a listing");
        }
    }

    // The marker file's metadata, under a path of the input's own where it has one.
    std::string path = "6F9619FF-8B86-D011-B42D-00C04FC964FF.db";
    if (value.is_object()) {
        const auto properties = value.find("appProperties");
        if (properties != value.end() && properties->is_object() && !properties->empty()) {
            const std::string& key = properties->begin().key();
            if (key.rfind("lock.", 0) == 0) path = key.substr(5);
        }
    }
    std::string lock, owner;
    TDateTime lockTime = 0;
    TGoogleDrive::ReadLockValue(value, path, lock, owner, lockTime);
    Check(lock.rfind(owner, 0) == 0, "an owner that is not the lock's beginning");
    Check(std::isfinite(lockTime), "a lock time that is no number");
    return 0;
}
