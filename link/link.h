/*
 * hidctl device link and message framing.
 *
 * The one road to the device: the link holds the single open hidapi connection and moves
 * 65-byte reports (report ID 0 plus the device's 64 bytes); the framing layer turns a Packet
 * into one or more output reports, waits for acknowledgements and builds read requests.
 * The state of one connection is a device context (below). A program with one device never
 * names one: its calls go to the default context, whose state is the named globals of this
 * header (DeviceHandle, OutputReport, CommandTable, ...), and calls on one context must not
 * overlap. A program with several devices gives each thread a context of its own.
 *
 * Wire layout of a packet (also the first 4 + length bytes of a Packet record):
 *   byte 0 flags, byte 1 sequence number, bytes 2-3 length (little-endian, counting the two code
 *   bytes and the parameter bytes), then data: code low byte, group byte, parameter bytes.
 * The first report of a packet carries the 4 header bytes and data bytes 0-59; each further
 * report carries the next 64 data bytes with no header. Unused report bytes are 0.
 */
#ifndef HIDCTL_LINK_H
#define HIDCTL_LINK_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MY_VID 1105  /* 0x0451 */
#define MY_PID 25601 /* 0x6401 */

enum {
    REPORT_BUFFER_SIZE = 65,   /* report ID byte plus the 64-byte report */
    READ_TIMEOUT_MS = 2000,    /* every read of an input report */
    FIRST_REPORT_DATA = 60,    /* data bytes behind the 4-byte header of a first report */
    CONTINUATION_DATA = 64,    /* data bytes in each further report */
    PACKET_DATA_SIZE = 512     /* data bytes of a Packet, so the largest packet length */
};

/* Flags byte of a packet header. The host sends only 0x40, 0x00 and 0xC0. */
#define PACKET_READ 0x80  /* the message asks the device for data */
#define PACKET_REPLY 0x40 /* the device is to answer */
#define PACKET_ERROR 0x20 /* set by the device in a reply or acknowledgement */

typedef struct Packet {
    uint8_t flags;
    uint8_t seq;
    uint16_t length; /* data bytes in use: two code bytes plus the parameter bytes */
    uint8_t data[PACKET_DATA_SIZE];
} Packet;

/* One row of the command table: code = group * 256 + code byte, length = parameter bytes. */
typedef struct CommandEntry {
    uint8_t group;
    uint8_t code;
    uint16_t length;
} CommandEntry;

/* Row numbers of the command table. Rows without a name are empty and used by nothing.
 * Written by catalogue/generate.py from catalogue/commands.toml. */
enum CommandIndex {
    CMD_071C = 0, CMD_1A00 = 1, CMD_1A02 = 2, CMD_1A03 = 3, CMD_1A37 = 4, CMD_1A04 = 5,
    CMD_0200 = 7, CMD_1008 = 8, CMD_1009 = 9, CMD_1203 = 10, CMD_1A05 = 11, CMD_1A07 = 12,
    CMD_0205 = 13, CMD_1AFF = 14, CMD_0802 = 15, CMD_100A = 17, CMD_1A0A = 18, CMD_1A0B = 19,
    CMD_1A0C = 20, CMD_1A10 = 24, CMD_1A11 = 25, CMD_1A12 = 26, CMD_1A38 = 27, CMD_0B01 = 28,
    CMD_1000 = 29, CMD_1A16 = 32, CMD_1A1A = 34, CMD_1A1B = 35, CMD_1A1D = 36, CMD_1A1E = 37,
    CMD_1A1F = 38, CMD_1A20 = 39, CMD_1A21 = 40, CMD_1A22 = 41, CMD_1A23 = 42, CMD_1A24 = 43,
    CMD_1A29 = 47, CMD_1A30 = 48, CMD_1A31 = 49, CMD_1A32 = 50, CMD_1A33 = 51, CMD_1A34 = 52,
    CMD_1A35 = 53, CMD_1A36 = 54, CMD_1A39 = 55, CMD_1A3A = 56, CMD_1A3B = 57, CMD_1A3E = 58,
    CMD_1A3F = 59, CMD_1A40 = 60, CMD_1A42 = 61, CMD_1A43 = 62, CMD_0807 = 63, CMD_1204 = 66,
    CMD_1A13 = 67, CMD_3001 = 68, CMD_0023 = 70, CMD_0015_0C = 71, CMD_0015_0D = 72,
    CMD_0015_00 = 73, CMD_0029 = 74, CMD_0028 = 75, CMD_002C = 76, CMD_0025 = 77, CMD_002F = 78,
    CMD_0026 = 79, CMD_0030 = 80, COMMAND_TABLE_SIZE = 81
};

