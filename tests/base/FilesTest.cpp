/*
 * Checks FileExists and IsFolder against real entries made in a temporary folder: a file, a
 * folder, links to each, a dangling link and paths that do not exist. The table pairs each path
 * with both expected answers. Links report their target's kind, and a device such as /dev/null
 * counts as neither a file nor a folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/Files.h"
#include "tests/support/TempFolder.h"

namespace qv {
namespace {

TEST(Files, FileExistsAndIsFolderFollowLinksAndTellFilesFromFolders) {
    test::TempFolder folder("qvfiles");
    const std::string file = folder.File("file.db");
    const std::string sub = folder.File("sub");
    std::ofstream(file) << "x";
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(file.c_str(), folder.File("to-file").c_str()), 0);
    ASSERT_EQ(::symlink(sub.c_str(), folder.File("to-sub").c_str()), 0);
    // The link names an entry that is never created, so following it finds nothing.
    ASSERT_EQ(::symlink(folder.File("gone").c_str(), folder.File("dangling").c_str()), 0);

    const struct {
        std::string path;
        bool file;
        bool isFolder;
    } cases[] = {
        {file, true, false},
        {folder.File("to-file"), true, false},
        {sub, false, true},
        {sub + "/", false, true},
        {folder.File("to-sub"), false, true},
        {folder.File("dangling"), false, false},
        {folder.File("missing"), false, false},
        {file + "/x", false, false},
        {"", false, false},
        {"/dev/null", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileExists(c.path), c.file) << c.path;
        EXPECT_EQ(IsFolder(c.path), c.isFolder) << c.path;
    }
}

}  // namespace
}  // namespace qv
