/*
 * hidctl setting and query commands.
 *
 * Setters build one write packet, wait for the device's acknowledgement and return
 * SendPacket's result (the packet length + 4 on success, -1 when a write failed, the
 * acknowledgement carried the error flag or its read failed; an acknowledgement that does not
 * come within the timeout is not a failure).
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

/* -- Packed bit fields: one parameter byte, several fields (7 on success). Each getter's
 *    outputs stand in its setter's argument order, so a value read can be written back. -- */

/* Writes 0x1A00: bits0to2 OR (bits 0-4 of bits3to7 << 3). bits0to2 is not masked, so any of
 * its bits 3-7 also land in the byte. */
int Set1A00(uint8_t bits0to2, int bits3to7);
/* Reads 0x1A00: bits0to2 = reply bits 0-2, bits3to7 = reply bits 3-7 (0-31). */
int Get1A00(int *bits0to2, int *bits3to7);
/* Writes 0x1A37: bit 0 of flag7 in bit 7, bits 0-2 of bits0to2 in bits 0-2. */
int Set1A37(int flag7, int bits0to2);
/* Reads 0x1A37: flag7 = 1 when reply bit 7 is set, else 0; bits0to2 = reply bits 0-2. */
int Get1A37(int *flag7, int *bits0to2);
/* Writes 0x1A04: bits 0-1 of bits6to7 in bits 6-7, flag3 in bit 3, bits 0-2 of bits0to2. */
int Set1A04(int bits6to7, bool flag3, int bits0to2);
/* Reads 0x1A04: bits6to7 = reply bits 6-7 (0-3), flag3 = bit 3, bits0to2 = bits 0-2. */
int Get1A04(int *bits6to7, bool *flag3, int *bits0to2);
/* Writes 0x1A07: flag0, flag1, flag2 and flag3 in bits 0, 1, 2 and 3 (the first argument is
 * the bit-3 flag); bits 4-7 are 0. */
int Set1A07(bool flag3, bool flag0, bool flag1, bool flag2);
/* Reads 0x1A07: each flag is its bit of reply byte 0; bits 4-7 are ignored. */
int Get1A07(bool *flag3, bool *flag0, bool *flag1, bool *flag2);

/* -- Single values and flags: one parameter byte (7 on success); each getter keeps only the
 *    bits named, which differ from command to command. -- */

/* Writes 0x1A02 with all 8 bits of value. */
int Set1A02(uint8_t value);
/* Reads 0x1A02: value = reply bits 0-2. */
int Get1A02(int *value);
/* Writes 0x1A03 with all 8 bits of value. */
int Set1A03(uint8_t value);
/* Reads 0x1A03: value = reply bits 0-2. */
int Get1A03(int *value);
/* Writes 0x0200 with all 8 bits of value. */
int Set0200(uint8_t value);
/* Reads 0x0200: flag = true when reply bit 0 or bit 1 is set. */
int Get0200(bool *flag);
/* Writes 0x1009 with 1 (enable) or 0. */
int Set1009(bool enable);
/* Reads 0x1009: true when reply bit 0 is set; false also when the exchange fails. */
bool Get1009(void);
/* Reads 0x1009: enable = reply bit 0. 0; -1 with enable untouched when the exchange failed,
 * or for a null enable (nothing sent). */
int Get1009Checked(bool *enable);
/* Writes 0x1203 with all 8 bits of value. */
int Set1203(uint8_t value);
/* Reads 0x1203: value = reply bits 0-3. */
int Get1203(int *value);
/* Writes 0x1A05 with all 8 bits of value. */
int Set1A05(uint8_t value);
/* Reads 0x1A05: flag = true when reply byte 0 is non-zero. */
int Get1A05(bool *flag);
/* Writes 0x1A22 with the device's inverse encoding: 0x00 when enable is true, 0x03 when
 * false. */
int Set1A22(bool enable);
/* Reads 0x1A22: enabled = true only when reply byte 0 is exactly 0. */
int Get1A22(bool *enabled);

