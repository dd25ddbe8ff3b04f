#include "decoder/sanity_check.h"

#include <cstring>

#include "decoder/records.h"

void decode_sanity_check_init()
{
    syncinfo.guard = GUARD_VALUE;
    bsi.guard = GUARD_VALUE;
    audblk.guard = GUARD_VALUE;
    audblk.guard2 = GUARD_VALUE;
    audblk.guard3 = GUARD_VALUE;
}

// Bins 253..255 are used by no valid block: anything there means a stage ran past its range.
static unsigned clear_unused_bins(u16 *row)
{
    if (row[253] | row[254] | row[255]) {
        row[253] = row[254] = row[255] = 0;
        return 1;
    }
    return 0;
}

// Bins 252..255 of a row in one load, bin 252 masked off: nonzero when 253..255 are not clear.
static inline uint64_t unused_bins(const u16 *row)
{
    static const u16 kUnusedOnly[4] = {0, 0xFFFF, 0xFFFF, 0xFFFF};
    uint64_t bins, mask;
    memcpy(&bins, row + 252, sizeof bins);
    memcpy(&mask, kUnusedOnly, sizeof mask);
    return bins & mask;
}

// True when none of the checks below can find anything: the usual case, six times per block,
// tested with few loads and no branch per row. (The width test looks at all five channels, so
// it may send a sound record to the full check, never the other way.)
static bool records_look_sound()
{
    uint64_t bins = unused_bins(audblk.exp_cpl) | unused_bins(audblk.bap_cpl) | unused_bins(audblk.cplmant);
    for (int ch = 0; ch < 5; ch++)
        bins |= unused_bins(audblk.exp_fbw[ch]) | unused_bins(audblk.bap_fbw[ch]) |
                unused_bins(audblk.chmant[ch]);
    const u32 guards = (syncinfo.guard ^ GUARD_VALUE) | (bsi.guard ^ GUARD_VALUE) |
                       (audblk.guard ^ GUARD_VALUE) | (audblk.guard2 ^ GUARD_VALUE) |
                       (audblk.guard3 ^ GUARD_VALUE);
    unsigned wide = 0;
    for (int ch = 0; ch < 5; ch++)
        wide |= audblk.chbwcod[ch] > 60;
    return (bins | guards | wide) == 0;
}

unsigned decode_sanity_check()
{
    if (records_look_sound())
        return 0;
    unsigned errors = 0;
    errors += syncinfo.guard != GUARD_VALUE;
    errors += bsi.guard != GUARD_VALUE;
    errors += audblk.guard != GUARD_VALUE;
    errors += audblk.guard2 != GUARD_VALUE;
    errors += audblk.guard3 != GUARD_VALUE;
    for (int ch = 0; ch < 5; ch++) {
        errors += clear_unused_bins(audblk.exp_fbw[ch]);
        errors += clear_unused_bins(audblk.bap_fbw[ch]);
        errors += clear_unused_bins(audblk.chmant[ch]);
    }
    errors += clear_unused_bins(audblk.exp_cpl);
    errors += clear_unused_bins(audblk.bap_cpl);
    errors += clear_unused_bins(audblk.cplmant);
    for (u16 ch = 0; ch < bsi.nfchans && ch < 5; ch++) {
        if (!audblk.chincpl[ch] && audblk.chbwcod[ch] > 60) {
            audblk.chbwcod[ch] = 60;
            errors++;
        }
    }
    return errors;
}
