#include "run.h"

#include "kel/runtime/start.h"

int main(int argc, char** argv)
{
    // The daemon takes no arguments; this one only answers who it is.
    if (kel::runtime::AnswerVersion(argc, argv, "kelusb", KEL_VERSION))
        return 0;
    kel::runtime::KeepStandardDescriptors();
    return kelusb::RunKelUsb();
}
