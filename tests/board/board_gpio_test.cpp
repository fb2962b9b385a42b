// libkelgpio and gpio-watch on the board's kernel: the GPIO lines of the
// kel-sim module (inputs that a test drives, each with a real interrupt) and
// of the machine's PL061 controller, through the kernel's own sysfs GPIO
// class and the installed library.
#include "board_fixture.h"
#include "board_rig.h"
#include "sysfs_claims.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using board::Exec;
using board::InstallTool;
using board::LoadSim;
using board::MustExec;
using board::Trim;

const std::string kProbe = "/tmp/gpio-probe";
const std::string kDrive = "/sys/kernel/debug/kel-sim/gpio";

// The first GPIO number of the chip with this label.
int Base(const std::string& label)
{
    return std::atoi(MustExec("for c in /sys/class/gpio/gpiochip*; do [ \"$(cat $c/label)\" = '" + label +
                              "' ] && cat $c/base; done; true")
                         .c_str());
}

std::string Call(const std::string& call, int pin, const std::string& argument = "")
{
    return Trim(MustExec(kProbe + " " + call + " " + std::to_string(pin) + " " + argument + " 2>&1"));
}

// A wait for an edge (5 s at most) while the line's input level changes: a
// second into it the line is driven to each level in turn, 300 ms apart.
std::string SelectWhileDriving(int pin, int line, const std::string& levels)
{
    std::string drive =
        "sleep 1; for l in " + levels + "; do echo " + std::to_string(line) + " $l > " + kDrive + "; sleep 0.3; done";
    return Trim(MustExec("(" + drive + ") & " + kProbe + " select " + std::to_string(pin) + " 5000 2>&1; wait"));
}

// The milliseconds of "V after N ms".
long Waited(const std::string& result) { return std::atol(result.substr(result.find("after ") + 6).c_str()); }


// Every call of the library on a line of the simulator: direction and edge
// read back, levels as driven, edge waits on each kind of edge, a wait that
// times out, and what the kernel refuses.
TEST_F(Board, GpioLibraryOnTheSimulatedLines)
{
    if (!InstallTool("gpio-probe", kProbe))
        GTEST_SKIP() << "no armhf gpio-probe in KEL_BOARD_TOOLS: build the armhf tree";
    LoadSim();
    const int line = 2;
    const int pin = Base("kel-sim") + line;
    MustExec("echo " + std::to_string(pin) + " > /sys/class/gpio/export");

    EXPECT_EQ(Call("getdirection", pin), "0");
    EXPECT_EQ(Call("setdirection", pin, "1"), "0");
    EXPECT_EQ(Call("getdirection", pin), "1");
    EXPECT_EQ(Call("setdirection", pin, "0"), "0");
    EXPECT_EQ(Call("setdirection", pin, "2"),
              "Refusing direction 2 for pin " + std::to_string(pin) + ": it is neither 0 (in) nor 1 (out).\n-1");
    for (int edge : {1, 2, 3, 0}) {
        EXPECT_EQ(Call("setedge", pin, std::to_string(edge)), "0") << edge;
        EXPECT_EQ(Call("getedge", pin), std::to_string(edge));
    }
    for (int level : {1, 0}) {
        MustExec("echo " + std::to_string(line) + " " + std::to_string(level) + " > " + kDrive);
        EXPECT_EQ(Call("read", pin), std::to_string(level));
    }
    // The kernel refuses to set an input's value.
    EXPECT_EQ(Call("write", pin, "1"),
              "Failed to write the value \"1\" to GPIO pin " + std::to_string(pin) + ".\n-2");

    // Edge waits, woken by the line's interrupt.
    struct Wait {
        const char* edge;
        const char* levels; // driven 1 s into the wait, 300 ms apart
        const char* value;
        long earliest_ms;
    } waits[] = {
        {"1", "1", "1", 900},       // rising
        {"2", "0", "0", 900},       // falling
        {"3", "1", "1", 900},       // both: a rise
        {"3", "0", "0", 900},       // both: a fall
        {"1", "1 0 1", "1", 1500},  // rising: the fall between is not waited for
    };
    MustExec("echo " + std::to_string(line) + " 0 > " + kDrive);
    for (const auto& wait : waits) {
        SCOPED_TRACE(std::string("edge ") + wait.edge + ", levels " + wait.levels);
        if (std::string(wait.levels) == "1 0 1")
            MustExec("echo " + std::to_string(line) + " 1 > " + kDrive);
        ASSERT_EQ(Call("setedge", pin, wait.edge), "0");
        std::string result = SelectWhileDriving(pin, line, wait.levels);
        result = result.substr(0, result.find('\n'));
        EXPECT_THAT(result, testing::StartsWith(std::string(wait.value) + " after ")) << result;
        EXPECT_GE(Waited(result), wait.earliest_ms) << result;
        EXPECT_LT(Waited(result), 5000) << result;
        MustExec("sleep 1"); // the driver's last change is over
    }
    // Nothing comes: the limit ends the wait.
    std::string timeout = Call("select", pin, "300");
    EXPECT_THAT(timeout, testing::StartsWith("-1 after ")) << timeout;
    EXPECT_GE(Waited(timeout), 290);
    EXPECT_EQ(Call("setedge", pin, "0"), "0");
    std::string none = Call("select", pin, "5000");
    EXPECT_THAT(none, testing::StartsWith("-1 after ")) << none;
    EXPECT_LT(Waited(none), 100) << "no edge selected: no wait";

    MustExec("echo " + std::to_string(pin) + " > /sys/class/gpio/unexport");
    // An unexported pin: every call says which file it could not open.
    EXPECT_EQ(Call("getdirection", pin),
              "Failed to open GPIO direction file for pin " + std::to_string(pin) + " for reading.\n-1");
    EXPECT_EQ(Call("read", pin), "Failed to open GPIO value file for pin " + std::to_string(pin) + " for reading.\n-1");
}

