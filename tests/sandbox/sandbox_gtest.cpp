// The GoogleTest layer over the core: linked whole into every test program
// (see CMakeLists.txt), so that this registration runs before any test.
#include "sandbox.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

namespace sandbox {

namespace {

void FailTheTest(const std::string& message) { ADD_FAILURE() << message; }

// Every failure of the test, its own EXPECTs as well as the rig's, counts
// for the sandbox it happens in.
class CountFailures : public testing::EmptyTestEventListener {
    void OnTestPartResult(const testing::TestPartResult& result) override
    {
        if (result.failed())
            NoteFailure();
    }
};

[[maybe_unused]] const bool g_registered = [] {
    SetFailureHandler(FailTheTest);
    testing::UnitTest::GetInstance()->listeners().Append(new CountFailures); // owned by GoogleTest
    return true;
}();

} // namespace

void Expect(const std::function<void()>& body)
{
    int status = Run(body);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "sandbox " << DescribeStatus(status);
}

} // namespace sandbox