/* -- Indexed commands: the setter leads with the index or selector; the getter sends its first
 *    argument as the one parameter byte of its read request. -- */

/* Writes 0x1A10: 0x80 when flag7, OR 0x02 when selector is 2 (7 on success). A selector other
 * than 0 or 2 gives -1 with nothing sent and the sequence number unchanged. */
int Set1A10(int selector, bool flag7);
/* Reads 0x1A10 for selector (sent as given): flag7 = reply bit 7. */
int Get1A10(uint8_t selector, bool *flag7);
/* Writes 0x1A11: index, value (little-endian), extra (12 on success). */
int Set1A11(uint8_t index, uint32_t value, uint8_t extra);
/* Reads 0x1A11 for index: value = reply bytes 1-4 (little-endian), extra = reply byte 5. */
int Get1A11(uint8_t index, uint32_t *value, int *extra);
/* Writes 0x1A12: bit 0 of selector OR 0x80 when flag7, then value little-endian (11 on
 * success). */
int Set1A12(int selector, bool flag7, uint32_t value);
/* Reads 0x1A12 for selector (sent as given): flag7 = reply bit 7, value = reply bytes 1-4. */
int Get1A12(uint8_t selector, bool *flag7, uint32_t *value);
/* Writes 0x1A38: index, then flag7..flag3 in bits 7..3 of the second byte (8 on success). */
int Set1A38(uint8_t index, bool flag7, bool flag6, bool flag5, bool flag4, bool flag3);
/* Reads 0x1A38 for index. The device answers with the flags in reply byte 0 (not byte 1):
 * flag7..flag4 = bits 7..4; lowFlag = bit 3 when bit 5 is set, else bit 2. */
int Get1A38(uint8_t index, bool *flag7, bool *flag6, bool *flag5, bool *flag4, bool *lowFlag);

/* -- Multi-byte values: each byte or 16-bit value (little-endian) stands for itself. -- */

/* Four 16-bit values, as 0x1000 carries them twice. */
typedef struct WordQuad {
    uint16_t words[4];
} WordQuad;

/* Writes 0x0B01: first, second, third (9 on success). */
int Set0B01(uint8_t first, uint8_t second, uint8_t third);
/* Reads 0x0B01: reply bytes 0, 1, 2. */
int Get0B01(uint8_t *first, uint8_t *second, uint8_t *third);
/* Writes 0x1000: the four words of first, then the four of second, each little-endian
 * (22 on success). */
int Set1000(WordQuad first, WordQuad second);
/* Reads 0x1000: first.words from reply bytes 0-7, second.words from bytes 8-15. */
int Get1000(WordQuad *first, WordQuad *second);
/* Write 0x1A1F, 0x1A20 or 0x1A21: first, second (8 on success). */
int Set1A1F(uint8_t first, uint8_t second);
int Set1A20(uint8_t first, uint8_t second);
int Set1A21(uint8_t first, uint8_t second);
/* Read 0x1A1F, 0x1A20 or 0x1A21: reply bytes 0, 1. */
int Get1A1F(uint8_t *first, uint8_t *second);
int Get1A20(uint8_t *first, uint8_t *second);
int Get1A21(uint8_t *first, uint8_t *second);
/* kind 1 writes 0x1A1D with flag, first, second (9 on success); kind 2 writes 0x1A1E with
 * flag, first and leaves second out (8 on success). Any other kind gives -1 with nothing sent
 * and the sequence number unchanged. */
int Set1A1DOr1A1E(int kind, uint8_t flag, uint8_t first, uint8_t second);
/* kind 1 reads 0x1A1D, kind 2 reads 0x1A1E: flag = reply byte 0 non-zero, first = reply byte
 * 1; second = reply byte 2 for kind 1, 0 for kind 2. Any other kind gives -1, nothing sent. */
int Get1A1DOr1A1E(int kind, bool *flag, int *first, int *second);


