// The suite's one fixture: the board is booted (and timed) once for every
// test of every file, and powered off after the last.
#pragma once

#include <gtest/gtest.h>

class Board : public testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    // Skips the test when no board runs (its boot failed).
    void SetUp() override;
};
