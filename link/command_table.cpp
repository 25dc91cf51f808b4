// The command table: group byte, code byte and parameter length of every command, by row.
// Generated from catalogue/commands.toml by catalogue/generate.py: edit the catalogue, not this file.
#include "context.h"

// The rows as built: the default context's table starts as they are, and every other
// context's table is a fresh copy of them.
#define HIDCTL_COMMAND_ROWS \
    {0x07, 0x1C, 28}, /* 0  CMD_071C */ \
    {0x1A, 0x00, 1},  /* 1  CMD_1A00 */ \
    {0x1A, 0x02, 1},  /* 2  CMD_1A02 */ \
    {0x1A, 0x03, 1},  /* 3  CMD_1A03 */ \
    {0x1A, 0x37, 1},  /* 4  CMD_1A37 */ \
    {0x1A, 0x04, 1},  /* 5  CMD_1A04 */ \
    {0x00, 0x00, 0},  /* 6 */ \
    {0x02, 0x00, 1},  /* 7  CMD_0200 */ \
    {0x10, 0x08, 1},  /* 8  CMD_1008 */ \
    {0x10, 0x09, 1},  /* 9  CMD_1009 */ \
    {0x12, 0x03, 1},  /* 10 CMD_1203 */ \
    {0x1A, 0x05, 1},  /* 11 CMD_1A05 */ \
    {0x1A, 0x07, 1},  /* 12 CMD_1A07 */ \
    {0x02, 0x05, 0},  /* 13 CMD_0205 */ \
    {0x1A, 0xFF, 0},  /* 14 CMD_1AFF */ \
    {0x08, 0x02, 0},  /* 15 CMD_0802 */ \
    {0x00, 0x00, 0},  /* 16 */ \
    {0x10, 0x0A, 1},  /* 17 CMD_100A */ \
    {0x1A, 0x0A, 0},  /* 18 CMD_1A0A */ \
    {0x1A, 0x0B, 0},  /* 19 CMD_1A0B */ \
    {0x1A, 0x0C, 0},  /* 20 CMD_1A0C */ \
    {0x00, 0x00, 0},  /* 21 */ \
    {0x00, 0x00, 0},  /* 22 */ \
    {0x00, 0x00, 0},  /* 23 */ \
    {0x1A, 0x10, 1},  /* 24 CMD_1A10 */ \
    {0x1A, 0x11, 6},  /* 25 CMD_1A11 */ \
    {0x1A, 0x12, 5},  /* 26 CMD_1A12 */ \
    {0x1A, 0x38, 2},  /* 27 CMD_1A38 */ \
    {0x0B, 0x01, 3},  /* 28 CMD_0B01 */ \
    {0x10, 0x00, 16}, /* 29 CMD_1000 */ \
    {0x00, 0x00, 0},  /* 30 */ \
    {0x00, 0x00, 0},  /* 31 */ \
    {0x1A, 0x16, 9},  /* 32 CMD_1A16 */ \
    {0x00, 0x00, 0},  /* 33 */ \
    {0x1A, 0x1A, 1},  /* 34 CMD_1A1A */ \
    {0x1A, 0x1B, 1},  /* 35 CMD_1A1B */ \
    {0x1A, 0x1D, 3},  /* 36 CMD_1A1D */ \
    {0x1A, 0x1E, 2},  /* 37 CMD_1A1E */ \
    {0x1A, 0x1F, 2},  /* 38 CMD_1A1F */ \
    {0x1A, 0x20, 2},  /* 39 CMD_1A20 */ \
    {0x1A, 0x21, 2},  /* 40 CMD_1A21 */ \
    {0x1A, 0x22, 1},  /* 41 CMD_1A22 */ \
    {0x1A, 0x23, 1},  /* 42 CMD_1A23 */ \
    {0x1A, 0x24, 1},  /* 43 CMD_1A24 */ \
    {0x00, 0x00, 0},  /* 44 */ \
    {0x00, 0x00, 0},  /* 45 */ \
    {0x00, 0x00, 0},  /* 46 */ \
    {0x1A, 0x29, 8},  /* 47 CMD_1A29 */ \
    {0x1A, 0x30, 1},  /* 48 CMD_1A30 */ \
    {0x1A, 0x31, 4},  /* 49 CMD_1A31 */ \
    {0x1A, 0x32, 1},  /* 50 CMD_1A32 */ \
    {0x1A, 0x33, 1},  /* 51 CMD_1A33 */ \
    {0x1A, 0x34, 0},  /* 52 CMD_1A34, length rewritten before each write */ \
    {0x1A, 0x35, 4},  /* 53 CMD_1A35 */ \
    {0x1A, 0x36, 1},  /* 54 CMD_1A36 */ \
    {0x1A, 0x39, 1},  /* 55 CMD_1A39 */ \
    {0x1A, 0x3A, 2},  /* 56 CMD_1A3A */ \
    {0x1A, 0x3B, 0},  /* 57 CMD_1A3B */ \
    {0x1A, 0x3E, 12}, /* 58 CMD_1A3E */ \
    {0x1A, 0x3F, 2},  /* 59 CMD_1A3F */ \
    {0x1A, 0x40, 6},  /* 60 CMD_1A40 */ \
    {0x1A, 0x42, 1},  /* 61 CMD_1A42 */ \
    {0x1A, 0x43, 1},  /* 62 CMD_1A43 */ \
    {0x08, 0x07, 3},  /* 63 CMD_0807 */ \
    {0x00, 0x00, 0},  /* 64 */ \
    {0x00, 0x00, 0},  /* 65 */ \
    {0x12, 0x04, 12}, /* 66 CMD_1204 */ \
    {0x1A, 0x13, 5},  /* 67 CMD_1A13 */ \
    {0x30, 0x01, 0},  /* 68 CMD_3001 */ \
    {0x00, 0x00, 0},  /* 69 */ \
    {0x00, 0x23, 1},  /* 70 CMD_0023, sent by no function */ \
    {0x00, 0x15, 1},  /* 71 CMD_0015_0C */ \
    {0x00, 0x15, 1},  /* 72 CMD_0015_0D */ \
    {0x00, 0x15, 1},  /* 73 CMD_0015_00 */ \
    {0x00, 0x29, 4},  /* 74 CMD_0029 */ \
    {0x00, 0x28, 0},  /* 75 CMD_0028 */ \
    {0x00, 0x2C, 4},  /* 76 CMD_002C */ \
    {0x00, 0x25, 0},  /* 77 CMD_0025, length rewritten before each write */ \
    {0x00, 0x2F, 1},  /* 78 CMD_002F */ \
    {0x00, 0x26, 0},  /* 79 CMD_0026 */ \
    {0x00, 0x30, 1},  /* 80 CMD_0030 */

CommandEntry CommandTable[COMMAND_TABLE_SIZE] = {HIDCTL_COMMAND_ROWS};
const CommandEntry hidctl::InitialCommandTable[COMMAND_TABLE_SIZE] = {HIDCTL_COMMAND_ROWS};
