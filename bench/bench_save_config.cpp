// One save of the preferences file against its floor: a plain write of the same
// bytes to a temporary file and a rename over the old one (no encoding, no flush
// to disk). Prints the ratio per list size.
#include "core/storage/preferences_file.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

fs::path bench_dir() {
    // The static is set once, on the first call, so the benchmarks and the clean-up in main share
    // one directory. mkdtemp writes the chosen name over the X's, which is why the template is a
    // writable array.
    static const fs::path dir = [] {
        char tmpl[] = "/tmp/qv-bench-save-XXXXXX";
        if (!::mkdtemp(tmpl)) std::abort();
        return fs::path(tmpl);
    }();
    return dir;
}

qv::Preferences record_with(int units) {
    qv::Preferences p;
    qv::UnitList list;
    for (int i = 0; i < units; ++i) {
        auto u = std::make_shared<qv::QuorvelUnit>(
            qv::QuorvelUnit::with_ip("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                                     std::to_string(i % 256)));
        u->set_mac_address("00:60:9f:a1:b2:c3");
        u->set_firmware("v2.4.15");
        u->set_hostname("PANEL-" + std::to_string(i));
        u->set_status("42%");
        list.push_back(u);
    }
    p.set_main_list(list);
    p.set_qrvl_password("secret");
    return p;
}

// Milliseconds by list size, filled by RatioReporter and paired up in main once the runs are over.
std::map<long, double> save_ms, floor_ms;

void BM_save_config(benchmark::State& state) {
    const qv::Preferences p = record_with(static_cast<int>(state.range(0)));
    const fs::path file = bench_dir() / "Quorvel_Updater.pkl";
    for (auto _ : state) qv::write_preferences_file(file, p);
}

// Where a save's time goes: encoding the record alone.
void BM_encode_only(benchmark::State& state) {
    const qv::Preferences p = record_with(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(qv::encode_preferences(p));
}

void BM_plain_write_rename(benchmark::State& state) {
    // Encoded before the timed loop, so the floor holds file work alone.
    const std::string bytes = qv::encode_preferences(record_with(static_cast<int>(state.range(0))));
    const fs::path file = bench_dir() / "plain.pkl";
    const fs::path tmp = bench_dir() / "plain.pkl.tmp";
    for (auto _ : state) {
        {
            // The inner block closes the stream, and so hands its buffered bytes to the system,
            // before the rename puts the file in place.
            std::ofstream out(tmp, std::ios::binary);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        fs::rename(tmp, file);
    }
}

// The sizes here and for the plain write must match, since main prints a ratio just for sizes
// found in both maps.
BENCHMARK(BM_save_config)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_encode_only)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_write_rename)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            // Aggregates such as a mean over repetitions are skipped; they would overwrite the
            // measured time under the same size.
            if (r.run_type != Run::RT_Iteration) continue;
            // "BM_save_config/1000" gives 1000. stol stops at the first character that is no
            // digit, so a suffix after the size does no harm.
            const long size = std::stol(r.benchmark_name().substr(r.benchmark_name().find('/') + 1));
            const double ms = r.GetAdjustedRealTime();  // the benchmarks report in milliseconds
            const std::string name = r.benchmark_name();
            if (name.rfind("BM_save_config", 0) == 0) save_ms[size] = ms;
            else if (name.rfind("BM_plain_write_rename", 0) == 0) floor_ms[size] = ms;
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nsave_config against a plain write + rename of the same bytes:\n");
    for (const auto& [size, ms] : save_ms)
        if (floor_ms.count(size))
            std::printf("  %6ld units: save %.2f ms, floor %.2f ms, ratio %.2f\n", size, ms, floor_ms[size],
                        ms / floor_ms[size]);
    std::error_code ec;
    // With the error_code overload a failed removal does not throw after the results are printed.
    fs::remove_all(bench_dir(), ec);
    benchmark::Shutdown();
}
