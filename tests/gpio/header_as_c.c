/* The public header is plain C. */
#include "kelgpio.h"

int header_as_c_compiles(void);

int header_as_c_compiles(void)
{
    const char *format = mGpioPinValueFile;
    return format != mGpioPinDirectory && kel_gpio_setedge(-1, KEL_GPIO_EDGE_BOTH + 1) == -1 &&
           KEL_GPIO_DIRECTION_IN == 0;
}
