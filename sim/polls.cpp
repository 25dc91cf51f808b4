// Polls and download status: 0x1A1A answers busy for a while after each write, 0x0025 takes
// download data and 0x0015 reports, among its values, the status bit that stays set while the
// device takes a download in.
#include <string.h>

#include "device.h"

namespace hidsim {
namespace {

constexpr uint8_t BUSY_1A1A = 0x80;      // bit 7: not ready yet
constexpr uint8_t RESULT_1A1A = 0x7F;    // bits 0-6: the result once ready
constexpr uint8_t STATUS_BUSY = 0x08;    // 0x0015 selector 0, bit 3: still at work
// Reply positions of the 0x0015 values.
enum { STATUS_BYTE = 0, VALUE_LOW = 6, VALUE_HIGH = 12, REPLY_0015 = 16 };
enum : uint8_t { SELECT_0015_00 = 0x00, SELECT_0015_0C = 0x0C, SELECT_0015_0D = 0x0D };

} // namespace

ErrorCode Write1A1A(Model *m, Params)
{
    m->busy_1A1A = m->config.ready_polls;
    return ERR_NONE;
}

ErrorCode Read1A1A(Model *m, Params, Reply *r)
{
    if (m->busy_1A1A > 0) {
        --m->busy_1A1A;
        return ReplyByte(BUSY_1A1A, r);
    }
    return ReplyByte(static_cast<uint8_t>(m->config.ready_result & RESULT_1A1A), r);
}

ErrorCode Write0025(Model *m, Params p)
{
    if (p.count > DOWNLOAD_MAX)
        return ERR_RANGE;
    memcpy(m->download, p.bytes, p.count);
    m->download_length = p.count;
    m->download_total += p.count;
    m->busy_0015 = m->config.busy_polls;
    return ERR_NONE;
}

ErrorCode Read0015(Model *m, Params p, Reply *r)
{
    memset(r->data, 0, REPLY_0015);
    r->length = REPLY_0015;
    switch (p.bytes[0]) {
    case SELECT_0015_00: {
        uint8_t status = static_cast<uint8_t>(m->config.status_0015 & ~STATUS_BUSY);
        if (m->busy_0015 > 0) {
            --m->busy_0015;
            status |= STATUS_BUSY;
        }
        r->data[STATUS_BYTE] = status;
        PutLe32(r->data + VALUE_LOW, m->config.value_0015_00);
        return ERR_NONE;
    }
    case SELECT_0015_0C:
        PutLe16(r->data + VALUE_LOW, m->config.value_0015_0C);
        return ERR_NONE;
    case SELECT_0015_0D:
        PutLe32(r->data + VALUE_LOW, static_cast<uint32_t>(m->config.value_0015_0D));
        PutLe32(r->data + VALUE_HIGH, static_cast<uint32_t>(m->config.value_0015_0D >> 32));
        return ERR_NONE;
    default:
        return ERR_RANGE;
    }
}

} // namespace hidsim
