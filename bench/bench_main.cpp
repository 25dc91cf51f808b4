// hidctl-bench: host cost of each operation against a zero-cost hidapi, beside a baseline loop
// that makes the same hid_write / hid_read_timeout calls with no library around them. Prints
// Google Benchmark's figures, then one table: library, baseline, ratio, cost per report.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "link/link.h"
#include "mem_hidapi.h"
#include "operations.h"

namespace {

// Makes all the writes first and then all the reads, whatever order an operation mixes them in;
// the hidapi used here never waits, so the number of calls is what counts. DoNotOptimize keeps
// each result alive so the loops are not removed.
void RawCalls(uint64_t writes, uint64_t reads)
{
    unsigned char out[65] = {};
    unsigned char in[65];
    for (uint64_t i = 0; i < writes; ++i)
        benchmark::DoNotOptimize(hid_write(mem::device(), out, sizeof out));
    for (uint64_t i = 0; i < reads; ++i)
        benchmark::DoNotOptimize(hid_read_timeout(mem::device(), in, sizeof in, 2000));
    benchmark::ClobberMemory();
}

// Builds the key that joins registration, reporter and table, so it must be unique per operation:
// Send0025Block with size 126 gives Send0025Block/126, and size 0 gives the bare name.
std::string Name(const bench::Operation &op)
{
    return op.size ? std::string(op.name) + "/" + std::to_string(op.size) : op.name;
}

struct Row {
    double library_ns = 0;
    double baseline_ns = 0;
    uint64_t reports = 0;
};

class TableReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, Row> rows;

    // Files each time under the name without its four-character prefix, so the lib: and raw: runs
    // of one operation meet in one row, then passes the runs on so the usual figures still print.
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            std::string name = run.benchmark_name();
            double ns = run.GetAdjustedRealTime();
            if (name.rfind("lib:", 0) == 0)
                rows[name.substr(4)].library_ns = ns;
            else if (name.rfind("raw:", 0) == 0)
                rows[name.substr(4)].baseline_ns = ns;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv)
{
    HidLinkInit();
    HidLinkOpen(); // prints the IDs and the one in-memory device

    std::map<std::string, uint64_t> reports;
    for (const bench::Operation &op : bench::Operations()) {
        std::string name = Name(op);
        // UploadTableA/32 has 5 writes and 4 reads, so its time is later divided by 9.
        reports[name] = op.writes + op.reads;
        benchmark::RegisterBenchmark(("lib:" + name).c_str(), [op](benchmark::State &state) {
            // Runs before the timed loop, so filling a table does not count towards the library's
            // time.
            op.setup(op.size);
            for (auto _ : state)
                benchmark::DoNotOptimize(op.run(op.size));
        });
        benchmark::RegisterBenchmark(("raw:" + name).c_str(), [op](benchmark::State &state) {
            for (auto _ : state)
                RawCalls(op.writes, op.reads);
        });
    }
    benchmark::Initialize(&argc, argv);
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n%-22s %12s %12s %8s %10s %12s\n", "operation", "library ns", "baseline ns",
                "ratio", "reports", "ns/report");
    for (const bench::Operation &op : bench::Operations()) {
        std::string name = Name(op);
        const Row &row = reporter.rows[name];
        // A benchmark left out by a filter has no time, and the lookup above has just created its
        // row with zeros; skipping it also avoids a division by zero.
        if (row.library_ns == 0 || row.baseline_ns == 0)
            continue;
        std::printf("%-22s %12.1f %12.1f %8.2f %10llu %12.2f\n", name.c_str(), row.library_ns,
                    row.baseline_ns, row.library_ns / row.baseline_ns,
                    static_cast<unsigned long long>(reports[name]),
                    row.library_ns / static_cast<double>(reports[name]));
    }
    HidLinkClose();
    return 0;
}
