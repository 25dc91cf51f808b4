/* Compiled as C99 with -pedantic-errors: every public header must be usable from C. */
#include "link/link.h"
#include "commands/commands.h"
#include "download/download.h"
#include "tables/tables.h"

int CHeadersPacketSize(void) { return (int)sizeof(Packet); }

/* The hooks and the device record as a C caller writes them: the setters must take exactly
 * these pointer types. */
static void CHeadersMessage(const char *line, void *context)
{
    (void)line;
    (void)context;
}

static void CHeadersTrace(int direction, const uint8_t *report, int length, void *context)
{
    (void)direction;
    (void)report;
    (void)length;
    (void)context;
}

int CHeadersDeviceRecordSize(void)
{
    void (*setHandler)(void (*)(const char *, void *), void *) = HidLinkSetMessageHandler;
    void (*setTrace)(void (*)(int, const uint8_t *, int, void *), void *) = HidLinkSetTrace;
    int (*list)(HidLinkDevice *, int) = HidLinkListDevices;
    int (*openPath)(const char *) = HidLinkOpenPath;
    int (*checked[2])(bool *) = {Get1008Checked, Get1009Checked};
    HidLinkMessageHandler handler = CHeadersMessage;
    HidLinkTraceHandler trace = CHeadersTrace;
    (void)setHandler;
    (void)setTrace;
    (void)list;
    (void)openPath;
    (void)checked;
    (void)handler;
    (void)trace;
    return (int)sizeof(HidLinkDevice) + HIDLINK_TRACE_OUT + HIDLINK_TRACE_IN;
}
