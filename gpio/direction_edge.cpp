// The direction and edge calls of the C interface.
#include "kelgpio.h"

#include "attribute.h"
#include "pin_text.h"
#include "report.h"

using namespace kelgpio;

int kel_gpio_getdirection(int pin)
{
    std::optional<AttributeText> text = ReadAttribute(kDirection, pin);
    return text ? DirectionOf(text->view()) : -1;
}

// A code outside the table is refused before any file is touched.
int kel_gpio_setdirection(int pin, int direction)
{
    std::optional<std::string_view> text = DirectionText(direction);
    if (!text) {
        Report("Refusing direction %d for pin %d: it is neither 0 (in) nor 1 (out).\n", direction, pin);
        return -1;
    }
    return WriteAttribute(kDirection, pin, *text) < 0 ? -1 : 0;
}

int kel_gpio_getedge(int pin) { return ReadEdge(pin).value_or(-1); }

int kel_gpio_setedge(int pin, int edge)
{
    std::optional<std::string_view> text = EdgeText(edge);
    if (!text) {
        Report("Refusing edge %d for pin %d: it is not 0 (none), 1 (rising), 2 (falling) or 3 (both).\n", edge, pin);
        return -1;
    }
    return WriteAttribute(kEdge, pin, *text) < 0 ? -1 : 0;
}