/* ==== end of packed bit fields, single values, indexed and multi-byte commands ==== */

/* ==== composite reads, polling, single-byte and multi-field settings, text queries ==== */

/* ---- Composite reads and device address access ---- */

/* The 28 reply bytes of 0x071C, unpacked; 16- and 32-bit values are little-endian on the wire. */
typedef struct Reply071C {
    uint8_t low2;         /* bits 0-1 of reply byte 0 */
    uint32_t value1;      /* reply bytes 1-2 */
    uint32_t value3;      /* reply bytes 3-4 */
    uint8_t byte5;        /* reply byte 5 */
    uint8_t byte6;        /* reply byte 6 */
    uint8_t byte7;        /* reply byte 7 */
    uint32_t value8;      /* reply bytes 8-11 */
    uint32_t values12[8]; /* element i: reply bytes 12 + 2i and 13 + 2i */
} Reply071C;

/* The device address that GetFixedAddressWord reads. */
#define FIXED_WORD_ADDRESS 0xF9093400u

/* Reads 0x071C and fills all fields of *reply (28 reply bytes, whatever length the device
 * declares). 0; -1 with *reply untouched when the exchange failed or reply is null. */
int Get071C(Reply071C *reply);
/* Reads 0x0205: four little-endian words from reply bytes 0-15. 0, or -1 with no output
 * written. */
int Get0205(uint32_t *first, uint32_t *second, uint32_t *third, uint32_t *fourth);
/* Reads the word at a device address: the 0x1A16 request carries `address` in parameter
 * bytes 0-3 (length 6); *value = reply bytes 0-3. 0, or -1 with *value untouched. */
int Get1A16(uint32_t address, uint32_t *value);
/* Get1A16(FIXED_WORD_ADDRESS, value). */
int GetFixedAddressWord(uint32_t *value);
/* Writes a word at a device address: 0x1A16 with parameter byte 0 = 0, `address` in bytes
 * 1-4 and `value` in bytes 5-8. 15, or -1. Any address is sent. */
int Set1A16(uint32_t address, uint32_t value);

/* ---- Parameterless commands and polling ---- */

/* Writes 0x0802 (no parameters) without waiting for an acknowledgement: 6, or -1 when the
 * write failed. */
int Set0802(void);
/* Writes 0x1A1A (one zero parameter byte) and waits for the acknowledgement: 0 (not the
 * byte count), or -1. */
int Set1A1A(void);
/* Reads 0x1A1A once. Reply byte 0 with bit 7 set means busy: *ready = false and *result is
 * left alone; otherwise *result = the byte (0-127) and *ready = true. 0; -1 with no output
 * written when the exchange failed or an output is null. */
int Get1A1A(bool *ready, int *result);
/* Writes 0x1A1A as Set1A1A does, then sends the same read request again and again, with no
 * pause and no limit on the count, while reply byte 0 has bit 7 set: it returns only when
 * the device stops answering busy or a read fails. 0 with *result = the byte (0-127); -1 when
 * the write failed (no read request sent), or at the first failed, flagged, empty or
 * timed-out read (2000 ms each), with *result untouched. */
int Set1A1AAndPoll(int *result);

/* ---- Single-byte settings ----
 * Setters send one parameter byte and return 7, or -1. Getters read reply byte 0 into their
 * output: an int output takes it zero-extended (0-255), a bool output is true for any
 * non-zero byte. 0, or -1 with the output untouched. */

int Set1A1B(uint8_t value);  /* all 8 bits of value */
int Get1A1B(bool *value);
int Set1A39(uint8_t value);
int Get1A39(int *value);
int Get1A42(int *value);
int Set1A23(uint8_t value);
int Get1A23(int *value);
int Set1A24(int value);      /* sends only bits 0-1 of value, bits 2-7 zero */
int Get1A24(int *value);     /* all 8 bits of the reply byte, no mask */
int Set1A36(bool enable);    /* 1 or 0 */
int Get1A36(bool *enable);
int Set1A30(uint8_t value);
int Set100A(bool enable);    /* 1 or 0 */
int Get1A43(uint8_t *value); /* the byte unchanged */

