#pragma once

// The ways a database file becomes read-only for the program: its write bits are gone, another
// program holds the file open, or its folder may not be written (a save creates its new file
// there). Shared by the controller's and the dialogs' tests.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "tests/support/LockHolder.h"

namespace qv::test {

enum class TReadOnlyKind { NoWritePermission, HeldByAnotherProgram, FolderNotWritable };

inline std::string KindName(const ::testing::TestParamInfo<TReadOnlyKind>& info) {
    switch (info.param) {
        case TReadOnlyKind::NoWritePermission:
            return "NoWritePermission";
        case TReadOnlyKind::HeldByAnotherProgram:
            return "HeldByAnotherProgram";
        case TReadOnlyKind::FolderNotWritable:
            return "FolderNotWritable";
    }
    return "Unknown";
}

inline const auto kAllReadOnlyKinds = ::testing::Values(
    TReadOnlyKind::NoWritePermission, TReadOnlyKind::HeldByAnotherProgram, TReadOnlyKind::FolderNotWritable);

/// The whole content of a file.
inline std::string ReadFileBytes(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Makes file read-only the given way; the hold to keep while it must stay so. A folder without
/// write bits gets them back when the hold goes, so that the test's folder can be removed.
inline std::shared_ptr<void> MakeReadOnly(const std::string& file, TReadOnlyKind kind) {
    switch (kind) {
        case TReadOnlyKind::NoWritePermission:
            EXPECT_EQ(::chmod(file.c_str(), 0444), 0);
            return nullptr;
        case TReadOnlyKind::HeldByAnotherProgram: {
            auto holder = std::make_shared<TLockHolder>(file, TLockHolder::WholeFile);
            EXPECT_EQ(holder->line, "locked");
            return holder;
        }
        case TReadOnlyKind::FolderNotWritable: {
            // The file itself stays writable: only the folder, where a save creates its new file,
            // may not be written by anyone.
            std::string folder = file.substr(0, file.rfind('/'));
            EXPECT_EQ(::chmod(folder.c_str(), 0555), 0);
            return std::shared_ptr<void>(nullptr, [folder](void*) { ::chmod(folder.c_str(), 0755); });
        }
    }
    return nullptr;
}

}  // namespace qv::test
