// Internal: gathering a reply that spans several input reports. Not installed.
#ifndef HIDCTL_TABLES_REPLY_H
#define HIDCTL_TABLES_REPLY_H

#include <stddef.h>
#include <stdint.h>

namespace hidctl {

enum class ReplyEnd { Complete, TimedOut, Failed };

// After ExchangeRead has delivered the first report of a reply: copies `count` reply data
// bytes to dest, the first 60 from that report, then up to 64 from each further report read
// with ReadNextReport. Stops at the first further report that did not arrive within the read
// timeout (TimedOut) or whose read failed (Failed); dest then holds the bytes of the reports
// before it and nothing else has been written.
ReplyEnd CollectReply(uint8_t *dest, size_t count);

} // namespace hidctl

#endif
