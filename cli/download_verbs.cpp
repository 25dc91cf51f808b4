// download and wait: a file sent in blocks, and the wait for the download status.
#include <unistd.h>

#include <cstdio>

#include "device.h"
#include "download/download.h"
#include "interrupt.h"
#include "io.h"
#include "link/link.h"
#include "output.h"
#include "verbs.h"

namespace cli {
namespace {

// hidctl's own bound on a download file.
constexpr size_t kDownloadLimit = 16u << 20;

// A progress bar on a terminal, for one unit only: units of a rack run would overwrite theirs.
bool ShowProgress() { return isatty(STDERR_FILENO) && !IsRack(); }

void Progress(size_t done, size_t total)
{
    if (!ShowProgress())
        return;
    int width = 40;
    int filled = total ? static_cast<int>(done * static_cast<size_t>(width) / total) : width;
    std::fprintf(stderr, "\r[%.*s%*s] %zu/%zu bytes", filled,
                 "========================================", width - filled, "", done, total);
    if (done == total)
        std::fputc('\n', stderr);
}

void WaitForStatus()
{
    if (Wait0015Bit3Clear() == 0)
        return;
    StopIfCancelled("waiting for the download status");
    switch (HidLinkLastError()) {
    case HIDLINK_E_DEVICE_ERROR:
        Fail(EXIT_FAILED, "download status: the device answered with its error flag set");
    case HIDLINK_E_TIMEOUT: // busy at every poll, or no answer
        Fail(EXIT_FAILED, "download status stayed busy (bit 3 set) or did not answer");
    default:
        DeviceFailed("download status");
    }
}

} // namespace

int Wait(const Args &args)
{
    if (args.size() != 1)
        Usage("wait takes no arguments");
    if (g_style.json)
        CheckStdoutWritable();
    Device device;
    WaitForStatus();
    if (g_style.json)
        WriteStdout(JsonLine({{"command", "wait"}}));
    return EXIT_OK;
}

int Download(const Args &args)
{
    if (args.size() != 2)
        Usage("download needs one FILE (or - for standard input)");
    std::string data = ReadInput(args[1], kDownloadLimit, "a download");
    if (data.empty())
        Usage("download: " + (args[1] == "-" ? std::string("standard input") : Quote(args[1])) +
              " is empty; nothing to send (`hidctl wait` waits for the download status alone)");
    if (g_style.json)
        CheckStdoutWritable();
    Device device;
    size_t done = 0;
    Progress(0, data.size());
    while (done < data.size()) {
        // Between two packets is the one place a download can stop without leaving the
        // device in the middle of one.
        if (Interrupted() != 0) {
            if (ShowProgress())
                std::fputc('\n', stderr);
            StopIfInterrupted("download: interrupted after " + std::to_string(done) + " of " +
                              std::to_string(data.size()) + " bytes");
        }
        size_t left = data.size() - done;
        uint32_t count = static_cast<uint32_t>(left < size_t{MAX_BLOCK_BYTES} ? left : size_t{MAX_BLOCK_BYTES});
        int sent = Send0025Block(reinterpret_cast<const uint8_t *>(data.data()) + done, count);
        if (sent <= 0)
            DeviceFailed("download at byte " + std::to_string(done) + " of " + std::to_string(data.size()));
        done += static_cast<size_t>(sent);
        Progress(done, data.size());
    }
    WaitForStatus();
    if (g_style.json)
        WriteStdout(JsonLine({{"command", "download"}, {"bytes", data.size()}}));
    return EXIT_OK;
}

} // namespace cli
