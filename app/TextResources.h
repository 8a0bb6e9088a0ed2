#pragma once

// Text resources compiled into the program (the folder templates): the files under resources/,
// embedded at build time by cmake/EmbedResources.cmake, looked up by name.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace qv {

/// One compiled-in resource; Name is upper case, the bytes' lines end in CR LF.
struct TTextResource {
    const char* Name;
    const unsigned char* Data;
    std::size_t Size;
};

/// Every compiled-in resource (defined in the generated source).
std::span<const TTextResource> CompiledTextResources();

/// The bytes of the resource called name, matched without regard to case. False, and text left
/// as it was, when there is none.
bool FindTextResource(std::string_view name, std::string& text);

}  // namespace qv
