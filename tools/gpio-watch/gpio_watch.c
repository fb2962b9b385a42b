/*
 * gpio-watch: prints the edges of one GPIO pin, a first try of libkelgpio.
 *
 *     gpio-watch PIN [rising|falling|both] [COUNT]
 *
 * Makes the pin an input, selects the edges to wait for (both unless told),
 * prints the pin's value, then one line per edge with the value after it,
 * until COUNT edges were seen (no limit without COUNT) or Ctrl-C.
 * The pin must be exported already: echo 17 > /sys/class/gpio/export
 */
#include <kelgpio.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char *const edge_names[] = {"none", "rising", "falling", "both"};

static int parse_number(const char *text, long lowest, long *number)
{
    char *end;
    *number = strtol(text, &end, 10);
    return *text != '\0' && *end == '\0' && *number >= lowest && *number <= 0x7fffffff;
}

static int usage(void)
{
    fprintf(stderr, "usage: gpio-watch PIN [rising|falling|both] [COUNT]\n");
    return 2;
}

int main(int argc, char **argv)
{
    long pin, count = 0;
    int edge = KEL_GPIO_EDGE_BOTH;

    if (argc < 2 || argc > 4 || !parse_number(argv[1], 0, &pin))
        return usage();
    if (argc > 2) {
        for (edge = KEL_GPIO_EDGE_RISING; edge <= KEL_GPIO_EDGE_BOTH; ++edge)
            if (strcmp(argv[2], edge_names[edge]) == 0)
                break;
        if (edge > KEL_GPIO_EDGE_BOTH)
            return usage();
    }
    if (argc > 3 && !parse_number(argv[3], 1, &count))
        return usage();

    /* The library prints why a call failed. */
    if (kel_gpio_setdirection((int)pin, KEL_GPIO_DIRECTION_IN) != 0 || kel_gpio_setedge((int)pin, edge) != 0)
        return 1;
    printf("gpio%ld: %d, waiting for %s edges\n", pin, kel_gpio_read((int)pin), edge_names[edge]);
    fflush(stdout);

    /* An edge that comes while a line is printed is missed: each wait
     * starts from the pin's state at that time. */
    for (long seen = 0; count == 0 || seen < count; ++seen) {
        int value = kel_gpio_select((int)pin, -1);
        if (value < 0) {
            fprintf(stderr, "gpio-watch: waiting for an edge of pin %ld failed\n", pin);
            return 1;
        }
        printf("gpio%ld: %d\n", pin, value);
        fflush(stdout);
    }
    return 0;
}
