// What the tests walk, generated from catalogue/commands.toml by catalogue/generate.py.
//
// HIDCTL_COMMAND_ROWS(X): X(CMD_...) once per named row of the command table, in row order.
// HIDCTL_OUTPUT_CALLS(X): X(function, (inputs)) once per function that writes outputs through
// pointers, with inputs under which only a null output can make it refuse.
#ifndef HIDCTL_TESTS_COMMAND_ROWS_H
#define HIDCTL_TESTS_COMMAND_ROWS_H

#define HIDCTL_COMMAND_ROWS(X) X(CMD_071C) X(CMD_1A00) X(CMD_1A02) X(CMD_1A03) X(CMD_1A37) \
    X(CMD_1A04) X(CMD_0200) X(CMD_1008) X(CMD_1009) X(CMD_1203) X(CMD_1A05) X(CMD_1A07) X(CMD_0205) \
    X(CMD_1AFF) X(CMD_0802) X(CMD_100A) X(CMD_1A0A) X(CMD_1A0B) X(CMD_1A0C) X(CMD_1A10) X(CMD_1A11) \
    X(CMD_1A12) X(CMD_1A38) X(CMD_0B01) X(CMD_1000) X(CMD_1A16) X(CMD_1A1A) X(CMD_1A1B) X(CMD_1A1D) \
    X(CMD_1A1E) X(CMD_1A1F) X(CMD_1A20) X(CMD_1A21) X(CMD_1A22) X(CMD_1A23) X(CMD_1A24) X(CMD_1A29) \
    X(CMD_1A30) X(CMD_1A31) X(CMD_1A32) X(CMD_1A33) X(CMD_1A34) X(CMD_1A35) X(CMD_1A36) X(CMD_1A39) \
    X(CMD_1A3A) X(CMD_1A3B) X(CMD_1A3E) X(CMD_1A3F) X(CMD_1A40) X(CMD_1A42) X(CMD_1A43) X(CMD_0807) \
    X(CMD_1204) X(CMD_1A13) X(CMD_3001) X(CMD_0023) X(CMD_0015_0C) X(CMD_0015_0D) X(CMD_0015_00) \
    X(CMD_0029) X(CMD_0028) X(CMD_002C) X(CMD_0025) X(CMD_002F) X(CMD_0026) X(CMD_0030)

#define HIDCTL_OUTPUT_CALLS(X) X(Get071C, ()) X(Get1A00, ()) X(Get1A02, ()) X(Get1A03, ()) \
    X(Get1A37, ()) X(Get1A04, ()) X(Get0200, ()) X(Get1008Checked, ()) X(Get1009Checked, ()) \
    X(Get1203, ()) X(Get1A05, ()) X(Get1A07, ()) X(Get0205, ()) X(Get1AFF, ()) X(GetStatus, ()) \
    X(Get1A10, (0)) X(Get1A11, (0)) X(Get1A12, (0)) X(Get1A38, (0)) X(Get0B01, ()) X(Get1000, ()) \
    X(Get1A16, (0)) X(Get1A1A, ()) X(Get1A1B, ()) X(Get1A1DOr1A1E, (1)) X(Get1A1F, ()) \
    X(Get1A20, ()) X(Get1A21, ()) X(Get1A22, ()) X(Get1A23, ()) X(Get1A24, ()) X(Get1A29, ()) \
    X(Get1A31, ()) X(Get1A35, ()) X(Get1A36, ()) X(Get1A39, ()) X(Get1A3A, ()) X(Get1A40, ()) \
    X(Get1A42, ()) X(Get1A43, ()) X(Get0807, (0)) X(Get1204, ()) X(Get1A13, (0)) X(Get0015_0C, ()) \
    X(Get0015_0D, ()) X(Get0015_00, ()) X(GetFixedAddressWord, ()) X(Set1A1AAndPoll, ()) \
    X(Get0015Status, ()) X(GetTableAEntry, (0)) X(GetTableBEntry, (0))

#endif
