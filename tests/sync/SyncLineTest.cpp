// The sync-location line: reading its pairs (separators, quoting), writing them back so that they
// read the same, rewriting values in place, finding the line of a drive, and the GUID keys that
// the drive's index may hold.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/PwdBaseWebSync.h"

namespace qv {
namespace {

using Pairs = std::vector<std::string>;

TEST(SyncLineTest, SplitsAtBlanksAndControlsAndReadsQuotedPairs) {
    const struct {
        std::string line;
        Pairs pairs;
    } cases[] = {
        {"drive=dropbox\taccess_token=abc", {"drive=dropbox", "access_token=abc"}},
        // Blanks and every other character below 33 end a pair; runs of them make no empty pairs.
        {"  drive=google  remote_rev=1\x01local_rev=2\r\n", {"drive=google", "remote_rev=1", "local_rev=2"}},
        {std::string("a=1\0b=2", 7), {"a=1", "b=2"}},
        {"\"a=x y\"\tb=1", {"a=x y", "b=1"}},
        {"\"a=say \"\"hi\"\"\"", {"a=say \"hi\""}},
        {"\"a=tab\there\"", {"a=tab\there"}},
        {"\"a=1\"b=2", {"a=1", "b=2"}},  // the closing quote ends the pair
        {"\"a=open", {"a=open"}},
        // A quote inside an unquoted pair is an ordinary character.
        {"a=b\"c", {"a=b\"c"}},
        // Bytes of UTF-8 text are above 32 and stay in the pair.
        {"name=\xC3\xA9t\xC3\xA9", {"name=\xC3\xA9t\xC3\xA9"}},
        {"", {}},
        {" \t\r ", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitSyncLine(c.line), c.pairs) << c.line;
}

TEST(SyncLineTest, JoinsWithTabsQuotingWhatWouldNotReadBack) {
    const struct {
        Pairs pairs;
        std::string line;
    } cases[] = {
        {{"drive=dropbox", "remote_rev=rev7"}, "drive=dropbox\tremote_rev=rev7"},
        {{"a=x y"}, "\"a=x y\""},
        {{"a=say \"hi\""}, "\"a=say \"\"hi\"\"\""},
        {{"a=b\"c"}, "\"a=b\"\"c\""},
        {{"a=tab\there", "b=\x1f"}, "\"a=tab\there\"\t\"b=\x1f\""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JoinSyncLine(c.pairs), c.line);
        EXPECT_EQ(SplitSyncLine(JoinSyncLine(c.pairs)), c.pairs) << c.line;
    }
}

TEST(SyncLineTest, ValuesAreReadByNameAndSetInPlace) {
    Pairs pairs = SplitSyncLine("drive=google\tother=keep\tremote_rev=r=1");
    EXPECT_EQ(SyncLineValue(pairs, "remote_rev"), "r=1");  // only the first "=" separates
    EXPECT_EQ(SyncLineValue(pairs, "DRIVE"), "google");
    EXPECT_EQ(SyncLineValue(pairs, "local_rev"), "");
    EXPECT_EQ(SyncLineValue(pairs, "drive=google"), "");

    SetSyncLineValue(pairs, "drive", "dropbox");
    SetSyncLineValue(pairs, "local_rev", "12");
    SetSyncLineValue(pairs, "access_token", "t");
    EXPECT_EQ(pairs, (Pairs{"drive=dropbox", "other=keep", "remote_rev=r=1", "local_rev=12", "access_token=t"}));
}

TEST(SyncLineTest, FindsTheFirstLineNamingTheDrive) {
    const std::vector<std::string> settings = {
        "MasterAppId={1}",          "drive=google\tremote_rev=1", "x=1",
        "\"drive=dropbox\" a=b",    "drive=dropbox\tlocal_rev=2",
    };
    EXPECT_EQ(FindSyncLine(settings, "dropbox"), 3);
    EXPECT_EQ(FindSyncLine(settings, "google"), 1);
    EXPECT_EQ(FindSyncLine(settings, "onedrive"), -1);
    EXPECT_EQ(FindSyncLine({}, "dropbox"), -1);
}

TEST(SyncLineTest, DatabaseGuidKeys) {
    const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {"{0A1B2C3D-4E5F-6789-ABCD-EF0123456789}", true},
        {"{0a1b2c3d-4e5f-6789-abcd-ef0123456789}", true},
        {"0A1B2C3D-4E5F-6789-ABCD-EF0123456789", false},
        {"{0A1B2C3D-4E5F-6789-ABCD-EF012345678}", false},
        {"{0A1B2C3D-4E5F-6789-ABCD-EF01234567890}", false},
        {"{0A1B2C3D4-E5F-6789-ABCD-EF0123456789}", false},
        {"{0A1B2C3G-4E5F-6789-ABCD-EF0123456789}", false},
        {"{../../../../etc/passwd-xxxxxxxxxxxxx}", false},
        {"{0A1B2C3D-4E5F-6789-ABCD-EF0123456789)", false},
        {"{0A1B2C3D-4E5F-6789-ABCD-EF01234567'}", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsDatabaseGuidText(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace qv
