#include "responder.h"

#include "kel/runtime/log_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    // The daemon takes no arguments; this one only answers who it is.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("zeb-responder %s\n", KEL_VERSION);
        return 0;
    }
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
