#pragma once

// Attachments with real contents in tests: adding one from a text and reading its content back.

#include <cstdint>
#include <memory>
#include <string>

#include "base/Stream.h"
#include "database/PwdBase.h"

namespace qv::test {

/// Replaces the content of attach with data.
inline void ReplaceContent(TPwdFileAttach& attach, const std::string& data) {
    TMemoryStream source;
    source.WriteBuffer(data.data(), data.size());
    source.SetPosition(0);
    attach.SetContent(source, static_cast<std::int64_t>(data.size()));
}

/// A new attachment of record named name, holding data.
inline TPwdFileAttach* AddContent(TPwdPassword& record, const std::string& name, const std::string& data) {
    TPwdFileAttach* attach = record.GetAttachments().Add(true);
    attach->Name = name;
    ReplaceContent(*attach, data);
    return attach;
}

/// The whole content of attach.
inline std::string ReadContent(TPwdFileAttach& attach) {
    std::unique_ptr<TCryptStream> content = attach.OpenContent();
    std::string data(static_cast<std::size_t>(attach.Size), '\0');
    if (!data.empty()) content->ReadData(data.data(), data.size());
    return data;
}

}  // namespace qv::test
