// kelusb's logger: the prefix, and no line end of its own.
#include "exports.h"

#include <gtest/gtest.h>

namespace {

TEST(KelUsbLogger, ClampsTheLevelAndAddsNothing)
{
    testing::internal::CaptureStderr();
    _msg(0, "%s: malloc", "Control EP");
    _msg(9, "%s: %s", "<kel out>", "out");
    _msg(6, "%s: starts\n", "KEL Bulk EP");
    _msg(static_cast<unsigned>(-3), "%s: unclaimed = %d\n", "KEL Bulk EP", 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "<2>Control EP: malloc<7><kel out>: out<6>KEL Bulk EP: starts\n<7>KEL Bulk EP: unclaimed = 3\n");
}

} // namespace
