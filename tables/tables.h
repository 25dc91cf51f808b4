/*
 * hidctl entry tables, transfer control, uploads, read-backs and block transfers.
 *
 * The library keeps two process-wide tables of packed entries on the host. TableA holds up to
 * 128 EntryWords; TableB holds up to 1824 entries of three 32-bit words each (the EntryWord,
 * then word1 and word2). Callers fill them with the add operations, send them to the device
 * with the uploads and refill them from the device with the read-backs.
 *
 * Every transfer runs as one bracketed sequence of write packets that wait for the device's
 * acknowledgement: 0x1A33 with a selector naming the kind of data, an index command (0x1A32
 * for TableA and byte strings A, 0x1A3F for TableB entries and byte strings B), the data
 * (0x1A34 or 0x1A3E, written or read), and 0x1A33 with selector 0 to close.
 *
 * EntryWord layout (bit 0 least significant):
 *   bits 0-1 bits0to1, bits 2-7 bits2to7 (0 to 24 accepted), bits 8-11 bits8to11 (1 to 8),
 *   bits 12-14 bits12to14 (0 to 7), bit 15 always 0, bits 16-19 flag16 to flag19,
 *   bits 20-31 always 0 when added on the host (words read back from the device may carry
 *   bits there; they are kept and ignored by the get operations).
 *
 * Command 0x1A3B moves a block described by a small header (flag, value32, value16, data
 * length, and for a read the reply length); see Set1A3B and Get1A3B.
 *
 * The tables are state of the calling thread's device context (link.h): the default
 * context's for a program with one device; calls on one context must not overlap. Every
 * transfer of more than one packet asks the context's cancel hook between two packets; when it
 * asks to stop, the transfer is closed with 0x1A33 (selector 0) and the call returns -1 with
 * HIDLINK_E_CANCELLED.
 */
#ifndef HIDCTL_TABLES_H
#define HIDCTL_TABLES_H

#include <stdbool.h>
#include <stdint.h>

#include "../link/link.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t EntryWord;

/* The limits the operations below enforce; a call beyond them is refused with nothing sent. */
enum {
    TABLE_A_CAPACITY = 128,   /* entries of TableA; also the index space of 0x1A32 and the
                                 largest count of ReadTableA */
    TABLE_B_CAPACITY = 1824,  /* entries of TableB (three words each); index space of 0x1A3F
                                 and the largest count of ReadTableB */
    MAX_BYTES_A = 64,         /* bytes of one UploadBytesA (at least 1) */
    MAX_BYTES_B = 256,        /* bytes of one UploadBytesB (at least 1) */
    MAX_READ_BYTES = 65535,   /* bytes of one ReadBytesA or ReadBytesB */
    MAX_SET_1A3B_DATA = 497,  /* data bytes of Set1A3B: 13 header bytes + 497 fill a packet */
    MAX_GET_1A3B_DATA = 495,  /* data bytes of a Get1A3B request: 15 header bytes + 495 */
    MAX_GET_1A3B_REPLY = 65535 /* reply bytes of one Get1A3B */
};

/* Selector byte of command 0x1A33: which kind of data the following commands move. */
enum {
    SELECT_NONE = 0,    /* closes a transfer sequence */
    SELECT_BYTES = 1,   /* byte strings */
    SELECT_TABLE_A = 2,
    SELECT_TABLE_B = 3
};

/* ---- Local tables (nothing is sent) ---- */

/* Empties TableA (its count becomes 0; later adds start at position 0). 0. */
int ClearTableA(void);
/* Empties TableB. 0. */
int ClearTableB(void);
/* Packs the fields into an EntryWord and appends it to TableA. bits0to1 is taken modulo 4;
 * bits2to7 must be 0 to 24, bits8to11 1 to 8, bits12to14 0 to 7; a flag sets its bit when
 * non-zero. 0 when appended; -1 with the table unchanged when a field is out of range or
 * TableA already holds 128 entries. */
int AddTableAEntry(int32_t bits0to1, int32_t bits2to7, int32_t bits8to11, int32_t bits12to14,
                   uint8_t flag16, uint8_t flag17, uint8_t flag18, uint8_t flag19);
/* As AddTableAEntry for TableB, storing word1 and word2 behind the EntryWord. -1 also when
 * TableB already holds 1824 entries. */
