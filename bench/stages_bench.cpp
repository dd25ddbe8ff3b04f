// Per-stage decode cost, per AC-3 frame (six blocks), on a real stream.
//
// Each iteration decodes one frame with DecodeAc3, the driver's own loop, built with its stage
// hook (SORVIL_STAGE_HOOK): the hook reads the clock at the end of every stage, and the time of
// the stages being measured is the iteration's (manual) time. The stream is
// $SORVIL_BENCH_STREAM, or the 5.1 448 kbit/s fixture; it is reopened, untimed, whenever it
// ends. The figures are printed on standard error.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <unistd.h>

#include "decoder/driver.h"
#include "output/listening.h"
#include "settings/preferences.h"

#ifndef SORVIL_STAGE_HOOK
#error "stages_bench needs the driver built with SORVIL_STAGE_HOOK"
#endif

namespace {

using Clock = std::chrono::steady_clock;

std::string stream_path()
{
    const char *p = getenv("SORVIL_BENCH_STREAM");
    return p && *p ? p : std::string(SORVIL_FIXTURES) + "/a3_2_lfe_48k_448.ac3";
}

// The time since the previous stage ended, added to the stage that has just ended.
struct StageTimes {
    Clock::time_point last;
    double seconds[STAGE_COUNT];
    unsigned spans[STAGE_COUNT];
};

void stage_ended(decode_stage done, void *user)
{
    StageTimes &t = *static_cast<StageTimes *>(user);
    const Clock::time_point now = Clock::now();
    t.seconds[done] += std::chrono::duration<double>(now - t.last).count();
    t.spans[done]++;
    t.last = now;
}

bool stream_open = false;
char pcm[kFrameBytes];

// Decodes the next frame into t (reset first), reopening the stream at its end; false when it
// cannot be opened.
bool decode_frame(StageTimes &t)
{
    t = StageTimes{};
    for (;;) {
        if (!stream_open) {
            set_stage_hook(nullptr, nullptr);
            if (!OpenAc3(stream_path().c_str()))
                return false;
            stream_open = true;
        }
        set_stage_hook(stage_ended, &t);
        t.last = Clock::now();
        const int rc = DecodeAc3(pcm);
        set_stage_hook(nullptr, nullptr);
        if (rc == 0)
            return true;
        stream_open = false;  // the driver has closed it
    }
}

// The cost of one clock read.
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

// The stages each benchmark times, as bits of (1 << decode_stage).
constexpr int bit(decode_stage s) { return 1 << s; }

void BM_stage(benchmark::State &state)
{
    const int stages = int(state.range(0));
    const double overhead = clock_overhead();
    StageTimes t;
    for (auto _ : state) {
        if (!decode_frame(t)) {
            state.SkipWithError("cannot open the stream");
            return;
        }
        // Each span is bounded by two clock reads and so holds about one read's cost.
        double elapsed = 0;
        for (int s = 0; s < STAGE_COUNT; s++)
            if (stages & (1 << s))
                elapsed += t.seconds[s] - t.spans[s] * overhead;
        state.SetIterationTime(elapsed > 0 ? elapsed : 0);
    }
    state.SetLabel("per frame");
}

void BM_whole_frame(benchmark::State &state)
{
    for (auto _ : state) {
        if (!stream_open && !OpenAc3(stream_path().c_str())) {
            state.SkipWithError("cannot open the stream");
            return;
        }
        stream_open = true;
        if (DecodeAc3(pcm) != 0)
            stream_open = false;  // the driver closed it
    }
    state.SetLabel("per frame, DecodeAc3");
}

// The listening controls of each listening benchmark, by its argument.
listening_s listening_of(int64_t which)
{
    listening_s l;
    switch (which) {
    case 1: l.drc = drc_mode::line; break;
    case 2: l.drc = drc_mode::heavy; break;
    case 3: l.dialogue_level = -20; break;
    case 4: l.fold = fold_down::loro; break;
    case 5: l.fold = fold_down::ltrt; break;
    case 6: l.fold = fold_down::stream; break;
    case 7:
        l.drc = drc_mode::line;
        l.drc_cut = 50;
        l.drc_boost = 30;
        l.dialogue_level = -24;
        l.fold = fold_down::ltrt;
        break;
    default: break;
    }
    return l;
}

// A whole frame with the listening controls of the argument: 0 the defaults, 1 line mode,
// 2 heavy, 3 a dialogue level, 4 Lo/Ro, 5 Lt/Rt, 6 the stream's fold-down, 7 all at once.
void BM_listening(benchmark::State &state)
{
    set_listening(listening_of(state.range(0)));
    BM_whole_frame(state);
    set_listening(listening_s());
}

// The level control stage alone, with a dynamic range mode and a dialogue level on.
void BM_levels(benchmark::State &state)
{
    set_listening(listening_of(7));
    BM_stage(state);
    set_listening(listening_s());
}

}  // namespace

// A fixed number of frames each: with manual time, a minimum time would take as many frames as
// it takes a cheap stage to add up to it, each frame costing a whole decode.
constexpr int kFrames = 3000;
BENCHMARK(BM_stage)->Arg(bit(STAGE_PARSE))->Name("parse")->UseManualTime()->Iterations(kFrames);
BENCHMARK(BM_stage)->Arg(bit(STAGE_EXPONENTS))->Name("exponents")->UseManualTime()->Iterations(kFrames);
BENCHMARK(BM_stage)
    ->Arg(bit(STAGE_BIT_ALLOCATION))
    ->Name("bit_allocation")
    ->UseManualTime()
    ->Iterations(kFrames);
BENCHMARK(BM_stage)->Arg(bit(STAGE_MANTISSAS))->Name("mantissas")->UseManualTime()->Iterations(kFrames);
BENCHMARK(BM_stage)
    ->Arg(bit(STAGE_DECOUPLING) | bit(STAGE_REMATRIX))
    ->Name("decoupling")
    ->UseManualTime()
    ->Iterations(kFrames);
BENCHMARK(BM_stage)->Arg(bit(STAGE_TRANSFORM))->Name("transform")->UseManualTime()->Iterations(kFrames);
BENCHMARK(BM_stage)->Arg(bit(STAGE_DOWNMIX))->Name("downmix")->UseManualTime()->Iterations(kFrames);
BENCHMARK(BM_stage)->Arg(bit(STAGE_CHECK))->Name("sanity_check")->UseManualTime()->Iterations(kFrames);
BENCHMARK(BM_levels)->Arg(bit(STAGE_LEVELS))->Name("levels")->UseManualTime()->Iterations(kFrames);
BENCHMARK(BM_whole_frame)->Name("whole_frame")->Iterations(kFrames);
BENCHMARK(BM_listening)->DenseRange(0, 7)->Name("listening")->Iterations(kFrames);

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
