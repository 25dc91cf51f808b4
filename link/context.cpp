// Device contexts: the default one over the named globals, a fixed pool of others, the calling
// thread's current one, error codes and the cancel hook.
#include "context.h"

#include <string.h>

// Contexts live in static storage: a default one over the named globals, and a pool whose slots
// are claimed and returned through an atomic flag. Each thread has its own current-context
// pointer, which HidLinkUse switches and the accessors and hook setter follow. A pooled slot is
// reset when it is claimed, and HidLinkContextFree closes its connection before giving the slot
// back.
HidLinkContext hidctl::g_defaultContext = {
    &DeviceHandle, &DeviceConnected, OutputReport, InputReport, &SequenceNumber, CommandTable,
    -1, -1, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    HIDLINK_OK, {}, 0, {}, 0, nullptr, 0, {}, {}, 0, {}, {1}};

__thread HidLinkContext *hidctl::t_currentContext = &hidctl::g_defaultContext;
__thread hidctl::CallState hidctl::t_call = {0, HIDLINK_OK, HIDLINK_OK};

namespace {

HidLinkContext g_pool[HIDLINK_MAX_CONTEXTS];

// Leaves taken alone, since the caller has just claimed the slot through it.
void Reset(HidLinkContext *c)
{
    c->ownHandle = nullptr;
    c->ownConnected = 0;
    memset(c->ownOutput, 0, sizeof c->ownOutput);
    memset(c->ownInput, 0, sizeof c->ownInput);
    c->ownSequence = 0;
    memcpy(c->ownTable, hidctl::InitialCommandTable, sizeof c->ownTable);
    c->handle = &c->ownHandle;
    c->connected = &c->ownConnected;
    c->output = c->ownOutput;
    c->input = c->ownInput;
    c->sequence = &c->ownSequence;
    c->table = c->ownTable;
    c->lockFd = -1;
    c->nodeLockFd = -1;
    c->lockOwner = 0;
    c->holder = 0;
    // The message handler is copied from the default context once, so changing the default's
    // handler later does not reach this context.
    c->messageHandler = hidctl::g_defaultContext.messageHandler;
    c->messageContext = hidctl::g_defaultContext.messageContext;
    c->trace = nullptr;
    c->traceContext = nullptr;
    c->cancel = nullptr;
    c->cancelArg = nullptr;
    c->error = HIDLINK_OK;
    // Clearing the counts empties both tables; the old words stay in the arrays.
    c->tableACount = 0;
    c->tableBCount = 0;
}

// Indexed by the code itself, so the order must follow the HIDLINK_ values.
const char *const ERROR_NAMES[] = {
    "HIDLINK_OK",          "HIDLINK_E_NOT_OPEN",     "HIDLINK_E_NO_DEVICE", "HIDLINK_E_IN_USE",
    "HIDLINK_E_OPEN",      "HIDLINK_E_WRITE",        "HIDLINK_E_READ",      "HIDLINK_E_TIMEOUT",
    "HIDLINK_E_DEVICE_ERROR", "HIDLINK_E_BAD_REPLY", "HIDLINK_E_ARGUMENT",  "HIDLINK_E_NO_ACK",
    "HIDLINK_E_CANCELLED", "HIDLINK_E_NO_CONTEXT",   "HIDLINK_E_INIT"};

} // namespace

namespace hidctl {

bool CancelRequested(HidLinkContext &c)
{
    if (c.cancel == nullptr || c.cancel(c.cancelArg) == 0)
        return false;
    // Assigned directly because Fail would keep an earlier failure.
    t_call.hard = HIDLINK_E_CANCELLED;
    return true;
}

} // namespace hidctl

extern "C" {

HidLinkContext *HidLinkContextNew(void)
{
    for (HidLinkContext &c : g_pool) {
        // Set again for each slot, because a failed exchange overwrites it with the value found.
        int expected = 0;
        if (c.taken.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
            Reset(&c);
            return &c;
        }
    }
    hidctl::Current().error = HIDLINK_E_NO_CONTEXT;
    return nullptr;
}

void HidLinkContextFree(HidLinkContext *ctx)
{
    if (ctx == nullptr || ctx == &hidctl::g_defaultContext)
        return;
    HidLinkContext *previous = hidctl::t_currentContext;
    // HidLinkClose acts on the current context, so ctx is made current for the call and the
    // caller's own choice is put back afterwards.
    hidctl::t_currentContext = ctx;
    HidLinkClose();
    hidctl::t_currentContext = previous == ctx ? &hidctl::g_defaultContext : previous;
    // Comes last: once the flag is 0 another thread may claim and reset the slot. The release
    // pairs with the acquire in HidLinkContextNew.
    ctx->taken.store(0, std::memory_order_release);
}

void HidLinkUse(HidLinkContext *ctx)
{
    hidctl::t_currentContext = ctx != nullptr ? ctx : &hidctl::g_defaultContext;
}

HidLinkContext *HidLinkCurrent(void)
{
    HidLinkContext *c = hidctl::t_currentContext;
    // Null stands for the default context, so the result can be handed back to HidLinkUse
    // unchanged.
    return c == &hidctl::g_defaultContext ? nullptr : c;
}

uint8_t *HidLinkOutputReport(void) { return hidctl::Current().output; }

uint8_t *HidLinkInputReport(void) { return hidctl::Current().input; }

int HidLinkLastError(void) { return hidctl::Current().error; }

const char *HidLinkErrorName(int code)
{
    if (code < 0 || code >= static_cast<int>(sizeof ERROR_NAMES / sizeof ERROR_NAMES[0]))
        return "HIDLINK_E_UNKNOWN";
    return ERROR_NAMES[code];
}

int HidLinkHolder(void) { return hidctl::Current().holder; }

void HidLinkSetCancel(HidLinkCancelHook cancel, void *arg)
{
    HidLinkContext &c = hidctl::Current();
    c.cancel = cancel;
    c.cancelArg = cancel != nullptr ? arg : nullptr;
}

} // extern "C"
