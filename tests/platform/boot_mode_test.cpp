// The boot link in a private /boot, and the journal records that explain
// each step, read from a stand-in journal socket.
#include "boot_link.h"
#include "folder.h"
#include "sandbox.h"
#include "vantrel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using testing_support::BootLinkText;
using testing_support::ReleaseImage;

// The link whose target picks the boot image. Only the exact target "zImage-recovery" reads as
// mode 0. Any other target, or no readable link, reads as mode 1.
constexpr const char* kLink = "/boot/zImage";
// The CODE_FILE value every expected record carries. Records are compared whole, so it must match
// exactly.
constexpr const char* kCodeFile = "/usr/src/debug/libvantrel/14-r0/git/src/Vantrel";

// One expected journal record. priority uses syslog levels (7 debug, 5 notice, 4 warning, 3
// error). line is the library's CODE_LINE, compared as a fixed number, so moving a logging call in
// the library breaks these tests.
struct Expected {
    int priority;
    int line;
    std::string function;
    std::string message;
};

// Builds the full set of six fields for each expected record and compares whole records. A missing
// or extra field fails as surely as a wrong message. SYSLOG_IDENTIFIER must equal this test
// binary's short name, read from glibc's program_invocation_short_name.
void ExpectRecords(const std::vector<sandbox::Journal::Record>& records, const std::vector<Expected>& expected)
{
    // Asserting the size first stops the loop from indexing past either vector.
    ASSERT_EQ(records.size(), expected.size());
    for (size_t i = 0; i < records.size(); ++i) {
        sandbox::Journal::Record want = {{"PRIORITY", std::to_string(expected[i].priority)},
                                         {"CODE_FILE", kCodeFile},
                                         {"CODE_LINE", std::to_string(expected[i].line)},
                                         {"CODE_FUNC", expected[i].function},
                                         {"MESSAGE", expected[i].message},
                                         {"SYSLOG_IDENTIFIER", program_invocation_short_name}};
        EXPECT_EQ(records[i], want) << "record " << i;
    }
}

// lstat looks at the link itself, not its target, and gives 0 when there is no entry. Comparing
// the inode before and after a toggle tells a replaced link from one left in place.
ino_t LinkInode()
{
    struct stat st {};
    return ::lstat(kLink, &st) == 0 ? st.st_ino : 0;
}

// A private /boot with these image files and, unless empty, the link.
void MakeBoot(const std::vector<std::string>& images, const std::string& link)
{
    // Each test gets an empty /boot on tmpfs, so only the files listed here exist.
    sandbox::MountTmpfs("/boot");
    for (const std::string& image : images)
        sandbox::WriteFile("/boot/" + image, "kernel\n");
    // An empty link string means no entry at kLink, which the "no entry" and "file" cases rely on.
    if (!link.empty()) {
        ASSERT_EQ(::symlink(link.c_str(), kLink), 0);
    }
}

// The debug record the toggle writes after reading the current link text.
const Expected ReadLink521(const std::string& text)
{
    return {7, 521, "kel_plt_ToggleMode", "Current image symlink is \"" + text + "\""};
}
// Logged by the toggle when the link cannot be read. The missing-link and missing-/boot tests both
// produce it.
const Expected kUnreadable525{5, 525, "kel_plt_ToggleMode", "Failed to read the image symlink, so creating a new one"};
// Logged each time a normal image is searched for. It names ReleaseImage(), the candidate tried
// before any folder scan.
const Expected ImagePath954()
{
    return {7, 954, "FindImageBootFile", "FindImageBootFile kernel image path: /boot/" + ReleaseImage()};
}
const Expected Found534(const std::string& name)
{
    return {5, 534, "kel_plt_ToggleMode", "Found boot image file: " + name};
}