// A line without an interrupt has no edge file: edge calls fail as its open.
TEST_F(Board, GpioLibraryOnALineWithoutAnInterrupt)
{
    if (!InstallTool("gpio-probe", kProbe))
        GTEST_SKIP() << "no armhf gpio-probe in KEL_BOARD_TOOLS: build the armhf tree";
    LoadSim("no_irq_lines=0x80");
    const int pin = Base("kel-sim") + 7;
    MustExec("echo " + std::to_string(pin) + " > /sys/class/gpio/export");
    const std::string number = std::to_string(pin);
    EXPECT_EQ(Call("getedge", pin), "Failed to open GPIO edge file for pin " + number + " for reading.\n-1");
    EXPECT_EQ(Call("setedge", pin, "1"), "Failed to open GPIO edge file for pin " + number + " for writing.\n-1");
    EXPECT_EQ(Call("read", pin), "0");
    MustExec("echo " + number + " > /sys/class/gpio/unexport");
    LoadSim();
}

// The machine's own PL061: direction and value of an output, and what its
// sysfs refuses (a line exported twice, the line that gpio-keys holds).
TEST_F(Board, GpioLibraryOnTheMachinesPl061)
{
    if (!InstallTool("gpio-probe", kProbe))
        GTEST_SKIP() << "no armhf gpio-probe in KEL_BOARD_TOOLS: build the armhf tree";
    const int base = Base("9030000.pl061");
    ASSERT_GT(base, 0);
    const std::string pin = std::to_string(base);
    if (!InstallTool("sysfs-put", "/tmp/sysfs-put"))
        GTEST_SKIP() << "no armhf sysfs-put in KEL_BOARD_TOOLS: build the armhf tree";
    MustExec("echo " + pin + " > /sys/class/gpio/export");
    EXPECT_EQ(MustExec("/tmp/sysfs-put /sys/class/gpio/export " + pin), "EBUSY\n") << "exported twice";
    EXPECT_EQ(MustExec("/tmp/sysfs-put /sys/class/gpio/export " + std::to_string(base + 3)), "EBUSY\n")
        << "the power button's line, which gpio-keys holds";
    EXPECT_EQ(Call("setdirection", base, "1"), "0");
    for (int value : {1, 0}) {
        EXPECT_EQ(Call("write", base, std::to_string(value)), "0");
        EXPECT_EQ(Call("read", base), std::to_string(value));
    }
    EXPECT_EQ(Call("write", base, "10"), "Failed to write the value \"10\" to GPIO pin " + pin + ".\n-2");
    EXPECT_EQ(Call("setdirection", base, "0"), "0");
    EXPECT_EQ(Call("getdirection", base), "0");
    MustExec("echo " + pin + " > /sys/class/gpio/unexport; rm -f /tmp/sysfs-put " + kProbe);
}