/* The 81 rows of the default context. Mutable: the lengths of CMD_1A34 and CMD_0025 are rewritten before each
 * variable-length write of those commands; PreparePacket reads the value current at the call. */
extern CommandEntry CommandTable[COMMAND_TABLE_SIZE];

/* Link state of the default context (another context's is its own: HidLinkOutputReport and
 * HidLinkInputReport give the current context's buffers). DeviceHandle is hidapi's hid_device,
 * null whenever no connection is open. */
struct hid_device_;
extern struct hid_device_ *DeviceHandle;
extern int DeviceConnected;                     /* 1 after a successful open, else 0 */
extern uint8_t OutputReport[REPORT_BUFFER_SIZE]; /* the report the next write sends */
extern uint8_t InputReport[REPORT_BUFFER_SIZE];  /* the last report read; reply byte k is
                                                    InputReport[4 + k] */
extern uint8_t SequenceNumber;                   /* number given to the next write packet */

/* ---- Link ---- */

/* hid_init's result: 0 when ready, -1 when setting the library up failed. Counted across the
 * process: only the first call sets hidapi up. */
int HidLinkInit(void);
/* hid_exit's result (0). Counted: hidapi is shut down only by the exit that matches the first
 * init (or by an exit with no init counted), so one unit's exit never ends another's. */
int HidLinkExit(void);
/* Prints "MY_VID is 1105", "MY_PID is 25601" and one line per matching device with its
 * interface number; opens the first match when its interface number is 0, else the second
 * match (if any). 0 when opened; -1 with an "ERROR::" line when nothing matched or opened. */
int HidLinkOpen(void);
/* DeviceConnected. */
int HidLinkIsConnected(void);
/* Writes all 65 bytes of OutputReport: 65, or -1 ("ERROR::DevicdeHandle == NULL" when no
 * connection is open). A failed hid_write closes the connection. */
int HidLinkWrite(void);
/* Clears InputReport and reads one report, waiting at most 2000 ms: 64, 0 on a timeout, -1
 * when no connection is open (InputReport untouched) or the read failed (connection closed). */
int HidLinkRead(void);
/* Closes the connection if one is open and lets go of the device's hold; always 0. */
int HidLinkClose(void);

/* ---- Choosing a device, the library's messages and the wire trace ----
 * One holder per device: an open (HidLinkOpen or HidLinkOpenPath) holds the device until
 * HidLinkClose, a failed write or read that closes the connection, or the end of the process,
 * crash included (locks the kernel drops with the process); a child forked meanwhile neither
 * keeps the hold after its parent's HidLinkClose nor ends it with its own. The lock is a file
 * of the lock folder /run/hidctl (which the package makes for root and the plugdev group), and
 * flock on the device node (the hidraw node for hidapi-hidraw, the USB device node for
 * hidapi-libusb). A lock on the node counts only when its holder could write the node: a
 * process that can merely read it neither makes an open fail nor wait (while it sits on the
 * node's lock, only users of the lock folder still take turns). While another process holds
 * it, an open fails at once with -1 and "ERROR::device PATH is in use by process N" (or "...
 * in use by another process" when its ID cannot be known). Paths that are not device nodes are
 * not locked. Within the process, a device open in one context is refused to every other
 * context the same way, with this process's ID. */

/* One attached device, as HidLinkListDevices reports it. */
typedef struct HidLinkDevice {
    char path[256];          /* what HidLinkOpenPath takes; cut to fit, always zero-ended */
    char serial[64];         /* serial number as UTF-8, cut to fit; empty when it has none */
    int interface_number;    /* -1 when the HID library cannot tell */
    uint16_t release_number; /* the device's release number (bcdDevice) */
} HidLinkDevice;

/* Sends and prints nothing. Fills up to `capacity` records for the attached 0451:6401 devices
 * in enumeration order and returns how many are attached (which may exceed `capacity`; 0 when
 * none is). -1 with nothing written when the HID library cannot be set up, `devices` is null
 * with a non-zero `capacity`, or `capacity` is negative. */
