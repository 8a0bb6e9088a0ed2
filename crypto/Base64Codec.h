#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

/// Encodes size bytes as RFC 4648 Base64 with "=" padding and no line breaks; out needs room
/// for ((size + 2) / 3) * 4 characters. Returns the number of characters written.
std::int32_t Base64EncodeBuf(const void* in, void* out, std::int32_t size);
std::string Base64EncodeText(std::string_view bytes);

/// Decodes the size / 4 whole groups of 4 characters in text; characters after the last whole
/// group are ignored. Lenient by design: a character outside the alphabet keeps the value its
/// slot had in the previous group (0 in the first group), and "=" ends only its own group.
/// out needs room for (size / 4) * 3 bytes. Returns the number of bytes written.
std::int32_t Base64DecodeBuf(const void* text, void* out, std::int32_t size);
std::string Base64DecodeText(std::string_view text);

}  // namespace qv
