/* What libVantrel uses of the board's utility library libvela, compiled into
 * libVantrel itself as a hidden function: no libvela of ours is ever built or
 * installed, so the board's own can never be overwritten. Built with
 * VANTREL_USE_SYSTEM_VELA, the board's vela.h and library are used instead. */
#ifndef VELA_H
#define VELA_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The 32-bit value converted from host byte order to big-endian. */
uint32_t Util_32HostTo32Be(uint32_t value);

#ifdef __cplusplus
}
#endif

#endif
