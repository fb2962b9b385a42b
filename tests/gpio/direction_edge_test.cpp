// A pin's direction and edge through libkelgpio, on sysfs GPIO files served
// as the kernel serves them.
#include "gpio_test_support.h"
#include "kelgpio.h"
#include "sandbox.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <fcntl.h>

namespace {

using namespace gpio_test;
using sandbox::GpioSysfs;
using Access = GpioSysfs::Access;

// Only pin 17 is exported, so every call on pin 5 fails to open its file, returns -1 and prints
// which file failed and for what. Nothing is recorded among the served files' accesses.
TEST(KelGpio, EveryCallOnAnUnexportedPinSaysItsOpenFailure)
{
    sandbox::Expect([] {
        GpioSysfs gpio;
        gpio.Export(17);
        const struct {
            const char* call;
            std::function<int()> run;
            const char* line;
        } cases[] = {
            {"getdirection", [] { return kel_gpio_getdirection(5); },
             "Failed to open GPIO direction file for pin 5 for reading.\n"},
            {"setdirection", [] { return kel_gpio_setdirection(5, KEL_GPIO_DIRECTION_OUT); },
             "Failed to open GPIO direction file for pin 5 for writing.\n"},
            {"getedge", [] { return kel_gpio_getedge(5); }, "Failed to open GPIO edge file for pin 5 for reading.\n"},
            {"setedge", [] { return kel_gpio_setedge(5, KEL_GPIO_EDGE_BOTH); },
             "Failed to open GPIO edge file for pin 5 for writing.\n"},
            {"read", [] { return kel_gpio_read(5); }, "Failed to open GPIO value file for pin 5 for reading.\n"},
            {"write", [] { return kel_gpio_write(5, 1); }, "Failed to open GPIO value file for pin 5 for writing.\n"},
            // The wait asks the edge file first.
            {"select", [] { return kel_gpio_select(5, -1); }, "Failed to open GPIO edge file for pin 5 for reading.\n"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.call);
            // Call runs the lambda with standard error caught, and Said holds both its return
            // value and the text it printed.
            Said said = Call(c.run);
            EXPECT_EQ(said.result, -1);
            EXPECT_EQ(said.text, c.line);
        }
        EXPECT_TRUE(gpio.Accesses().empty());
    });
}

TEST(KelGpio, DirectionIsReadFromTheDirectionFile)
{
    sandbox::Expect([] {
        GpioSysfs gpio;
        gpio.Export(17, {.direction = "in"});
        gpio.Export(18, {.direction = "out"});
        EXPECT_EQ(kel_gpio_getdirection(17), KEL_GPIO_DIRECTION_IN);
        EXPECT_EQ(kel_gpio_getdirection(18), KEL_GPIO_DIRECTION_OUT);
        // AllClosed is checked first, so the access count below includes each close.
        ASSERT_TRUE(AllClosed(gpio));
        std::vector<Access> accesses = AccessesOf(gpio, "gpio17/direction");
        // The three accesses are the open, the read and the close. The read returns "in\n" with
        // the kernel's trailing newline, which the library has to accept to give
        // KEL_GPIO_DIRECTION_IN.
        ASSERT_EQ(accesses.size(), 3u);
        EXPECT_EQ(accesses[0].flags & O_ACCMODE, O_RDONLY);
        EXPECT_EQ(accesses[1].bytes, "in\n");
    });
}

TEST(KelGpio, EdgeIsReadFromTheEdgeFile)
{
    sandbox::Expect([] {
        GpioSysfs gpio;
        const struct {
            const char* edge;
            int code;
        } cases[] = {
            {"none", KEL_GPIO_EDGE_NONE},
            {"rising", KEL_GPIO_EDGE_RISING},
            {"falling", KEL_GPIO_EDGE_FALLING},
            {"both", KEL_GPIO_EDGE_BOTH},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.edge);
            // Pin 17 is exported again each round with the next edge word, and only the code
            // returned is compared.
            gpio.Export(17, {.edge = c.edge});
            EXPECT_EQ(Call([] { return kel_gpio_getedge(17); }).result, c.code);
        }
    });
}

