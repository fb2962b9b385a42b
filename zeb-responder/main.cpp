#include "run.h"

#include "kel/runtime/log.h"
#include "kel/runtime/start.h"

#include <cstdlib>

int main(int argc, char** argv)
{
    // The daemon takes no arguments; this one only answers who it is.
    if (kel::runtime::AnswerVersion(argc, argv, "zeb-responder", KEL_VERSION))
        return 0;
    kel::runtime::KeepStandardDescriptors();
    // The unit sets the level it keeps (info): the per-datagram debug lines
    // are then neither formatted nor written.
    if (const char* text = std::getenv("ZEB_LOG_LEVEL")) {
        auto limit = kel::runtime::ParseLogLevel(text);
        if (!limit) {
            _msg(2, "ZEB_LOG_LEVEL: unknown level \"%s\" (0 to 7, or emerg, alert, crit, err, warning, notice, "
                    "info, debug)",
                 text);
            return 1;
        }
        kel::runtime::SetLogLevelLimit(*limit);
    }
    return zeb::RunResponder();
}
