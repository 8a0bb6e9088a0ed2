#pragma once

// Shared by the item-list and layout fuzzers and the corpus generator: the input format (the
// plain bytes of a container's clear and main parts), the container behind the identity cipher
// that carries them, and a text dump of what was read, compared after a write and a second read.
//
// Input: flags (bit 0: keep folder sort order, bit 1: a format version before typed-block ends,
// bit 2: the database holds a password), clear-part length (16-bit little-endian), the clear
// bytes, the main bytes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/Stream.h"
#include "database/PwdAttach.h"
#include "database/PwdBase.h"
#include "fuzz/FuzzIdentityCipher.h"
#include "tests/support/TreeSupport.h"

namespace qv::fuzz {

inline const SecureString kTreePassword = "fuzz";

struct TTreeInput {
    std::uint8_t Flags = 0;
    std::string Clear;
    std::string Main;
};

inline bool SplitTreeInput(const std::uint8_t* data, std::size_t size, TTreeInput& input) {
    if (size < 3) return false;
    input.Flags = data[0];
    const std::size_t clearSize = std::min<std::size_t>(data[1] | (data[2] << 8), size - 3);
    input.Clear.assign(reinterpret_cast<const char*>(data + 3), clearSize);
    input.Main.assign(reinterpret_cast<const char*>(data + 3 + clearSize), size - 3 - clearSize);
    return true;
}

inline std::string EncodeTreeInput(const TTreeInput& input) {
    std::string out;
    out += static_cast<char>(input.Flags);
    out += static_cast<char>(input.Clear.size() & 0xFF);
    out += static_cast<char>((input.Clear.size() >> 8) & 0xFF);
    return out + input.Clear + input.Main;
}

inline std::string IdentityIds() {
    return std::string(1, static_cast<char>(TIdentityCipher::Id));
}

/// A container whose two parts hold exactly the given bytes.
inline void WriteParts(TMemoryStream& file, const TTreeInput& input) {
    TCryptStream writer(file, kTreePassword, IdentityIds(), true);
    writer.SetUtf8(true);
    writer.WriteData(input.Clear.data(), input.Clear.size(), true);
    writer.WriteData(input.Main.data(), input.Main.size());
    writer.Finish();
    file.SetPosition(0);
}

/// Splits the input and writes its parts into file; false when the input is too short.
inline bool LoadInput(const std::uint8_t* data, std::size_t size, TTreeInput& input, TMemoryStream& file) {
    if (!SplitTreeInput(data, size, input)) return false;
    WriteParts(file, input);
    return true;
}

/// Every byte of both parts of a container (the generator turns real containers into inputs).
inline TTreeInput ReadParts(TMemoryStream& file, std::uint8_t flags) {
    TTreeInput input;
    input.Flags = flags;
    file.SetPosition(0);
    TCryptStream reader(file, kTreePassword, std::string(), true);
    reader.SetUtf8(true);
    for (bool clear : {true, false}) {
        std::string& part = clear ? input.Clear : input.Main;
        try {
            for (;;) {
                char byte = 0;
                reader.ReadData(&byte, 1, clear);
                part += byte;
            }
        } catch (const Exception&) {
        }
    }
    return input;
}

/// A fresh database set up as the flags say.
inline void PrepareBase(TPwdBase& base, std::uint8_t flags) {
    base.SetFormatVersion((flags & 2) != 0 ? 33737 : kPwdFormatVersion);
    base.SetOptions((flags & 1) != 0 ? optKeepSortOrder : 0);
    if ((flags & 4) != 0) base.SetPassword("open");
}

/// A folder whose own layout has a field of every type (the record fuzzer reads records into it).
inline TPwdFolder& AllTypesFolder(TPwdBase& base) {
    auto* folder = static_cast<TPwdFolder*>(base.GetItems().AddItem(itFolder, false));
    folder->SetName("All");
    folder->ResetFields(1);
    TPwdFieldsList& layout = *folder->OwnFields();
    layout.AddField("Count", ftInteger, fstRegular);
    layout.AddField("Amount", ftFloat, fstRegular);
    layout.AddField("Key", ftGuid, fstRegular);
    layout.AddField("Flag", ftBoolean, fstRegular);
    layout.AddField("When", ftDateTime, fstRegular);
    layout.AddField("Choice", ftText, fstList);
    folder->Post();
    return *folder;
}

/// Two records carrying three attachments with fixed GUIDs (01.., 02.., 03..), no contents.
inline void AttachmentRecords(TPwdBase& base) {
    for (int r = 0; r < 2; ++r) {
        auto* record = static_cast<TPwdPassword*>(base.GetItems().AddItem(itPassword, false));
        for (int a = 0; a < 1 + r; ++a) {
            TPwdFileAttach* attach = record->GetAttachments().Add(false);
            std::fill(std::begin(attach->Guid.Bytes), std::end(attach->Guid.Bytes),
                      static_cast<std::uint8_t>(1 + r + a));
            attach->Name = "file" + std::to_string(r) + std::to_string(a);
        }
        record->Post();
    }
}

/// A stored list of two icons, square of the given sides, with the GUIDs A1.. and B2.., as the
/// database's icon list writes it.
inline std::string StoredIcons(int firstSide, int secondSide) {
    std::string stored;
    const auto le32 = [&stored](std::int32_t v) {
        for (int i = 0; i < 4; ++i) stored += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    le32(2);
    for (const int side : {firstSide, secondSide}) {
        le32(12 + side * side * 4);
        le32(side);
        le32(side);
        for (int p = 0; p < side * side * 4; ++p) stored += static_cast<char>(p * 37);
    }
    stored += std::string(16, '\xA1') + std::string(16, '\xB2');
    return stored;
}

using test::DumpChildren;
using test::DumpLayout;

}  // namespace qv::fuzz
