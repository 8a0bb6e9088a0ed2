#pragma once

// The two ways a database file becomes read-only for the program: its write bits are gone, or
// another program holds the file open. Shared by the controller's and the dialogs' tests.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "tests/support/LockHolder.h"

namespace qv::test {

enum class TReadOnlyKind { NoWritePermission, HeldByAnotherProgram };

inline std::string KindName(const ::testing::TestParamInfo<TReadOnlyKind>& info) {
    return info.param == TReadOnlyKind::NoWritePermission ? "NoWritePermission" : "HeldByAnotherProgram";
}

/// The whole content of a file.
inline std::string ReadFileBytes(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Makes file read-only the given way; the holder to keep while it must stay so (nil for
/// NoWritePermission).
inline std::unique_ptr<TLockHolder> MakeReadOnly(const std::string& file, TReadOnlyKind kind) {
    if (kind == TReadOnlyKind::NoWritePermission) {
        EXPECT_EQ(::chmod(file.c_str(), 0444), 0);
        return nullptr;
    }
    auto holder = std::make_unique<TLockHolder>(file, TLockHolder::WholeFile);
    EXPECT_EQ(holder->line, "locked");
    return holder;
}

}  // namespace qv::test
