// The Dropbox drive's readers of the service's answers from arbitrary bytes: the input parsed as
// JSON goes through the metadata reader and the error chain, the raw text through the error
// message reader, and the text as a file name through the argument builders. None may crash or
// let a library exception out; a name that is no UTF-8 may only raise qv::Exception.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "base/Exception.h"
#include "sync/wdDropBox.h"

namespace {

[[noreturn]] void Fail(const char* why) {
    std::fprintf(stderr, "dropbox_json_fuzzer: %s\n", why);
    std::abort();
}

bool IsPrintableAscii(const std::string& text) {
    for (const char c : text)
        if (c < 0x20 || c >= 0x7F) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using qv::TDropBoxDrive;
    const std::string text(reinterpret_cast<const char*>(data), size);

    const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
    if (!value.is_discarded()) {
        qv::TWebFileInfo info;
        TDropBoxDrive::FillInfo(value, info);
        for (int i = 0; i < info.ChildCount(); ++i)
            if (info.Children(i) == nullptr || info.Children(i)->ChildCount() != 0) Fail("children one level deep");
        // The delete answer's wrapper.
        if (value.is_object() && value.contains("metadata")) TDropBoxDrive::FillInfo(value["metadata"], info);
        TDropBoxDrive::ErrorChain(value);
    }
    const std::string message = TDropBoxDrive::ErrorMessage(text);
    if (message.size() > text.size() && value.is_discarded()) Fail("message longer than the answer");

    const std::string path = TDropBoxDrive::ApiPath(text);
    try {
        if (!IsPrintableAscii(TDropBoxDrive::PathArgument(path, true))) Fail("header argument not ASCII");
        if (!IsPrintableAscii(TDropBoxDrive::UploadArgument(path, size % 2 == 0))) Fail("upload argument not ASCII");
        const std::string body = TDropBoxDrive::PathArgument(path, false);
        const nlohmann::json back = nlohmann::json::parse(body, nullptr, false);
        if (back.is_discarded() || !back.is_object() || back.value("path", std::string()) != path)
            Fail("body argument does not give the path back");
    } catch (const qv::Exception&) {
        // A name that is no UTF-8 text.
    }
    return 0;
}
