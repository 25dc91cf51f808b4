// libFuzzer target for the state file's loader: any text, as a state file of two devices. The
// loader must never crash or read or write out of bounds (ASan, UBSan); a text it takes must
// leave every bounded field of both models within its bound, and a text it refuses must leave
// both models exactly as they were.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "../state.h"

namespace {

hidsim::Model g_models[2];
hidsim::Model g_before[2];

void Check(bool condition)
{
    if (!condition)
        __builtin_trap();
}

void CheckBounds(const hidsim::Model &m)
{
    Check(m.word_count <= hidsim::WORD_SLOTS && m.download_length <= hidsim::DOWNLOAD_MAX);
    Check(m.index_a < hidsim::TABLE_A_ENTRIES && m.index_b < hidsim::TABLE_B_ENTRIES && m.selector <= 3);
    Check(!m.assembling && m.queue_count == 0 && m.connected);
    for (const hidsim::BlockSlot &b : m.blocks)
        Check(!b.used || b.length <= hidsim::BLOCK_MAX);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    for (hidsim::Model &m : g_models)
        hidsim::ModelReset(&m, nullptr, nullptr);
    memcpy(static_cast<void *>(g_before), g_models, sizeof g_models);
    const hidsim::StateDevice devices[2] = {{&g_models[0], "SIM0001"}, {&g_models[1], "SIM0002"}};
    std::string error, others;
    std::string text(reinterpret_cast<const char *>(data), size);
    if (hidsim::LoadStateText(text, devices, 2, &error, &others)) {
        for (const hidsim::Model &m : g_models)
            CheckBounds(m);
        // What was taken is written out and taken again.
        std::string again = hidsim::StateText(devices, 2, others);
        Check(hidsim::LoadStateText(again, devices, 2, &error, &others));
    } else {
        Check(!error.empty());
        Check(memcmp(static_cast<void *>(g_before), g_models, sizeof g_models) == 0);
    }
    return 0;
}