int AddTableBEntry(int32_t bits0to1, int32_t bits2to7, int32_t bits8to11, int32_t bits12to14,
                   uint8_t flag16, uint8_t flag17, uint8_t flag18, uint8_t flag19,
                   uint32_t word1, uint32_t word2);
/* Unpacks entry `index` of TableA: the four fields by their full widths (0-3, 0-63, 0-15,
 * 0-7) and each flag as 1 or 0; bits 15 and 20-31 are ignored. 0; -1 with no output written
 * for an index that is negative or not below the number of entries, or a null pointer. */
int GetTableAEntry(int32_t index, int32_t *bits0to1, int32_t *bits2to7, int32_t *bits8to11,
                   int32_t *bits12to14, uint8_t *flag16, uint8_t *flag17, uint8_t *flag18,
                   uint8_t *flag19);
/* As GetTableAEntry for entry `index` of TableB (counted in entries), also delivering its
 * word1 and word2 unchanged. */
int GetTableBEntry(int32_t index, int32_t *bits0to1, int32_t *bits2to7, int32_t *bits8to11,
                   int32_t *bits12to14, uint8_t *flag16, uint8_t *flag17, uint8_t *flag18,
                   uint8_t *flag19, uint32_t *word1, uint32_t *word2);

/* ---- Transfer control ---- */

/* Writes 0x1A33 with the selector byte: SendPacket's result (7, or -1). */
int Set1A33(uint8_t selector);
/* Writes 0x1A33 with selector 0, closing a transfer sequence: 7, or -1. */
int Clear1A33(void);
/* Writes 0x1A32 with the index byte: 7, or -1. An index outside 0 to 127 is refused (-1,
 * nothing sent). */
int Set1A32(int32_t index);
/* Writes 0x1A3F with the index as two bytes, low byte first: 8, or -1. An index outside 0 to
 * 1823 is refused (-1, nothing sent). */
int Set1A3F(int32_t index);

/* ---- Uploads ---- */

/* Sends TableA: 0x1A33 (selector 2), 0x1A32 (index 0), one 0x1A34 packet carrying three bytes
 * per entry (bits 0-23 of each EntryWord, low byte first; seven reports for 128 entries),
 * then 0x1A33 (selector 0). The index and closing results are not examined. 0; -1 when the
 * opening command failed (nothing further sent) or the data packet failed (a write failed,
 * the acknowledgement carried the error flag or its read failed; the closing command is still
 * sent, and fails too when the connection is gone). TableA is
 * not changed. The length of the 0x1A34 row is left at the payload length. */
int UploadTableA(void);
/* Sends TableB: 0x1A33 (selector 3), then per entry 0x1A3F (entry number) and one 0x1A3E
 * packet of 12 bytes (the three words, each little-endian), then 0x1A33 (selector 0). One
 * 0x1A3E header is prepared before the first entry and reused, so every data packet carries
 * the same sequence number (taken even when the table is empty). 0; -1 when the opening
 * command failed (nothing further sent), an index command failed (the remaining entries and
 * the closing command are not sent), or a data packet failed (the remaining entries and the
 * closing command are still sent; after a failed write the connection is closed, so the next
 * index command fails and ends the upload). TableB is not changed. */
int UploadTableB(void);
/* As UploadTableA with `count` (0 to 128) words of the caller's sent as they are, unchecked,
 * in place of TableA (which is not touched). -1 with nothing sent for a count outside 0 to
 * 128 or a null `words` with a non-zero count. */
int UploadRawTableA(const EntryWord *words, int32_t count);
/* As UploadTableB with `count` (0 to 1824) entries of three words of the caller's (the entry
 * word, word1, word2, entry after entry) in place of TableB (which is not touched). -1 with
 * nothing sent for a count outside 0 to 1824 or a null `words` with a non-zero count. */
int UploadRawTableB(const uint32_t *words, int32_t count);
/* Sends a byte string of 1 to 64 bytes: 0x1A33 (selector 1), 0x1A32 (index 0), one 0x1A34
 * packet with the bytes in order (a string of exactly two bytes goes out swapped), 0x1A33
 * (selector 0). The selector, index and closing results are not examined. The data packet's
 * SendPacket result; -1 with nothing sent for a count outside 1 to 64 or a null `bytes`.
 * The length of the 0x1A34 row is left at `count`. */