TEST(KelGpio, SettingWritesTheBareWordOnce)
{
    sandbox::Expect([] {
        GpioSysfs gpio;
        gpio.Export(17);
        const struct {
            std::function<int()> set;
            const char* file;
            const char* word;
        } cases[] = {
            {[] { return kel_gpio_setdirection(17, KEL_GPIO_DIRECTION_OUT); }, "gpio17/direction", "out"},
            {[] { return kel_gpio_setdirection(17, KEL_GPIO_DIRECTION_IN); }, "gpio17/direction", "in"},
            {[] { return kel_gpio_setedge(17, KEL_GPIO_EDGE_RISING); }, "gpio17/edge", "rising"},
            {[] { return kel_gpio_setedge(17, KEL_GPIO_EDGE_FALLING); }, "gpio17/edge", "falling"},
            {[] { return kel_gpio_setedge(17, KEL_GPIO_EDGE_BOTH); }, "gpio17/edge", "both"},
            {[] { return kel_gpio_setedge(17, KEL_GPIO_EDGE_NONE); }, "gpio17/edge", "none"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.word);
            // before marks where this case's accesses begin, so each case checks only the three
            // accesses it added.
            size_t before = gpio.Accesses().size();
            Said said = Call(c.set);
            EXPECT_EQ(said.result, 0);
            EXPECT_EQ(said.text, "");
            ASSERT_TRUE(AllClosed(gpio));
            std::vector<Access> accesses = gpio.Accesses();
            ASSERT_EQ(accesses.size(), before + 3);
            EXPECT_EQ(accesses[before].kind, Access::kOpen);
            EXPECT_EQ(accesses[before].file, c.file);
            EXPECT_EQ(accesses[before].flags & O_ACCMODE, O_WRONLY);
            EXPECT_EQ(accesses[before + 1].kind, Access::kWrite);
            // The word is written bare, without a trailing newline, and in a single write.
            EXPECT_EQ(accesses[before + 1].bytes, c.word);
            EXPECT_EQ(accesses[before + 1].error, 0);
            EXPECT_EQ(accesses[before + 2].kind, Access::kClose);
        }
        // The last direction case sets "in" and the last edge case sets "none", so the served
        // state keeps the final words written.
        EXPECT_EQ(gpio.State(17).direction, "in");
        EXPECT_EQ(gpio.State(17).edge, "none");
    });
}

