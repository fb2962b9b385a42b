/*
 * libkelgpio: GPIO pins through the kernel's sysfs GPIO files.
 *
 * A pin is named by its kernel GPIO number and must be exported already
 * (its folder /sys/class/gpio/gpioN exists); the library neither exports nor
 * unexports pins. Every call opens the pin's file, reads or writes it and
 * closes it again: nothing is kept between calls, and calls on different
 * pins may run on several threads at once. Failures are reported as one
 * plain line on standard error and by the result.
 */
#ifndef KELGPIO_H
#define KELGPIO_H

#ifdef __cplusplus
extern "C" {
#endif

#define KELGPIO_API __attribute__((visibility("default")))

/* Direction codes, as written to and read from the direction file. */
enum {
    KEL_GPIO_DIRECTION_IN = 0,
    KEL_GPIO_DIRECTION_OUT = 1
};

/* Edge codes: which changes of an input pin kel_gpio_select() waits for. */
enum {
    KEL_GPIO_EDGE_NONE = 0,
    KEL_GPIO_EDGE_RISING = 1,
    KEL_GPIO_EDGE_FALLING = 2,
    KEL_GPIO_EDGE_BOTH = 3
};

/* The value-file path format used by kel_gpio_read, kel_gpio_write and
 * kel_gpio_select, with one %d for the pin: "/sys/class/gpio/gpio%d/value".
 * Point it at another format before any thread uses the library. A format
 * with anything but exactly one %d (and %% for a percent sign), or a path
 * longer than 49 characters, fails as the file's open does. */
KELGPIO_API extern const char *mGpioPinValueFile;
/* The folder of an exported pin, "/sys/class/gpio/gpio%d/", for
 * applications; the library does not use it. */
KELGPIO_API extern const char *mGpioPinDirectory;

/* 0 (in) or 1 (out); -1 when the direction file cannot be opened or read. */
KELGPIO_API int kel_gpio_getdirection(int pin);
/* 0 on success; -1 for a code other than 0 and 1, or when the direction
 * file cannot be opened or written. */
KELGPIO_API int kel_gpio_setdirection(int pin, int direction);

/* 0 (none), 1 (rising), 2 (falling) or 3 (both); -1 when the edge file
 * cannot be opened or read. */
KELGPIO_API int kel_gpio_getedge(int pin);
/* 0 on success; -1 for a code outside 0 to 3, or when the edge file cannot
 * be opened or written. */
KELGPIO_API int kel_gpio_setedge(int pin, int edge);

/* The pin's value (0 or 1); -1 when the value file cannot be opened, -2
 * when it cannot be read. */
KELGPIO_API int kel_gpio_read(int pin);
/* Writes a value of one digit (0 to 9; the kernel takes any but 0 as 1).
 * 0 on success; -1 when the value file cannot be opened, -2 for any other
 * value or a failed write. */
KELGPIO_API int kel_gpio_write(int pin, int value);

/* Waits for an edge of the kind the pin's edge file selects, for at most
 * timeout_ms milliseconds (negative: no limit), and returns the value read
 * after it. -1 when the pin has no edge selected (edge "none"), when a file
 * cannot be opened, on time-out, and on any read or poll failure, a signal
 * that interrupts the wait included. An edge that comes before the call is
 * not seen. */
KELGPIO_API int kel_gpio_select(int pin, int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* KELGPIO_H */