int UploadBytesA(const uint8_t *bytes, uint32_t count);
/* As UploadBytesA with 1 to 256 bytes and 0x1A3F (index 0) as the index command. */
int UploadBytesB(const uint8_t *bytes, uint32_t count);

/* ---- Read-backs ----
 * The data command is sent as a read request; the device answers with a first report (header
 * and 60 data bytes) and as many further reports of 64 data bytes as the caller's count needs.
 * The reply's own length field is not compared with the count. A further report that fails or
 * does not arrive within the read timeout fails the read-back: after a timeout the closing
 * command is still sent (its result not examined); after a failed read the link has closed
 * the connection and nothing more is sent. */

/* Replaces TableA with `count` entries (0 to 128) read from one 0x1A34 reply of 3 bytes per
 * entry; every word's bits 24-31 are 0. Returns the length field of the first reply report
 * (1 to 65535). -1 with nothing sent for a count outside 0 to 128; -1 when the selector or
 * index command failed (no closing command), when the first reply failed (after the closing
 * command), when a further report is missing or failed, or when the closing command failed
 * (TableA already replaced). In every failure but the last TableA is left as it was. */
int ReadTableA(int32_t count);
/* Empties TableB and requests entries 0, 1, 2 ... with 0x1A3F and a 0x1A3E read each, until
 * `count` (0 to 1824) entries were received; a count of 0 requests none. An index whose read
 * fails is skipped (not an error), so table positions may then differ from device indexes.
 * 0; -1 with nothing sent for a count outside 0 to 1824; -1 when the selector command failed
 * (TableB unchanged), an index command failed, which includes running past index 1823 (no
 * closing command; TableB keeps the entries received), or the closing command failed. */
int ReadTableB(int32_t count);
/* Reads a byte string of `count` bytes (0 to 65535) into dest with 0x1A33 (selector 1),
 * 0x1A32 (index 0), a 0x1A34 read and 0x1A33 (selector 0). 0; -1 with nothing sent for a
 * count above 65535 or a null dest with a non-zero count; -1 when the selector or index
 * command failed (no closing command) or the closing command failed; ExchangeRead's result
 * (-1 or -2) when the first reply failed, after the closing command, with dest untouched;
 * -1 when a further report is missing or failed, with dest holding the bytes of the reports
 * that arrived before it (60 from the first, then 64 per further report) and the rest
 * untouched. */
int ReadBytesA(uint8_t *dest, uint32_t count);
/* As ReadBytesA with 0x1A3F (index 0) as the index command. */
int ReadBytesB(uint8_t *dest, uint32_t count);

/* ---- Block transfers of 0x1A3B ----
 * Header: parameter byte 0 = 0 when flag is exactly 1, otherwise 1 (note the inversion);
 * bytes 1-4 value32, bytes 5-8 zero, bytes 9-10 the low 16 bits of value16, bytes 11-12
 * dataLength, all little-endian; the data bytes follow the header. */

/* Resets SequenceNumber to 0, then writes one 0x1A3B packet (sequence 0, length
 * dataLength + 15) with the header and dataLength bytes of data, waiting for the
 * acknowledgement; the next write packet of any command carries 1. 0; -1 when SendPacket
 * failed. -1 with nothing sent and SequenceNumber unchanged for a dataLength above 497 or a
 * null data with a non-zero dataLength. */
int Set1A3B(uint8_t flag, uint32_t value32, uint32_t value16, uint32_t dataLength,
            const uint8_t *data);
/* Sends a 0x1A3B read request (flags 0xC0, sequence 0, length dataLength + 17; the header
 * gains replyLength in bytes 13-14 and the data starts at byte 15) and copies replyLength
 * bytes of the reply to dest: 60 from the first reply report, then 64 per further report.
 * SequenceNumber is neither used nor changed. 0; -1 with nothing sent for a dataLength above
 * 495, a replyLength above 65535, or a null data or dest with a non-zero length; -1 when
 * writing a request report failed (the reports already written stay written) or the first
 * reply was missing, empty or flagged (dest untouched); -1 when a further reply report is
 * missing or failed, with dest holding the bytes of the reports that arrived before it and
 * the rest untouched. */
int Get1A3B(uint8_t flag, uint32_t value32, uint32_t value16, uint32_t dataLength,
            uint32_t replyLength, const uint8_t *data, uint8_t *dest);

#ifdef __cplusplus
}
#endif

#endif