TEST(BootMode, CurrentModeFollowsTheLink)
{
    struct Case {
        const char* name;
        std::string link; // "" none; "file" a regular file
        int mode;
        Expected record;
    };
    // Same message as kUnreadable525, but from kel_plt_GetCurrentMode at its own line.
    const Expected unreadable{5, 473, "kel_plt_GetCurrentMode", "Failed to read the image symlink, so creating a new one"};
    auto read = [](const char* text) {
        return Expected{7, 469, "kel_plt_GetCurrentMode", std::string("Current image symlink is \"") + text + "\""};
    };
    // "zImage-recovery.old" reads as normal, so the match is on the whole name, not a prefix. A
    // regular file and a missing entry both give mode 1 with the unreadable notice.
    const Case cases[] = {
        {"recovery link", "zImage-recovery", 0, read("zImage-recovery")},
        {"normal link", "zImage-4.1.15", 1, read("zImage-4.1.15")},
        {"similar name", "zImage-recovery.old", 1, read("zImage-recovery.old")},
        {"regular file", "file", 1, unreadable},
        {"no entry", "", 1, unreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox::Expect([&] {
            sandbox::Journal journal;
            // For "file" no link is made; a regular file is written at kLink instead, so reading
            // it as a link fails.
            MakeBoot({}, c.link == "file" ? "" : c.link);
            if (c.link == "file") {
                sandbox::WriteFile(kLink, "not a link\n");
            }
            EXPECT_EQ(kel_plt_GetCurrentMode(), c.mode);
            ExpectRecords(journal.Take(), {c.record});
        });
    }
}

TEST(BootMode, ToggleToRecoveryReplacesTheLinkInOneStep)
{
    sandbox::Expect([] {
        sandbox::Journal journal;
        MakeBoot({"zImage-4.1.15", "zImage-recovery"}, "zImage-4.1.15");
        ino_t before = LinkInode();
        // The test expects only the read record, so switching to recovery logs no search records.
        EXPECT_EQ(kel_plt_ToggleMode(0), 0);
        EXPECT_EQ(BootLinkText(), "zImage-recovery");
        // A new inode shows the link was replaced, not edited in place. The folder listing shows
        // no temporary entry was left behind.
        EXPECT_NE(LinkInode(), before);
        EXPECT_EQ(testing_support::FolderNames("/boot"), (std::vector<std::string>{"zImage", "zImage-4.1.15", "zImage-recovery"}));
        ExpectRecords(journal.Take(), {ReadLink521("zImage-4.1.15")});
        EXPECT_EQ(kel_plt_GetCurrentMode(), 0);
    });
}

TEST(BootMode, ToggleToNormalPrefersTheRunningKernelsImage)
{
    sandbox::Expect([] {
        sandbox::Journal journal;
        // ReleaseImage() is picked over both a lower and a higher version, so the choice does not
        // follow sort order.
        MakeBoot({"zImage-0.0.1", ReleaseImage(), "zImage-9.9.9", "zImage-recovery"}, "zImage-recovery");
        EXPECT_EQ(kel_plt_ToggleMode(1), 0);
        EXPECT_EQ(BootLinkText(), ReleaseImage());
        ExpectRecords(journal.Take(), {ReadLink521("zImage-recovery"), ImagePath954(), Found534(ReleaseImage())});
        EXPECT_EQ(kel_plt_GetCurrentMode(), 1);
    });
}

TEST(BootMode, ToggleToNormalScansTheFolderForAnotherImage)
{
    sandbox::Expect([] {
        sandbox::Journal journal;
        // With no ReleaseImage() file the folder is scanned. vmlinuz and the recovery image are
        // passed over, and zImage-recovery.old is chosen.
        MakeBoot({"vmlinuz", "zImage-recovery", "zImage-recovery.old"}, "zImage-recovery");
        EXPECT_EQ(kel_plt_ToggleMode(2), 0) << "any mode but 0 is normal";
        EXPECT_EQ(BootLinkText(), "zImage-recovery.old");
        ExpectRecords(journal.Take(),
                      {ReadLink521("zImage-recovery"), ImagePath954(),
                       {7, 990, "FindImageBootFile", "FindImageBootFile found file: zImage-recovery.old"},
                       Found534("zImage-recovery.old")});
    });
}

TEST(BootMode, ModeAlreadyInForceLeavesTheLink)
{
    sandbox::Expect([] {
        sandbox::Journal journal;
        MakeBoot({"zImage-recovery", ReleaseImage()}, "zImage-recovery");
        ino_t before = LinkInode();
        // Toggling to the mode already in force keeps the same inode, and only the read record is
        // written.
        EXPECT_EQ(kel_plt_ToggleMode(0), 0);
        EXPECT_EQ(LinkInode(), before);
        ExpectRecords(journal.Take(), {ReadLink521("zImage-recovery")});

        // The first toggle to normal is asserted, then the inode is taken and the journal drained.
        // The second toggle still searches and logs the find, but leaves the link's inode
        // unchanged.
        ASSERT_EQ(kel_plt_ToggleMode(1), 0);
        before = LinkInode();
        journal.Take();
        EXPECT_EQ(kel_plt_ToggleMode(1), 0);
        EXPECT_EQ(LinkInode(), before);
        ExpectRecords(journal.Take(), {ReadLink521(ReleaseImage()), ImagePath954(), Found534(ReleaseImage())});
    });
}

TEST(BootMode, NoNormalImageLeavesTheLink)
{
    sandbox::Expect([] {
        sandbox::Journal journal;
        MakeBoot({"zImage-recovery"}, "zImage-recovery");
        // Without a normal image the toggle returns -1 and the link keeps its old target.
        EXPECT_EQ(kel_plt_ToggleMode(1), -1);
        EXPECT_EQ(BootLinkText(), "zImage-recovery");
        ExpectRecords(journal.Take(),
                      {ReadLink521("zImage-recovery"), ImagePath954(),
                       {4, 998, "FindImageBootFile", "Could not find kernel boot image."},
                       {3, 542, "kel_plt_ToggleMode", "ToggleBootloader: There is no target boot file"}});
    });
}

TEST(BootMode, MissingLinkIsCreated)
{
    sandbox::Expect([] {
        sandbox::Journal journal;
        MakeBoot({"zImage-recovery"}, "");
        EXPECT_EQ(kel_plt_ToggleMode(0), 0);
        EXPECT_EQ(BootLinkText(), "zImage-recovery");
        ExpectRecords(journal.Take(), {kUnreadable525});
    });
}

TEST(BootMode, MissingBootFolder)
{
    sandbox::Expect([] {
        sandbox::Journal journal;
        std::filesystem::remove_all("/boot");
        // With /boot gone, the search logs that the folder could not be opened, then the error.
        EXPECT_EQ(kel_plt_ToggleMode(1), -1);
        ExpectRecords(journal.Take(),
                      {kUnreadable525, ImagePath954(),
                       {4, 1005, "FindImageBootFile", "Could not open the boot directory."},
                       {3, 542, "kel_plt_ToggleMode", "ToggleBootloader: There is no target boot file"}});
        // No recovery image either: the link is never pointed at nothing.
        EXPECT_EQ(kel_plt_ToggleMode(0), -1);
        // A switch to recovery writes no search records; it goes from the unreadable notice
        // straight to the error.
        ExpectRecords(journal.Take(),
                      {kUnreadable525, {3, 542, "kel_plt_ToggleMode", "ToggleBootloader: There is no target boot file"}});
    });
}

// The link is only ever pointed at a file that can boot: a missing recovery
// image, or a candidate that is no regular file, is never selected.
TEST(BootMode, NeverSwitchesToAnImageThatIsNotThere)
{
    // The error record every refused switch ends with.
    const Expected no_target{3, 542, "kel_plt_ToggleMode", "ToggleBootloader: There is no target boot file"};
    sandbox::Expect([&] {
        sandbox::Journal journal;
        MakeBoot({"zImage-4.1.15"}, "zImage-4.1.15");
        // With no recovery image the switch to mode 0 fails, and no search records are written.
        EXPECT_EQ(kel_plt_ToggleMode(0), -1);
        EXPECT_EQ(BootLinkText(), "zImage-4.1.15");
        ExpectRecords(journal.Take(), {ReadLink521("zImage-4.1.15"), no_target});

        // A dangling recovery link and a folder named like an image count as nothing.
        ASSERT_EQ(::symlink("zImage-gone", "/boot/zImage-recovery"), 0);
        // A dangling recovery link and a folder with an image-like name must not count as images.
        std::filesystem::create_directory("/boot/zImage-5.0-folder");
        EXPECT_EQ(kel_plt_ToggleMode(0), -1);
        EXPECT_EQ(BootLinkText(), "zImage-4.1.15");
        // Removing the image makes the current link dangle, so no candidate in the folder is a
        // usable file.
        std::filesystem::remove("/boot/zImage-4.1.15");
        journal.Take();
        EXPECT_EQ(kel_plt_ToggleMode(1), -1);
        EXPECT_EQ(BootLinkText(), "zImage-4.1.15");
        auto records = journal.Take();
        ASSERT_FALSE(records.empty());
        // Only the last record is checked here; it must be the refusal.
        EXPECT_EQ(records.back().at("MESSAGE"), no_target.message);

        // A recovery image that is a link to a real file is fine.
        sandbox::WriteFile("/boot/recovery.bin", "recovery\n");
        std::filesystem::remove("/boot/zImage-recovery");
        ASSERT_EQ(::symlink("recovery.bin", "/boot/zImage-recovery"), 0);
        EXPECT_EQ(kel_plt_ToggleMode(0), 0);
        // The link points at the name zImage-recovery, not at recovery.bin behind it.
        EXPECT_EQ(BootLinkText(), "zImage-recovery");
    });
}

// Whether the toggle replaces the link or finds it right already.
TEST(BootMode, LeftoverLinksOfKilledWritersAreRemoved)
{
    // "zImage-4.1.15" makes the toggle replace the link; "zImage-recovery" makes it find the link
    // already right.
    for (const char* link : {"zImage-4.1.15", "zImage-recovery"}) {
        SCOPED_TRACE(link);
        sandbox::Expect([link] {
            MakeBoot({"zImage-4.1.15", "zImage-recovery"}, link);
            // A leftover entry in the form of the toggle's hidden temporary names. It must be gone
            // after the toggle in both cases.
            ASSERT_EQ(::symlink("zImage-recovery", "/boot/.zImage.4242.0"), 0);
            EXPECT_EQ(kel_plt_ToggleMode(0), 0);
            EXPECT_EQ(testing_support::FolderNames("/boot"),
                      (std::vector<std::string>{"zImage", "zImage-4.1.15", "zImage-recovery"}));
        });
    }
}

TEST(BootMode, FailedReplacementKeepsTheOldLink)
{
    sandbox::Expect([] {
        sandbox::Journal journal;
        MakeBoot({"zImage-4.1.15", "zImage-recovery"}, "zImage-4.1.15");
        // A read-only /boot makes creating the new link fail.
        sandbox::Must("mount -o remount,ro /boot");
        EXPECT_EQ(kel_plt_ToggleMode(0), -1);
        EXPECT_EQ(BootLinkText(), "zImage-4.1.15");
        // The warning names the target the link still has.
        ExpectRecords(journal.Take(),
                      {ReadLink521("zImage-4.1.15"),
                       {4, 563, "kel_plt_ToggleMode",
                        "Failed to create symlink to recovery image. Restore link to zImage-4.1.15"}});
    });
}

TEST(BootMode, EntryThatCannotBeReplacedIsReported)
{
    sandbox::Expect([] {
        sandbox::Journal journal;
        // "zImage/keep" makes kLink a non-empty directory instead of a link.
        MakeBoot({"zImage-recovery", "zImage/keep"}, "");
        // The directory cannot be removed, so the toggle returns -1. Its content stays, and no
        // temporary link is left beside it.
        EXPECT_EQ(kel_plt_ToggleMode(0), -1);
        EXPECT_TRUE(std::filesystem::exists("/boot/zImage/keep"));
        EXPECT_EQ(testing_support::FolderNames("/boot"), (std::vector<std::string>{"zImage", "zImage-recovery"})) << "no temporary link left";
        ExpectRecords(journal.Take(),
                      {kUnreadable525, {4, 554, "kel_plt_ToggleMode", "Failed to remove the existing boot symlink"}});
    });
}

} // namespace
