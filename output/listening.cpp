#include "output/listening.h"

#include <atomic>
#include <mutex>

namespace {

// Set by any thread under the lock; the decode thread copies it when `changed` says so, so
// the frame loop costs one relaxed load when nothing changed.
std::mutex setting_lock;
listening_s setting;
std::atomic<bool> changed{false};

listening_s in_use;  // the decode thread's alone

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

listening_s listening_in_range(const listening_s &w)
{
    listening_s r = w;
    if (int32_t(w.drc) < 0 || int32_t(w.drc) > int32_t(drc_mode::heavy))
        r.drc = drc_mode::off;
    r.drc_cut = clamp(w.drc_cut, 0, 100);
    r.drc_boost = clamp(w.drc_boost, 0, 100);
    if (w.dialogue_level > kDialogueLevelHighest)
        r.dialogue_level = 0;
    else if (w.dialogue_level < kDialogueLevelLowest)
        r.dialogue_level = kDialogueLevelLowest;
    if (int32_t(w.fold) < 0 || int32_t(w.fold) > int32_t(fold_down::stream))
        r.fold = fold_down::design;
    if (int32_t(w.dual) < 0 || int32_t(w.dual) > int32_t(dual_mono::second))
        r.dual = dual_mono::both;
    return r;
}

void set_listening(const listening_s &wanted)
{
    const listening_s r = listening_in_range(wanted);
    std::lock_guard<std::mutex> hold(setting_lock);
    setting = r;
    changed.store(true, std::memory_order_release);
}

listening_s listening_setting()
{
    std::lock_guard<std::mutex> hold(setting_lock);
    return setting;
}

const listening_s &listening_in_use() { return in_use; }

void refresh_listening()
{
    if (!changed.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> hold(setting_lock);
    changed.store(false, std::memory_order_relaxed);
    in_use = setting;
}
