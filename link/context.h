// Internal: the device context, the state of one connection, and the bookkeeping of a public
// call's error code. Not installed.
//
// The default context's members point at the named globals (DeviceHandle, OutputReport,
// CommandTable, ...), so that a program with one device sees them exactly as before; a context
// from the pool points at storage of its own. Every public call works on the calling thread's
// current context; one context is used by one thread at a time, so nothing here is locked.
#ifndef HIDCTL_LINK_CONTEXT_H
#define HIDCTL_LINK_CONTEXT_H

#include <stdint.h>
#include <sys/types.h>

#include <atomic>

#include "link.h"

struct hid_device_;

namespace hidctl {

enum { TABLE_A_ENTRIES = 128, TABLE_B_WORDS_ALL = 3 * 1824 };

} // namespace hidctl

struct HidLinkContext {
    // Where the connection's state lives.
    hid_device_ **handle;
    int *connected;
    uint8_t *output;
    uint8_t *input;
    uint8_t *sequence;
    CommandEntry *table;

    // The device's hold while a connection is open (hold.h): the locked descriptors, the
    // process that took them; the holder met by the last open refused as in use (0 when unknown).
    int lockFd;     // the lock folder's file, or -1
    int nodeLockFd; // the device node, or -1
    pid_t lockOwner;
    int holder;

    HidLinkMessageHandler messageHandler;
    void *messageContext;
    HidLinkTraceHandler trace;
    void *traceContext;
    HidLinkCancelHook cancel;
    void *cancelArg;

    // The last public call's code.
    int error;

    // The entry tables.
    uint32_t tableA[hidctl::TABLE_A_ENTRIES];
    int32_t tableACount;
    uint32_t tableB[hidctl::TABLE_B_WORDS_ALL];
    int32_t tableBCount; // in words, three per entry

    // Storage of a pooled context's connection state.
    hid_device_ *ownHandle;
    int ownConnected;
    uint8_t ownOutput[REPORT_BUFFER_SIZE];
    uint8_t ownInput[REPORT_BUFFER_SIZE];
    uint8_t ownSequence;
    CommandEntry ownTable[COMMAND_TABLE_SIZE];

    std::atomic<int> taken;
};

namespace hidctl {

// Hidden: reached without the global offset table.
extern HidLinkContext g_defaultContext __attribute__((visibility("hidden")));
// __thread rather than thread_local: constant-initialised (to the default context), so no
// thread-local init wrapper.
extern __thread HidLinkContext *t_currentContext
    __attribute__((tls_model("initial-exec"), visibility("hidden")));

// The calling thread's context (a thread starts on the default one).
inline HidLinkContext &Current() { return *t_currentContext; }

// The bookkeeping of the calling thread's running call, apart from the context, so that calls
// that may share a context across threads (HidLinkInit and HidLinkExit on the default one) keep
// theirs apart: the depth of public calls made by public calls, the first hard failure met, and
// a soft finding (no acknowledgement) that does not make the call fail.
struct CallState {
    int depth;
    int hard;
    int soft;
};
extern __thread CallState t_call __attribute__((tls_model("initial-exec"), visibility("hidden")));

// The command table as built, before any variable-length row was rewritten.
extern const CommandEntry InitialCommandTable[COMMAND_TABLE_SIZE];

// Records why the running call fails: the first hard failure of a call is its code.
inline void Fail(int code)
{
    if (t_call.hard == HIDLINK_OK)
        t_call.hard = code;
}
inline void Fail(HidLinkContext &, int code) { Fail(code); }
// A finding that leaves the call's result a success (an acknowledgement that did not come).
inline void Note(HidLinkContext &, int code) { t_call.soft = code; }
// True while the running call is the caller's own, not one a public call made.
inline bool CallersOwnCall() { return t_call.depth == 1; }

// Asked between two packets of a transfer: true when the caller's cancel hook asks to stop;
// the call's code is then HIDLINK_E_CANCELLED, whatever was met before.
bool CancelRequested(HidLinkContext &c);
inline bool CancelRequested() { return CancelRequested(Current()); }

// The link and framing operations on a context the caller already holds; the public functions
// are these under an ApiCall. Each records its faults in the context.
int LinkWrite(HidLinkContext &c);
int LinkRead(HidLinkContext &c);
// LinkRead for HidLinkRead and ReadNextReport: a timeout is the code when the read is the
// caller's own call.
int CallersRead(HidLinkContext &c);
int Prepare(HidLinkContext &c, Packet *packet, int cmdIndex);
int Send(HidLinkContext &c, Packet *packet, uint8_t waitReply);
int SendOne(HidLinkContext &c, uint8_t waitReply);
int PlaceRequest(HidLinkContext &c, int cmdIndex);
int PlaceRequestParam(HidLinkContext &c, int cmdIndex, uint8_t param);
int Exchange(HidLinkContext &c);
// Composes report `index` of a packet into the context's output report.
void ComposeReport(HidLinkContext &c, const Packet *packet, int index);

// One public call: the outermost starts with a clean slate and, at its return, leaves its code
// in the context: HIDLINK_OK or the soft finding after a success, the first hard failure (or
// HIDLINK_E_ARGUMENT when the call refused its arguments) after a failure.
class ApiCall {
public:
    ApiCall() : c_(Current())
    {
        if (t_call.depth++ == 0) {
            t_call.hard = HIDLINK_OK;
            t_call.soft = HIDLINK_OK;
        }
    }
    ~ApiCall() { --t_call.depth; }
    ApiCall(const ApiCall &) = delete;
    ApiCall &operator=(const ApiCall &) = delete;

    HidLinkContext &context() { return c_; }

    // For the results that are negative on failure.
    int Done(int result)
    {
        if (t_call.depth == 1)
            c_.error = result < 0 ? (t_call.hard != HIDLINK_OK ? t_call.hard : HIDLINK_E_ARGUMENT)
                                  : t_call.soft;
        return result;
    }
    // For a result that tells no failure apart (a flag read as false when the exchange failed):
    // the code says whether it failed.
    bool DoneFlag(bool result)
    {
        if (t_call.depth == 1)
            c_.error = t_call.hard != HIDLINK_OK ? t_call.hard : t_call.soft;
        return result;
    }

private:
    HidLinkContext &c_;
};

} // namespace hidctl

#endif