// gpio-watch, the library's example, on a simulated line.
TEST_F(Board, GpioWatchPrintsEachEdge)
{
    if (!InstallTool("../../tools/gpio-watch/gpio-watch", "/tmp/gpio-watch"))
        GTEST_SKIP() << "no armhf gpio-watch: build the armhf tree";
    const int line = 4;
    const std::string pin = std::to_string(Base("kel-sim") + line);
    MustExec("echo " + pin + " > /sys/class/gpio/export; echo " + std::to_string(line) + " 0 > " + kDrive);
    std::string watch = MustExec("(sleep 1; for l in 1 0; do echo " + std::to_string(line) + " $l > " + kDrive +
                                 "; sleep 0.5; done) & timeout 10 /tmp/gpio-watch " + pin +
                                 " both 2; echo status=$?; wait");
    EXPECT_EQ(watch, "gpio" + pin + ": 0, waiting for both edges\ngpio" + pin + ": 1\ngpio" + pin + ": 0\nstatus=0\n");
    MustExec("echo " + pin + " > /sys/class/gpio/unexport; rm -f /tmp/gpio-watch");
}

// The GPIO and PWM sysfs classes as the board's kernel serves them, held
// against the tables that the stand-ins of the fast tests follow
// (tests/sandbox/sysfs_claims.h): each write's error, and the pin's state
// after it.
TEST_F(Board, GpioAndPwmSysfsAreAsTheStandInsClaim)
{
    if (!InstallTool("sysfs-put", "/tmp/sysfs-put"))
        GTEST_SKIP() << "no armhf sysfs-put in KEL_BOARD_TOOLS: build the armhf tree";
    LoadSim();
    const int line = 5;
    const std::string pin = std::to_string(Base("kel-sim") + line);
    const std::string dir = "/sys/class/gpio/gpio" + pin;
    std::string script = "echo " + pin + " > /sys/class/gpio/export; echo " + std::to_string(line) + " 0 > " +
                         kDrive + "; ";
    std::string claimed;
    for (const auto& step : sysfs_claims::GpioSteps()) {
        std::string what = std::string(step.attribute) + " <- " + Trim(step.text);
        script += "printf '%s: %s, %s, %s' '" + what + "' \"$(/tmp/sysfs-put " + dir + "/" + step.attribute +
                  " '" + step.text + "')\" \"$(cat " + dir + "/direction)\" \"$(cat " + dir + "/edge)\"; " +
                  "[ \"$(cat " + dir + "/direction)\" = out ] && printf ', %s' \"$(cat " + dir + "/value)\"; echo; ";
        claimed += what + ": " + (step.error ? strerrorname_np(step.error) : "0") + ", " + step.direction + ", " +
                   step.edge + (std::string(step.direction) == "out" ? ", " + std::to_string(step.level) : "") +
                   "\n";
    }
    script += "echo " + pin + " > /sys/class/gpio/unexport";
    EXPECT_EQ(MustExec(script), claimed);

    std::string pwm_script, pwm_claimed;
    for (const auto& step : sysfs_claims::PwmSteps()) {
        std::string what = std::string(step.file) + " <- " + Trim(step.text);
        pwm_script += "printf '%s: %s\\n' '" + what + "' \"$(/tmp/sysfs-put /sys/class/pwm/pwmchip0/" + step.file +
                      " '" + step.text + "')\"; ";
        pwm_claimed += what + ": " + (step.error ? strerrorname_np(step.error) : "0") + "\n";
    }
    EXPECT_EQ(MustExec(pwm_script + "rm /tmp/sysfs-put"), pwm_claimed);
}

} // namespace
