// Per-stage decode cost, per AC-3 frame (six blocks), on a real stream.
//
// Each iteration decodes one whole frame through the same stages, in the same order, as the
// driver; only the calls of the stage being measured are timed (manual time), so every stage
// sees the data it sees in a real decode. The stream is $SORVIL_BENCH_STREAM, or the 5.1
// 448 kbit/s fixture; it is reopened, untimed, whenever it ends. The figures are printed on
// standard error.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <unistd.h>

#include "decoder/bit_allocate.h"
#include "decoder/bitstream.h"
#include "decoder/driver.h"
#include "decoder/exponent.h"
#include "decoder/imdct.h"
#include "decoder/mantissa.h"
#include "decoder/parse.h"
#include "decoder/records.h"
#include "decoder/rematrix.h"
#include "decoder/uncouple.h"
#include "output/downmix.h"
#include "settings/preferences.h"

namespace {

enum Stage { PARSE, EXPONENTS, BIT_ALLOCATION, MANTISSAS, DECOUPLING, TRANSFORM, DOWNMIX, NONE };

using Clock = std::chrono::steady_clock;

std::string stream_path()
{
    const char *p = getenv("SORVIL_BENCH_STREAM");
    return p && *p ? p : std::string(SORVIL_FIXTURES) + "/a3_2_lfe_48k_448.ac3";
}

bool stream_open = false;
bool header_pending = false;  // OpenAc3 has read the first frame's header
int16_t pcm[6 * 512];

bool open_stream()
{
    if (!OpenAc3(stream_path().c_str()))
        return false;
    stream_open = true;
    header_pending = true;
    return true;
}

bool next_header()
{
    if (header_pending) {
        header_pending = false;
        return true;
    }
    audblk = audblk_blank;
    for (;;) {
        if (find_syncword(bs) < 0 || !bs->file)
            return false;
        bsi = bsi_blank;
        parse_syncinfo(&syncinfo, bs);
        if (syncinfo.fscod == 3 || syncinfo.frmsizecod >= 38)
            continue;
        parse_bsi(&bsi, bs);
        return true;
    }
}

// Runs the stage's calls, adding their time to elapsed when it is the measured one.
template <typename F>
inline void run(Stage s, Stage measured, double &elapsed, F &&f)
{
    if (s != measured) {
        f();
        return;
    }
    auto t0 = Clock::now();
    f();
    elapsed += std::chrono::duration<double>(Clock::now() - t0).count();
}

// Decodes one frame; false when the stream has ended (then nothing was decoded).
bool decode_frame(Stage measured, double &elapsed)
{
    if (!stream_open && !open_stream())
        return false;
    bool have = false;
    run(PARSE, measured, elapsed, [&] { have = next_header(); });
    if (!have) {
        CloseAc3();
        stream_open = false;
        return false;
    }
    memset(&stream_coeffs, 0, sizeof stream_coeffs);
    uint32_t exp_errors = 0;
    for (u16 blk = 0; blk < 6; blk++) {
        run(PARSE, measured, elapsed, [&] { parse_audblk(&bsi, &audblk, bs, blk); });
        if (decode_sanity_check() > 1)
            break;
        run(EXPONENTS, measured, elapsed, [&] { exp_errors += exponent_unpack(&bsi, &audblk); });
        if (decode_sanity_check() > 1 || exp_errors > 2)
            break;
        run(BIT_ALLOCATION, measured, elapsed, [&] { bit_allocate(syncinfo.fscod, &bsi, &audblk); });
        if (decode_sanity_check() > 1)
            break;
        run(MANTISSAS, measured, elapsed, [&] { mantissa_unpack(&bsi, &audblk, bs); });
        if (decode_sanity_check() > 1)
            break;
        run(DECOUPLING, measured, elapsed, [&] {
            uncouple(&bsi, &audblk, &stream_coeffs);
            if (bsi.acmod == 2)
                rematrix(&audblk, &stream_coeffs);
        });
        if (decode_sanity_check() > 1)
            break;
        run(TRANSFORM, measured, elapsed, [&] { imdct(&bsi, &audblk, &stream_coeffs, &stream_samples); });
        if (decode_sanity_check() > 1)
            break;
        run(DOWNMIX, measured, elapsed, [&] { downmix(&stream_samples, pcm, &bsi); });
        if (blk == 5)
            run(PARSE, measured, elapsed, [&] { parse_auxdata(&syncinfo, bs); });
    }
    return true;
}

// The cost of reading the clock twice, taken off each timed call.
double clock_overhead()
{
    static double overhead = -1;
    if (overhead < 0) {
        const int n = 100000;
        auto t0 = Clock::now();
        for (int i = 0; i < n; i++)
            benchmark::DoNotOptimize(Clock::now());
        overhead = std::chrono::duration<double>(Clock::now() - t0).count() / n;
    }
    return overhead;
}

// Timed calls per frame of each stage: one per block, plus the frame header and the frame end
// for parsing.
double calls_per_frame(Stage s) { return s == PARSE ? 8 : 6; }

void BM_stage(benchmark::State &state)
{
    const Stage stage = Stage(state.range(0));
    const double overhead = clock_overhead() * (stage == NONE ? 0 : calls_per_frame(stage));
    for (auto _ : state) {
        double elapsed = 0;
        while (!decode_frame(stage, elapsed)) {
            if (!stream_open && !open_stream()) {
                state.SkipWithError("cannot open the stream");
                return;
            }
        }
        if (stage == NONE) {
            // Whole frame through the driver.
            continue;
        }
        state.SetIterationTime(elapsed > overhead ? elapsed - overhead : 0);
    }
    state.SetLabel("per frame");
}

void BM_whole_frame(benchmark::State &state)
{
    static char out[6144];
    for (auto _ : state) {
        if (!stream_open && !open_stream()) {
            state.SkipWithError("cannot open the stream");
            return;
        }
        header_pending = false;
        if (DecodeAc3(out) != 0)
            stream_open = false;  // the driver closed it
    }
    state.SetLabel("per frame, DecodeAc3");
}

}  // namespace