int HidLinkListDevices(HidLinkDevice *devices, int capacity);
/* Opens exactly the attached 0451:6401 device at `path` (a path from HidLinkListDevices, or a
 * symbolic link to one, such as a udev SYMLINK),
 * closing any connection open before: 0 and DeviceConnected 1, as HidLinkOpen, without its
 * device lines. -1 and DeviceConnected 0 with one line naming the path and the reason when
 * `path` is null ("ERROR::no device path given"), no such device is attached ("ERROR::no
 * 0451:6401 device at PATH"), another process holds it (the "in use" line above) or it cannot
 * be opened ("ERROR::cannot open device PATH: REASON"). */
int HidLinkOpenPath(const char *path);

/* Receives one line the link would print: the text exactly as it would be printed, newline
 * included. */
typedef void (*HidLinkMessageHandler)(const char *line, void *context);
/* From now on every line the link prints goes to `handler` (with `context`), one call per
 * line, instead of standard output; a null `handler` restores standard output, the default. */
void HidLinkSetMessageHandler(HidLinkMessageHandler handler, void *context);

enum {
    HIDLINK_TRACE_OUT = 0, /* a report written: all 65 bytes, report ID first */
    HIDLINK_TRACE_IN = 1   /* a report read: the bytes delivered, without report ID */
};
/* Sees one report on the wire; `report` is valid only during the call. */
typedef void (*HidLinkTraceHandler)(int direction, const uint8_t *report, int length,
                                    void *context);
/* From now on `trace` is called, in order, for every report the link writes (after a
 * successful write) and every report it reads (when the read delivered any bytes); a null
 * `trace` turns it off, the default. */
void HidLinkSetTrace(HidLinkTraceHandler trace, void *context);

/* ---- Device contexts, error codes and the cancel hook ----
 * A context holds the state of one connection: the handle, the connected flag, both report
 * buffers, the sequence number, the command table's variable lengths, TableA and TableB, the
 * device's hold, the message handler, the trace hook, the last error and the cancel hook.
 * Each thread has a current context, the default one until HidLinkUse names another; every
 * call works on the calling thread's current context, so threads on different contexts run at
 * once with no lock between them. One context is used by one thread at a time; freeing a
 * context that another thread is using is a caller error, as closing a hidapi handle another
 * thread is reading. The contexts come from a fixed pool: nothing is allocated. */

enum { HIDLINK_MAX_CONTEXTS = 64 };

typedef struct HidLinkContext HidLinkContext;
/* A free context of the pool, with no connection, a fresh command table, empty tables, the
 * default context's message handler, no trace hook and no cancel hook; NULL when all
 * HIDLINK_MAX_CONTEXTS are taken (the caller's current context's code is then
 * HIDLINK_E_NO_CONTEXT). */
HidLinkContext *HidLinkContextNew(void);
/* Closes the context's connection (and lets go of its device's hold), then returns it to the
 * pool; the calling thread, when it was using it, falls back to the default context. NULL and
 * the default context are ignored. */
void HidLinkContextFree(HidLinkContext *ctx);
/* The calling thread's calls go to `ctx` from now on; NULL: the default context. */
void HidLinkUse(HidLinkContext *ctx);
/* The calling thread's current context; NULL while the default one is in use. */
HidLinkContext *HidLinkCurrent(void);
/* The current context's report buffers (for the default context, OutputReport and
 * InputReport). */
uint8_t *HidLinkOutputReport(void);
uint8_t *HidLinkInputReport(void);

/* Why the last call failed. Every public call that returns an int or a bool (the hook setters
 * and these queries excepted) sets its context's code when it returns: HIDLINK_OK after a
 * success, else the first fault met; the results and the printed lines stay as specified. */
enum {
    HIDLINK_OK = 0,
    HIDLINK_E_NOT_OPEN = 1,     /* no connection was open */
    HIDLINK_E_NO_DEVICE = 2,    /* no 0451:6401 device attached, or none at the path given */
    HIDLINK_E_IN_USE = 3,       /* another process (or context) holds the device */
    HIDLINK_E_OPEN = 4,         /* the device was found but could not be opened */
    HIDLINK_E_WRITE = 5,        /* a report could not be written (the connection is closed) */
    HIDLINK_E_READ = 6,         /* a report could not be read (the connection is closed) */
    HIDLINK_E_TIMEOUT = 7,      /* no reply, or no further report of one, within 2000 ms */
    HIDLINK_E_DEVICE_ERROR = 8, /* the device set PACKET_ERROR in its reply or acknowledgement */
    HIDLINK_E_BAD_REPLY = 9,    /* a reply the call cannot use (length 0) */
    HIDLINK_E_ARGUMENT = 10,    /* the call refused its arguments; nothing was sent */
    HIDLINK_E_NO_ACK = 11,      /* an acknowledgement was asked for and none came; the call's
                                   result stays a success, as specified */
    HIDLINK_E_CANCELLED = 12,   /* the cancel hook stopped the call between two packets */
    HIDLINK_E_NO_CONTEXT = 13,  /* every context of the pool is taken */
    HIDLINK_E_INIT = 14         /* the HID library could not be set up */
};
/* The current context's code of its last call. */
int HidLinkLastError(void);
/* The code's name ("HIDLINK_E_IN_USE"); "HIDLINK_E_UNKNOWN" for a number that is none. */
const char *HidLinkErrorName(int code);
/* After an open failed with HIDLINK_E_IN_USE: the process that holds the device (this
 * process's own ID when another context holds it); 0 when it cannot be known. */
