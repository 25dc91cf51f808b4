// Multi-report replies: the first report carries a header and 60 data bytes, each further
// report 64 data bytes with no header.
#include "reply.h"

#include <string.h>

#include "../link/context.h"
#include "../link/wire.h"

namespace hidctl {

ReplyEnd CollectReply(uint8_t *dest, size_t count)
{
    HidLinkContext &c = Current();
    const uint8_t *in = c.input;
    size_t n = count < size_t{FIRST_REPORT_DATA} ? count : size_t{FIRST_REPORT_DATA};
    if (n > 0)
        memcpy(dest, in + IN_DATA, n);
    size_t copied = n;
    while (copied < count) {
        // A timed-out read leaves zeros and a read without a connection the previous report:
        // neither is reply data.
        int read = LinkRead(c);
        if (read == 0) {
            Fail(c, HIDLINK_E_TIMEOUT);
            return ReplyEnd::TimedOut;
        }
        if (read < 0)
            return ReplyEnd::Failed;
        n = count - copied < size_t{CONTINUATION_DATA} ? count - copied : size_t{CONTINUATION_DATA};
        memcpy(dest + copied, in + IN_CONTINUATION_DATA, n);
        copied += n;
    }
    return ReplyEnd::Complete;
}

} // namespace hidctl
