/* Stand-in for the board's utility library libvela: only what libVantrel uses. */
#ifndef VELA_H
#define VELA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The 32-bit value converted from host byte order to big-endian. */
__attribute__((visibility("default"))) uint32_t Util_32HostTo32Be(uint32_t value);

#ifdef __cplusplus
}
#endif

#endif
