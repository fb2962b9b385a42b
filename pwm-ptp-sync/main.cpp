/*
 * Hands the command line to the tool and returns its result.
 */
#include "run.h"

int main(int argc, char** argv)
{
    return pwm::RunPwmPtpSync(argc, argv);
}
