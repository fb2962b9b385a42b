// The Debian packages of this build (made by the debian_packages_build
// fixture), as a board receives them: what each one holds and declares, what
// installing, removing and purging them does to a root of their own, and
// lintian's verdict. dpkg runs inside the sandbox, so its maintainer scripts
// touch nothing of this machine.
#include "sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::UnorderedElementsAreArray;

const std::string kVersion = DEB_VERSION;
const std::string kLibdir = INSTALLED_LIBDIR;

std::string DebFile(const std::string& package)
{
    return std::string(DEB_DIR) + "/" + package + "_" + kVersion + "_" + DEB_ARCHITECTURE + ".deb";
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

std::vector<std::string> Docs(const std::string& package)
{
    return {"/usr/share/doc/" + package + "/copyright", "/usr/share/doc/" + package + "/changelog.Debian.gz"};
}

struct PackageFiles {
    std::string package;
    std::vector<std::string> files; // regular files and links, documentation aside
};

// Test names show the package, not the bytes of the case.
void PrintTo(const PackageFiles& files, std::ostream* out) { *out << files.package; }

std::vector<PackageFiles> Packages()
{
    std::vector<std::string> client = {"/usr/bin/zeb-config", "/usr/share/man/man1/zeb-config.1.gz",
                                       "/usr/share/bash-completion/completions/zeb-config",
                                       "/usr/lib/udev/rules.d/70-kel-board.rules"};
    return {
        {"libvantrel1", {kLibdir + "/libVantrel.so.1", kLibdir + "/libVantrel.so.1.0.0"}},
        {"libvantrel-dev",
         {"/usr/include/vantrel.h", kLibdir + "/libVantrel.so", kLibdir + "/pkgconfig/libVantrel.pc"}},
        {"zeb-responder",
         {"/usr/sbin/zeb-responder", "/usr/lib/systemd/system/zeb-responder.service",
          "/usr/share/man/man8/zeb-responder.8.gz"}},
        {"kelusb",
         {"/usr/sbin/kelusb", "/usr/sbin/kel-gadget", "/usr/lib/systemd/system/kelusb.service",
          "/usr/lib/systemd/system/kel-gadget.service", "/usr/lib/systemd/system/kel-gadget-bind.service",
          "/usr/share/man/man8/kelusb.8.gz", "/usr/share/man/man8/kel-gadget.8.gz"}},
        {"zeb-config", client},
        {"libkelgpio1", {kLibdir + "/libkelgpio.so.1", kLibdir + "/libkelgpio.so.1.0.0"}},
        {"pwm-ptp-sync",
         {"/usr/sbin/pwm-ptp-sync", "/usr/lib/systemd/system/pwm-ptp-sync.service",
          "/usr/share/man/man8/pwm-ptp-sync.8.gz"}},
        {"libkelgpio-dev",
         {"/usr/include/kelgpio.h", kLibdir + "/libkelgpio.so", kLibdir + "/pkgconfig/libkelgpio.pc"}},
    };
}

std::string AllDebs()
{
    std::string list;
    for (const PackageFiles& package : Packages())
        list += " " + DebFile(package.package);
    return list;
}

// A root with an empty package database of its own. The packages' libraries
// and tools are this machine's (the dependencies are not checked), and the
// maintainer scripts run outside a chroot with DPKG_ROOT set, as Debian's
// bootstrap tools install a root for another machine.
class ScratchRoot {
public:
    ScratchRoot()
    {
        sandbox::Must("mkdir -p " + root_ + "/var/lib/dpkg/info " + root_ + "/var/lib/dpkg/updates " + root_ +
                      "/var/lib/dpkg/triggers && touch " + root_ + "/var/lib/dpkg/status");
    }
    const std::string& Path() const { return root_; }
    std::string In(const std::string& path) const { return root_ + path; }
    // dpkg on this root; its exit status (what it printed: Log()).
    int Dpkg(const std::string& arguments) const
    {
        return sandbox::Shell("dpkg --root=" + root_ + " --force-script-chrootless --force-depends " + arguments +
                              " >>" + root_ + ".log 2>&1");
    }
    std::string Log() const { return sandbox::ReadFile(root_ + ".log").value_or(""); }
    bool Exists(const std::string& path) const { return fs::exists(In(path)); }
    bool IsLink(const std::string& path) const { return fs::is_symlink(In(path)); }
    std::string LinkTarget(const std::string& path) const
    {
        std::error_code error;
        return fs::read_symlink(In(path), error).string();
    }

private:
    std::string root_ = "/tmp/scratch-root";
};

std::string WantsLink(const std::string& unit) { return "/etc/systemd/system/multi-user.target.wants/" + unit; }

const std::vector<std::string> kUnits = {"zeb-responder.service", "kelusb.service", "kel-gadget.service",
                                         "kel-gadget-bind.service"};

class Package : public testing::TestWithParam<PackageFiles> {};

TEST_P(Package, HoldsExactlyItsFilesAndDocumentation)
{
    const PackageFiles& expected = GetParam();
    sandbox::Expect([&] {
        std::vector<std::string> files;
        for (const std::string& entry :
             Lines(sandbox::Output("dpkg-deb --fsys-tarfile " + DebFile(expected.package) + " | tar -tf -")))
            if (!entry.ends_with("/"))
                files.push_back(entry.substr(1)); // "./usr/..." -> "/usr/..."
        std::vector<std::string> wanted = expected.files;
        for (const std::string& doc : Docs(expected.package))
            wanted.push_back(doc);
        EXPECT_THAT(files, UnorderedElementsAreArray(wanted));
    });
}

INSTANTIATE_TEST_SUITE_P(Debian, Package, testing::ValuesIn(Packages()),
                         [](const testing::TestParamInfo<PackageFiles>& param) {
                             std::string name = param.param.package;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

struct ControlField {
    std::string package;
    std::string field;
    std::string expected; // found in the field's value
};

void PrintTo(const ControlField& field, std::ostream* out)
{
    *out << field.package << " " << field.field << ": " << field.expected;
}

class Control : public testing::TestWithParam<ControlField> {};

TEST_P(Control, FieldSaysWhatTheBoardNeeds)
{
    const ControlField& c = GetParam();
    sandbox::Expect([&] {
        std::string value = sandbox::Output("dpkg-deb --field " + DebFile(c.package) + " " + c.field);
        EXPECT_THAT(value, HasSubstr(c.expected)) << c.package << " " << c.field;
    });
}

INSTANTIATE_TEST_SUITE_P(
    Debian, Control,
    testing::Values(
        // Built for this build's architecture (armhf for the board).
        ControlField{"libvantrel1", "Architecture", DEB_ARCHITECTURE},
        ControlField{"zeb-config", "Architecture", DEB_ARCHITECTURE},
        // The library's own dependencies: from its ELF file, and the two it
        // loads when first needed.
        ControlField{"libvantrel1", "Depends", "libc6"}, ControlField{"libvantrel1", "Depends", "libsystemd0"},
        ControlField{"libvantrel1", "Depends", "libdbus-1-3"},
        // The daemons and the development files need this very build of the library.
        ControlField{"zeb-responder", "Depends", "libvantrel1 (= " + kVersion + ")"},
        ControlField{"kelusb", "Depends", "libvantrel1 (= " + kVersion + ")"},
        ControlField{"libvantrel-dev", "Depends", "libvantrel1 (= " + kVersion + ")"},
        // kel-gadget mounts FunctionFS.
        ControlField{"kelusb", "Depends", "mount"}, ControlField{"libvantrel1", "Section", "libs"},
        ControlField{"libvantrel-dev", "Section", "libdevel"}),
    [](const testing::TestParamInfo<ControlField>& param) {
        std::string name = param.param.package + "_" + param.param.field + "_" + std::to_string(param.index);
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

TEST(DebianLibrary, DeclaresItsSonameAndAnLdconfigTrigger)
{
    sandbox::Expect([] {
        sandbox::Must("mkdir -p /tmp/control && dpkg-deb --control " + DebFile("libvantrel1") + " /tmp/control");
        EXPECT_EQ(sandbox::ReadFile("/tmp/control/shlibs"), "libVantrel 1 libvantrel1 (>= " + kVersion + ")\n");
        EXPECT_THAT(sandbox::ReadFile("/tmp/control/triggers").value_or(""), HasSubstr("activate-noawait ldconfig"));
    });
}

TEST(DebianInstall, EnablesTheUnitsAndGivesAWorkingPkgConfigFile)
{
    sandbox::Expect([] {
        ScratchRoot root;
        ASSERT_EQ(root.Dpkg("--install" + AllDebs()), 0) << root.Log();

        for (const PackageFiles& package : Packages())
            for (const std::string& file : package.files)
                EXPECT_TRUE(root.Exists(file)) << file;
        for (const std::string& unit : kUnits) {
            EXPECT_TRUE(root.IsLink(WantsLink(unit))) << unit << "\n" << root.Log();
            EXPECT_EQ(root.LinkTarget(WantsLink(unit)), "/usr/lib/systemd/system/" + unit);
        }
        // The units start the programs where the packages put them.
        EXPECT_THAT(sandbox::ReadFile(root.In("/usr/lib/systemd/system/zeb-responder.service")).value_or(""),
                    HasSubstr("\nExecStart=/usr/sbin/zeb-responder\n"));
        EXPECT_THAT(sandbox::ReadFile(root.In("/usr/lib/systemd/system/kelusb.service")).value_or(""),
                    HasSubstr("\nExecStart=/usr/sbin/kelusb\n"));
        // The .pc file follows its own folder: found in the root, it names the root's files.
        std::string includedir = sandbox::Output("PKG_CONFIG_PATH=" + root.In(kLibdir + "/pkgconfig") +
                                                 " pkg-config --variable=includedir libVantrel");
        EXPECT_EQ(sandbox::Shell("test -f " + includedir.substr(0, includedir.find('\n')) + "/vantrel.h"), 0)
            << includedir;
    });
}

TEST(DebianInstall, RemovalMasksTheUnitsAndPurgeForgetsThem)
{
    sandbox::Expect([] {
        ScratchRoot root;
        ASSERT_EQ(root.Dpkg("--install" + AllDebs()), 0) << root.Log();

        // A removed package keeps its state for a later install (the links
        // stay), but its units are masked, so nothing starts them.
        ASSERT_EQ(root.Dpkg("--remove zeb-responder kelusb"), 0) << root.Log();
        for (const std::string& unit : kUnits)
            EXPECT_EQ(root.LinkTarget("/etc/systemd/system/" + unit), "/dev/null") << unit;
        EXPECT_FALSE(root.Exists("/usr/sbin/zeb-responder"));
        EXPECT_FALSE(root.Exists("/usr/sbin/kelusb"));

        ASSERT_EQ(root.Dpkg("--purge zeb-responder kelusb"), 0) << root.Log();
        for (const std::string& unit : kUnits) {
            EXPECT_FALSE(root.IsLink(WantsLink(unit))) << unit;
            EXPECT_FALSE(root.IsLink("/etc/systemd/system/" + unit)) << unit;
            EXPECT_FALSE(root.Exists("/var/lib/systemd/deb-systemd-helper-enabled/" + unit + ".dsh-also")) << unit;
        }
    });
}

TEST(DebianInstall, AUnitTheAdministratorDisabledStaysDisabledOnUpgrade)
{
    sandbox::Expect([] {
        ScratchRoot root;
        ASSERT_EQ(root.Dpkg("--install" + AllDebs()), 0) << root.Log();
        sandbox::Must("systemctl --root=" + root.Path() + " --quiet disable zeb-responder.service");
        ASSERT_FALSE(root.IsLink(WantsLink("zeb-responder.service")));

        // The same version again runs the scripts as an upgrade does.
        ASSERT_EQ(root.Dpkg("--install " + DebFile("zeb-responder") + " " + DebFile("kelusb")), 0) << root.Log();
        EXPECT_FALSE(root.IsLink(WantsLink("zeb-responder.service")));
        EXPECT_TRUE(root.IsLink(WantsLink("kelusb.service")));
    });
}

// The timing service is installed disabled, since boards without the timing
// hardware must not start it; enabled by the administrator, it stays so over
// an upgrade, and its removal masks and its purge forgets it as the others.
TEST(DebianInstall, TheTimingUnitIsInstalledDisabledAndLeftAsTheAdministratorSetIt)
{
    sandbox::Expect([] {
        const std::string unit = "pwm-ptp-sync.service";
        ScratchRoot root;
        ASSERT_EQ(root.Dpkg("--install" + AllDebs()), 0) << root.Log();
        EXPECT_TRUE(root.Exists("/usr/lib/systemd/system/" + unit));
        EXPECT_FALSE(root.IsLink(WantsLink(unit)));

        sandbox::Must("systemctl --root=" + root.Path() + " --quiet enable " + unit);
        ASSERT_EQ(root.Dpkg("--install " + DebFile("pwm-ptp-sync")), 0) << root.Log();
        EXPECT_TRUE(root.IsLink(WantsLink(unit)));

        ASSERT_EQ(root.Dpkg("--remove pwm-ptp-sync"), 0) << root.Log();
        EXPECT_EQ(root.LinkTarget("/etc/systemd/system/" + unit), "/dev/null");
        ASSERT_EQ(root.Dpkg("--purge pwm-ptp-sync"), 0) << root.Log();
        EXPECT_FALSE(root.IsLink("/etc/systemd/system/" + unit));
        ASSERT_EQ(root.Dpkg("--install " + DebFile("pwm-ptp-sync")), 0) << root.Log();
        EXPECT_FALSE(root.IsLink(WantsLink(unit))) << "a purge forgets the administrator's choice";
    });
}

TEST(DebianLint, LintianFindsNoErrors)
{
    if (::access("/usr/bin/lintian", X_OK) != 0)
        GTEST_SKIP() << "lintian is not installed (scripts/install-deps installs it)";
    sandbox::Expect([] {
        // Exit status 0: no errors (warnings do not count), and lintian itself worked.
        int status = sandbox::Shell("lintian --tag-display-limit 0" + AllDebs() + " >/tmp/lintian.log 2>&1");
        std::string report = sandbox::ReadFile("/tmp/lintian.log").value_or("");
        EXPECT_EQ(status, 0) << report;
        for (const std::string& line : Lines(report))
            if (line.starts_with("W: "))
                std::printf("%s\n", line.c_str()); // allowed; shown in the test's log
    });
}

} // namespace
