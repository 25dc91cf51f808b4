// The emulated device's command table, one line per command: the code, the parameter bytes
// a write needs (NO: the device takes no write), those a read request needs (NO: not
// readable), the reply length of a read answered with the last write's parameter bytes, and
// the write and read handlers that keep more state (null: none). The device's state is
// sized by the number of lines: a new command is one line here (and its handlers).
//
// The emulator plays the device: it keeps this list of its own, apart from the host's
// catalogue, so that a mistake on either side shows as a disagreement.
#ifndef HIDCTL_SIM_COMMAND_TABLE_H
#define HIDCTL_SIM_COMMAND_TABLE_H

// clang-format off
#define HIDSIM_COMMAND_TABLE(X) \
    /* code  write read reply  write      read */ \
    X(0x071C, NO,   0,   0,     nullptr,   Read071C) \
    X(0x1A00, 1,    0,   1,     nullptr,   nullptr) \
    X(0x1A02, 1,    0,   1,     nullptr,   nullptr) \
    X(0x1A03, 1,    0,   1,     nullptr,   nullptr) \
    X(0x1A37, 1,    0,   1,     nullptr,   nullptr) \
    X(0x1A04, 1,    0,   1,     nullptr,   nullptr) \
    X(0x0200, 1,    0,   1,     nullptr,   nullptr) \
    X(0x1008, 1,    0,   1,     nullptr,   nullptr) \
    X(0x1009, 1,    0,   1,     nullptr,   nullptr) \
    X(0x1203, 1,    0,   1,     nullptr,   nullptr) \
    X(0x1A05, 1,    0,   1,     nullptr,   nullptr) \
    X(0x1A07, 1,    0,   1,     nullptr,   nullptr) \
    X(0x0205, NO,   0,   0,     nullptr,   Read0205) \
    X(0x1AFF, NO,   0,   0,     nullptr,   Read1AFF) \
    X(0x0802, 0,    NO,  0,     nullptr,   nullptr) \
    X(0x100A, 1,    NO,  0,     nullptr,   nullptr) \
    X(0x1A0A, NO,   0,   0,     nullptr,   Read1A0A) \
    X(0x1A0B, NO,   0,   0,     nullptr,   Read1A0B) \
    X(0x1A0C, NO,   0,   0,     nullptr,   Read1A0C) \
    X(0x1A10, 1,    1,   0,     Write1A10, Read1A10) \
    X(0x1A11, 6,    1,   0,     Write1A11, Read1A11) \
    X(0x1A12, 5,    1,   0,     Write1A12, Read1A12) \
    X(0x1A38, 2,    1,   0,     Write1A38, Read1A38) \
    X(0x0B01, 3,    0,   3,     nullptr,   nullptr) \
    X(0x1000, 16,   0,   16,    nullptr,   nullptr) \
    X(0x1A16, 9,    4,   0,     Write1A16, Read1A16) \
    X(0x1A1A, 1,    0,   0,     Write1A1A, Read1A1A) \
    X(0x1A1B, 1,    0,   1,     nullptr,   nullptr) \
    X(0x1A1D, 3,    0,   3,     nullptr,   nullptr) \
    X(0x1A1E, 2,    0,   2,     nullptr,   nullptr) \
    X(0x1A1F, 2,    0,   2,     nullptr,   nullptr) \
    X(0x1A20, 2,    0,   2,     nullptr,   nullptr) \
    X(0x1A21, 2,    0,   2,     nullptr,   nullptr) \
    X(0x1A22, 1,    0,   1,     nullptr,   nullptr) \
    X(0x1A23, 1,    0,   1,     nullptr,   nullptr) \
    X(0x1A24, 1,    0,   1,     nullptr,   nullptr) \
    X(0x1A29, 8,    0,   8,     nullptr,   nullptr) \
    X(0x1A30, 1,    NO,  0,     nullptr,   nullptr) \
    X(0x1A31, 4,    0,   4,     nullptr,   nullptr) \
    X(0x1A32, 1,    NO,  0,     Write1A32, nullptr) \
    X(0x1A33, 1,    NO,  0,     Write1A33, nullptr) \
    X(0x1A34, 0,    0,   0,     Write1A34, Read1A34) \
    X(0x1A35, 4,    0,   4,     nullptr,   nullptr) \
    X(0x1A36, 1,    0,   1,     nullptr,   nullptr) \
    X(0x1A39, 1,    0,   1,     nullptr,   nullptr) \
    /* Two bytes are set; the read answers them as a 4-byte value. */ \
    X(0x1A3A, 2,    0,   4,     nullptr,   nullptr) \
    X(0x1A3B, SET_HEADER_BYTES, GET_HEADER_BYTES, 0,     Write1A3B, Read1A3B) \
    X(0x1A3E, 12,   0,   0,     Write1A3E, Read1A3E) \
    X(0x1A3F, 2,    NO,  0,     Write1A3F, nullptr) \
    X(0x1A40, 6,    0,   6,     nullptr,   nullptr) \
    X(0x1A42, NO,   0,   0,     nullptr,   Read1A42) \
    X(0x1A43, NO,   0,   0,     nullptr,   Read1A43) \
    X(0x0807, 3,    1,   0,     Write0807, Read0807) \
    X(0x1204, 12,   0,   12,    nullptr,   nullptr) \
    X(0x1A13, NO,   1,   0,     nullptr,   Read1A13) \
    X(0x3001, 0,    NO,  0,     nullptr,   nullptr) \
    X(0x0015, NO,   1,   0,     nullptr,   Read0015) \
    X(0x0029, 4,    NO,  0,     nullptr,   nullptr) \
    X(0x0028, 0,    NO,  0,     nullptr,   nullptr) \
    X(0x002C, 4,    NO,  0,     nullptr,   nullptr) \
    X(0x0025, 0,    NO,  0,     Write0025, nullptr) \
    X(0x002F, 1,    NO,  0,     nullptr,   nullptr) \
    X(0x0026, 0,    NO,  0,     nullptr,   nullptr) \
    X(0x0030, 1,    NO,  0,     nullptr,   nullptr) \
    /* clang-format on */
// clang-format on

#endif