TEST(KelGpio, FailedReadsAndWritesSayWhichAndFail)
{
    sandbox::Expect([] {
        GpioSysfs gpio;
        gpio.Export(17, {.direction = "out"});
        gpio.Export(18, {.direction = "in", .edge = "both"});
        gpio.Export(19);
        // Both of pin 19's reads fail with EIO. The select case therefore fails while reading the
        // edge, before it waits.
        gpio.FailReads(19, "direction", EIO);
        gpio.FailReads(19, "edge", EIO);
        const struct {
            const char* what;
            std::function<int()> run;
            const char* line;
        } cases[] = {
            // The kernel refuses an interrupt on an output.
            {"edge of an output", [] { return kel_gpio_setedge(17, KEL_GPIO_EDGE_RISING); },
             "Failed to set edge for pin 17.\n"},
            {"direction unreadable", [] { return kel_gpio_getdirection(19); }, "Failed to read direction for pin 19.\n"},
            {"edge unreadable", [] { return kel_gpio_getedge(19); }, "Failed to read edge for pin 19.\n"},
            {"wait on an unreadable edge", [] { return kel_gpio_select(19, -1); },
             "Failed to read edge for pin 19.\n"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            Said said = Call(c.run);
            EXPECT_EQ(said.result, -1);
            EXPECT_EQ(said.text, c.line);
        }
        // The refused edge write leaves pin 17's edge as it was exported.
        EXPECT_EQ(gpio.State(17).edge, "none");
        // But it lets a pin that serves an interrupt become an output.
        EXPECT_EQ(Call([] { return kel_gpio_setdirection(18, KEL_GPIO_DIRECTION_OUT); }).result, 0);
        EXPECT_EQ(gpio.State(18).direction, "out");
    });
}

TEST(KelGpio, CodesOutsideTheTablesAreRefusedWithoutTouchingAFile)
{
    sandbox::Expect([] {
        GpioSysfs gpio;
        gpio.Export(17);
        const struct {
            std::function<int()> set;
            const char* line;
        } cases[] = {
            {[] { return kel_gpio_setdirection(17, 2); },
             "Refusing direction 2 for pin 17: it is neither 0 (in) nor 1 (out).\n"},
            {[] { return kel_gpio_setdirection(17, -1); },
             "Refusing direction -1 for pin 17: it is neither 0 (in) nor 1 (out).\n"},
            {[] { return kel_gpio_setdirection(17, INT_MIN); },
             "Refusing direction -2147483648 for pin 17: it is neither 0 (in) nor 1 (out).\n"},
            {[] { return kel_gpio_setedge(17, 4); },
             "Refusing edge 4 for pin 17: it is not 0 (none), 1 (rising), 2 (falling) or 3 (both).\n"},
            {[] { return kel_gpio_setedge(17, -2); },
             "Refusing edge -2 for pin 17: it is not 0 (none), 1 (rising), 2 (falling) or 3 (both).\n"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.line);
            Said said = Call(c.set);
            EXPECT_EQ(said.result, -1);
            EXPECT_EQ(said.text, c.line);
        }
        // The value is refused before any file is opened, so no access is recorded at all.
        EXPECT_TRUE(gpio.Accesses().empty());
    });
}

// With standard input closed, a file the library opens gets descriptor 0;
// it must be closed like any other.
TEST(KelGpio, EveryCallClosesItsFileEvenAsDescriptorZero)
{
    sandbox::Expect([] {
        GpioSysfs gpio;
        gpio.Export(17, {.direction = "out", .edge = "none"});
        gpio.Export(18, {.direction = "in", .edge = "both"});
        const struct {
            const char* call;
            std::function<int()> run;
            int result;
        } cases[] = {
            {"getdirection", [] { return kel_gpio_getdirection(17); }, 1},
            {"setdirection", [] { return kel_gpio_setdirection(17, KEL_GPIO_DIRECTION_OUT); }, 0},
            {"getedge", [] { return kel_gpio_getedge(18); }, 3},
            {"setedge", [] { return kel_gpio_setedge(18, KEL_GPIO_EDGE_BOTH); }, 0},
            {"write", [] { return kel_gpio_write(17, 1); }, 0},
            {"read", [] { return kel_gpio_read(17); }, 1},
            {"select", [] { return kel_gpio_select(18, 0); }, -1},
            {"failed write", [] { return kel_gpio_write(18, 1); }, -2},
        };
        // Standard error is not caught here (that would take descriptor 0),
        // so the failure line of the last case goes nowhere.
        kel::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        // null is opened while descriptor 0 is still in use, so it gets another descriptor.
        // Standard error then goes to /dev/null.
        ASSERT_EQ(::dup2(null.get(), STDERR_FILENO), STDERR_FILENO);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.call);
            // Closing descriptor 0 makes it the lowest free one, so the library's open lands on
            // it.
            ASSERT_EQ(::close(STDIN_FILENO), 0);
            EXPECT_EQ(c.run(), c.result);
            // If descriptor 0 is still open after the call, the library left its file open.
            EXPECT_EQ(::fcntl(STDIN_FILENO, F_GETFD), -1) << "descriptor 0 left open";
            // EBADF shows that fcntl failed because descriptor 0 is closed, not for some other
            // reason.
            EXPECT_EQ(errno, EBADF);
            EXPECT_TRUE(AllClosed(gpio));
            // Reopening /dev/null has to land on descriptor 0 again, so the next case starts with
            // standard input restored. The expected results follow from the exports: pin 17 is
            // out, so getdirection gives 1; pin 18's edge is both, so getedge gives 3; pin 17
            // reads back the 1 just written, giving 1; and the write to input pin 18 gives -2.
            ASSERT_EQ(::open("/dev/null", O_RDONLY), STDIN_FILENO);
        }
    });
}

} // namespace
