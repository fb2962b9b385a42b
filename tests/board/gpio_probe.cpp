// gpio-probe CALL PIN [ARGUMENT]: one call of libkelgpio, as the board's
// tests make it through the installed library:
//   getdirection, setdirection D, getedge, setedge E, read, write V,
//   select MS.
// Prints the call's result on a line; select also how long it waited
// ("1 after 512 ms"). The library's own lines go to standard error.
#include <kelgpio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: gpio-probe CALL PIN [ARGUMENT]\n");
        return 2;
    }
    const char* call = argv[1];
    const int pin = std::atoi(argv[2]);
    const int argument = argc == 4 ? std::atoi(argv[3]) : 0;
    const bool with_argument = argc == 4;
    int result = 0;
    if (std::strcmp(call, "getdirection") == 0 && !with_argument)
        result = kel_gpio_getdirection(pin);
    else if (std::strcmp(call, "setdirection") == 0 && with_argument)
        result = kel_gpio_setdirection(pin, argument);
    else if (std::strcmp(call, "getedge") == 0 && !with_argument)
        result = kel_gpio_getedge(pin);
    else if (std::strcmp(call, "setedge") == 0 && with_argument)
        result = kel_gpio_setedge(pin, argument);
    else if (std::strcmp(call, "read") == 0 && !with_argument)
        result = kel_gpio_read(pin);
    else if (std::strcmp(call, "write") == 0 && with_argument)
        result = kel_gpio_write(pin, argument);
    else if (std::strcmp(call, "select") == 0 && with_argument) {
        auto start = std::chrono::steady_clock::now();
        result = kel_gpio_select(pin, argument);
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        std::printf("%d after %lld ms\n", result, static_cast<long long>(waited.count()));
        return 0;
    } else {
        std::fprintf(stderr, "gpio-probe: unknown call %s with %d arguments\n", call, argc - 2);
        return 2;
    }
    std::printf("%d\n", result);
    return 0;
}