int HidLinkHolder(void);
/* The current context's cancel hook: asked between two packets of every call that sends more
 * than one (uploads, read-backs, polls). When it returns non-zero, the packet in flight has
 * been finished, the transfer's closing command (0x1A33 selector 0) is sent where it has one,
 * and the call returns -1 with HIDLINK_E_CANCELLED. A null hook: never asked (the default). */
typedef int (*HidLinkCancelHook)(void *arg);
void HidLinkSetCancel(HidLinkCancelHook cancel, void *arg);

/* ---- Framing ---- */

/* Fills the header and code bytes of a write packet: flags 0x40, the next SequenceNumber
 * (which then advances, 255 wrapping to 0), code of row cmdIndex, length = the row's
 * parameter length + 2. Parameter bytes are left as the caller put them. 0; -1 with nothing
 * changed for a null packet or a cmdIndex outside the table. */
int PreparePacket(Packet *packet, int cmdIndex);
/* Sends the packet as one report (length <= 60) or as a first report and continuation
 * reports; only the last report waits for an acknowledgement, and only when waitReply is
 * non-zero (waitReply 0 clears PACKET_REPLY in the caller's packet). An acknowledgement that
 * does not come within the timeout is success; one with PACKET_ERROR, or a read of it that
 * failed (the connection is then closed), is a failure. Result: length + 4 for one report, 64
 * per report otherwise; -1 when a write failed (reports already written stay written, nothing
 * is resent), the acknowledgement was flagged or its read failed, or the packet is null or
 * longer than 512 (nothing sent). */
int SendPacket(Packet *packet, uint8_t waitReply);
/* Writes OutputReport; with waitReply non-zero also reads one acknowledgement. The write's
 * result (also when no acknowledgement came within the timeout); -1 when the read of the
 * acknowledgement failed; -2 when it carries PACKET_ERROR. */
int SendReport(uint8_t waitReply);
/* Places a read request for row cmdIndex in OutputReport (flags 0xC0, sequence 0, length 2;
 * the three 0x0015 rows add their selector byte, length 3). Sends nothing and leaves
 * SequenceNumber alone. 0; -1 with nothing changed for a cmdIndex outside the table. */
int PrepareReadRequest(int cmdIndex);
/* As PrepareReadRequest with one parameter byte (length 3). */
int PrepareReadRequestParam(int cmdIndex, uint8_t param);
/* Read request for 0x1A16 carrying a 32-bit address, little-endian (length 6). 0. */
int PrepareReadAddress(uint32_t address);
/* Writes the pending request and reads the first reply report: the byte count (> 0); -1 when
 * the write failed; -2 when no reply arrived, the read failed, the reply has length 0 or
 * carries PACKET_ERROR. */
int ExchangeRead(void);
/* Reads the next report of a multi-report reply into InputReport: HidLinkRead's result. */
int ReadNextReport(void);

/* ---- First commands ---- */

/* Reads 0x1A0A, 0x1A0B and 0x1A0C in turn and stores reply byte 0 of each. 0 when all three
 * were read; -1 at the first failure, with only the earlier outputs written. */
int GetStatus(uint8_t *HWStatus, uint8_t *SysStatus, uint8_t *MainStatus);
/* Writes 0x1008 with parameter byte 1 (enable non-zero) or 0, waiting for the
 * acknowledgement: 7, or -1. */
int Set1008(uint8_t enable);
/* Reads 0x1008: true when bit 0 of reply byte 0 is set; false also when the exchange fails. */
bool Get1008(void);
/* Reads 0x1008: enable = bit 0 of reply byte 0. 0; -1 with enable untouched when the
 * exchange failed, or for a null enable (nothing sent). */
int Get1008Checked(bool *enable);

#ifdef __cplusplus
}
#endif

#endif
