/*
 * hidctl setting and query commands.
 *
 * Setters build one write packet, wait for the device's acknowledgement and return
 * SendPacket's result (the packet length + 4 on success, -1 when a write failed or the
 * acknowledgement carried the error flag; a missing acknowledgement is not a failure).
 * Getters send a read request and return 0, or -1 when the request could not be written or
 * the reply was missing, empty or flagged; outputs are written only on success and a null
 * output pointer is refused (-1, nothing sent). Reply bytes are taken zero-extended; a bool
 * output is true for any non-zero bit or byte it is formed from. No call may overlap another.
 */
#ifndef HIDCTL_COMMANDS_H
#define HIDCTL_COMMANDS_H

#include <stdbool.h>
#include <stdint.h>

#include "../link/link.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ==== packed bit fields, single values, indexed and multi-byte commands ==== */

/* ==== end of packed bit fields, single values, indexed and multi-byte commands ==== */

/* ==== composite reads, polling, single-byte and multi-field settings, text queries ==== */

/* ==== end of composite reads, polling, single-byte and multi-field settings, text queries ==== */

#ifdef __cplusplus
}
#endif

#endif
