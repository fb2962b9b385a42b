/*
 * Provides the one libvela function libVantrel uses, through htobe32.
 */
#include "vela.h"

#include <endian.h>

uint32_t Util_32HostTo32Be(uint32_t value)
{
    return htobe32(value);
}