/* ---- Multi-field settings ----
 * Setters wait for the acknowledgement and return the packet length + 4, or -1. Getters
 * return 0, or -1 with no output written. Counts marked "minus 1" travel as the count - 1
 * (computed modulo 2^32, then cut to the field's 16 or 8 bits, so 0 goes as all ones and
 * 65537 or 257 as 0) and are read back as the unsigned field + 1 (1-65536 or 1-256). */

/* Six little-endian 16-bit values in parameter bytes 0-11: 18, or -1. */
int Set1204(uint16_t first, uint16_t second, uint16_t third, uint16_t fourth, uint16_t fifth,
            uint16_t sixth);
int Get1204(uint16_t *first, uint16_t *second, uint16_t *third, uint16_t *fourth,
            uint16_t *fifth, uint16_t *sixth);
/* Bytes 0-1 first minus 1, bytes 2-3 second minus 1, byte 4 third minus 1, byte 5 flag as 1
 * or 0: 12, or -1. The getter's flag is true for any non-zero byte 5. */
int Set1A40(int first, int second, int third, bool flag);
int Get1A40(int *first, int *second, int *third, bool *flag);
/* Byte 0 first minus 1, byte 1 second unchanged, byte 2 third minus 1, byte 3 fourth minus 1:
 * 10, or -1. The getter's second is true for any non-zero byte 1. */
int Set1A31(int first, uint8_t second, int third, int fourth);
int Get1A31(int *first, bool *second, int *third, int *fourth);
/* Two little-endian 32-bit values in bytes 0-3 and 4-7: 14, or -1. */
int Set1A29(uint32_t first, uint32_t second);
int Get1A29(uint32_t *first, uint32_t *second);
/* Sends bits 0-18 of value in bytes 0-3 (the rest zero): 10, or -1. The getter returns all
 * 32 bits of reply bytes 0-3, unmasked. */
int Set1A35(uint32_t value);
int Get1A35(uint32_t *value);
/* Sends first and second in bytes 0 and 1: 8, or -1. The getter returns reply bytes 0-3 as
 * one little-endian 32-bit value. */
int Set1A3A(uint8_t first, uint8_t second);
int Get1A3A(uint32_t *value);

/* ---- Indexed and text queries ---- */

/* The most characters Get1AFF stores; its buffer holds MAX_TEXT_CHARS + 1 bytes. */
enum { MAX_TEXT_CHARS = 32 };

/* Reads 0x1A13 for `index` (request parameter byte 0): *first = reply bytes 1-2, *second =
 * reply bytes 3-4, little-endian; reply byte 0 is ignored. 0, or -1 with no output written. */
int Get1A13(uint8_t index, int *first, int *second);
/* Writes 0x0807 with index, flag and value in parameter bytes 0-2, unchanged: 9, or -1. */
int Set0807(uint8_t index, uint8_t flag, uint8_t value);
/* Reads 0x0807 for `index`: *flag = reply byte 0 is non-zero, *value = reply byte 1 (0-255).
 * 0, or -1 with no output written. */
int Get0807(uint8_t index, bool *flag, int *value);
/* Reads 0x1AFF: copies the reply's bytes from byte 0 up to the first zero byte, at most
 * MAX_TEXT_CHARS of them, into text and ends them with a zero byte (so at most 33 bytes are
 * written). 0; -1 with text untouched when the exchange failed or text is null. */
int Get1AFF(char *text);
/* True when bits 0-1 of value are 1, 0 (value AND 3 == 2). Touches no device. */
bool TestLowBitsEqualTwo(uint8_t value);

/* ==== end of composite reads, polling, single-byte and multi-field settings, text queries ==== */

#ifdef __cplusplus
}
#endif

#endif
