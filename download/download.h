/*
 * hidctl download commands.
 *
 * The write side: Send0025Block carries up to 504 bytes of caller data in one packet of
 * command 0x0025, and seven fixed write commands (0x3001 and 0x0030, 0x0029, 0x0028, 0x002C,
 * 0x002F, 0x0026 of group 0x00). Four of them are sent without waiting for an acknowledgement
 * (flags 0x00): 0x0025, 0x3001, 0x0030 and 0x0026; the others wait (flags 0x40). An
 * acknowledgement that does not come within the timeout is not a failure; one carrying the
 * error flag, or a failed read of it, is. Every write takes one sequence number.
 *
 * The read side: command 0x0015 is only ever read; its request carries a selector byte (0x0C,
 * 0x0D or 0x00) that chooses what the device answers. The getters return 0, or -1 when the
 * request could not be written or the reply was missing, empty or flagged; outputs are written
 * only on success and a null output pointer is refused (-1, nothing sent). Reply bytes are
 * taken zero-extended, least significant byte first.
 *
 * Command 0x3001 goes out as its code alone (packet length 2, result 6): its command-table row
 * gives it no parameter bytes, and the table is what the device and the other commands rely on.
 *
 * Process-wide state: Send0025Block stores its byte count in the length of row CMD_0025, where
 * it stays until the next call. No call may overlap another.
 */
#ifndef HIDCTL_DOWNLOAD_H
#define HIDCTL_DOWNLOAD_H

#include <stdint.h>

#include "../link/link.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    /* Largest payload of one 0x0025 packet: with the two code bytes, a packet of length 506
     * in at most eight reports. */
    MAX_BLOCK_BYTES = 504,
    /* Reads Wait0015Bit3Clear makes at most. A device that answers takes at least one USB
     * frame each way per read (about 2 ms at full speed, more through the operating system),
     * so 1000 reads cover a device that stays busy for two to several seconds, well beyond
     * what it needs to take in a block or finish a download. A caller that expects a longer
     * busy time calls again. */
    WAIT_0015_MAX_POLLS = 1000,
    /* Failed reads in a row after which Wait0015Bit3Clear gives up: a read that gets no answer
     * costs the 2000 ms timeout, so a device that has fallen silent ends the wait after about
     * 10 s (not 1000 timeouts, about 33 minutes), while a few failed reads between answers
     * do not end it. */
    WAIT_0015_MAX_FAILED_READS = 5
};

/* ---- Data and fixed writes ---- */

/* Sends min(count, 504) bytes of data as one 0x0025 packet, without waiting: first stores that
 * number in row CMD_0025's length, then writes up to eight reports. The number of bytes sent,
 * so a caller sends the rest of a longer buffer with further calls; -1 when a report could not
 * be written (the reports before it stay written, the row keeps the number), or when data is
 * null and count is not 0 (nothing sent, row untouched). */
int Send0025Block(const uint8_t *data, uint32_t count);
/* Writes 0x3001, the code alone, without waiting: 6, or -1. */
int Set3001(void);
/* Writes 0x0030 with parameter byte 0x02, without waiting: 7, or -1. */
int Set0030(void);
/* Writes 0x0029 with value (4 bytes), waiting for the acknowledgement: 10, or -1. */
int Set0029(uint32_t value);
/* Writes 0x0028 without parameters, waiting for the acknowledgement: 6, or -1. */
int Set0028(void);
/* Writes 0x002C with value (4 bytes), waiting for the acknowledgement: 10, or -1. */
int Set002C(uint32_t value);
/* Writes 0x002F with value (1 byte), waiting for the acknowledgement: 7, or -1. */
int Set002F(uint8_t value);
/* Writes 0x0026 without parameters, without waiting: 0 (not the byte count), or -1. */
int Set0026(void);

/* ---- Status reads and the wait ---- */

/* Reads 0x0015 with selector 0x0C: value = reply bytes 6-7. 0, or -1. */
int Get0015_0C(uint16_t *value);
/* Reads 0x0015 with selector 0x0D: value = reply bytes 6-9 (bits 0-31) and 12-15 (bits
 * 32-63); bytes 10-11 are not part of it. 0, or -1. */
int Get0015_0D(uint64_t *value);
/* Reads 0x0015 with selector 0x00: value = reply bytes 6-9. 0, or -1. */
int Get0015_00(uint32_t *value);
/* Reads 0x0015 with selector 0x00: status = reply byte 0. 0, or -1. */
int Get0015Status(uint8_t *status);
/* Reads the 0x0015 status byte again and again, with no pause, until a read succeeds with bit 3
 * (0x08) clear: then 0. A failed read does not end the wait by itself but counts towards the
 * bounds: -1 after WAIT_0015_MAX_POLLS reads without success, after WAIT_0015_MAX_FAILED_READS
 * failed reads in a row, or at once after a read that lost the connection (no later read could
 * succeed). */
int Wait0015Bit3Clear(void);

#ifdef __cplusplus
}
#endif

#endif