// A fixed number of frames each: with manual time, a minimum time would take as many frames as
// it takes a cheap stage to add up to it, each frame costing a whole decode.
constexpr int kFrames = 3000;
BENCHMARK(BM_stage)->Arg(PARSE)->Name("parse")->UseManualTime()->Iterations(kFrames);
BENCHMARK(BM_stage)->Arg(EXPONENTS)->Name("exponents")->UseManualTime()->Iterations(kFrames);
BENCHMARK(BM_stage)->Arg(BIT_ALLOCATION)->Name("bit_allocation")->UseManualTime()->Iterations(kFrames);
BENCHMARK(BM_stage)->Arg(MANTISSAS)->Name("mantissas")->UseManualTime()->Iterations(kFrames);
BENCHMARK(BM_stage)->Arg(DECOUPLING)->Name("decoupling")->UseManualTime()->Iterations(kFrames);
BENCHMARK(BM_stage)->Arg(TRANSFORM)->Name("transform")->UseManualTime()->Iterations(kFrames);
BENCHMARK(BM_stage)->Arg(DOWNMIX)->Name("downmix")->UseManualTime()->Iterations(kFrames);
BENCHMARK(BM_whole_frame)->Name("whole_frame")->Iterations(kFrames);

int main(int argc, char **argv)
{
    // Never the user's settings but those of a fresh install (the output gain at its default),
    // as sorvil-play has them in bench/run.sh. With no path the record is not saved either.
    ThePrefs.PrefsDataFile.clear();
    ThePrefs.Init();
    benchmark::Initialize(&argc, argv);
    // The decoder prints its end-of-stream diagnostics on standard output: the figures go to
    // standard error, so that the two can be told apart.
    benchmark::ConsoleReporter reporter(isatty(2) ? benchmark::ConsoleReporter::OO_Defaults
                                                  : benchmark::ConsoleReporter::OO_None);
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (stream_open)
        CloseAc3();
    return 0;
}
