/*
 * Makes repeatable damaged copies of a byte vector, leaving the input as it was. apply maps a name
 * to one of three primitives with fixed sizes, and the flips draw both position and value from one
 * seeded generator.
 */
#include "support/damage.h"

namespace damage {

namespace {

// A small generator of our own, so that the damage is the same on every machine.
struct Lcg {
    uint64_t state;
    explicit Lcg(uint32_t seed) : state(seed * 6364136223846793005ull + 1442695040888963407ull) {}
    uint32_t next()
    {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The low bits of a generator modulo 2^64 repeat after short periods, so the top 31 are
        // used.
        return uint32_t(state >> 33);
    }
};

}  // namespace

const char *const kKinds[5] = {"flip300", "flip2000", "flip20000", "zeros4k", "cut2k"};

std::vector<uint8_t> flip_bytes(const std::vector<uint8_t> &bytes, unsigned one_in, size_t from,
                                uint32_t seed)
{
    std::vector<uint8_t> out = bytes;
    Lcg rng(seed);
    // A hit takes a second draw for the XOR value, so changing the order or number of draws moves
    // all later damage. one_in is a divisor and must not be 0.
    for (size_t i = from; i < out.size(); i++)
        if (rng.next() % one_in == 0)
            out[i] ^= uint8_t(1 + rng.next() % 255);
    return out;
}

std::vector<uint8_t> zero_burst(const std::vector<uint8_t> &bytes, size_t at, size_t length)
{
    std::vector<uint8_t> out = bytes;
    for (size_t i = at; i < at + length && i < out.size(); i++)
        out[i] = 0;
    return out;
}

std::vector<uint8_t> cut(const std::vector<uint8_t> &bytes, size_t at, size_t length)
{
    std::vector<uint8_t> out = bytes;
    // The end is clamped: cutting 2048 bytes at 1500 of 3000 leaves the first 1500.
    if (at < out.size())
        out.erase(out.begin() + at, out.begin() + (at + length < out.size() ? at + length : out.size()));
    return out;
}

std::vector<uint8_t> apply(const std::string &kind, const std::vector<uint8_t> &bytes, uint32_t seed)
{
    // Flips start at byte 1024, so a shorter input comes back unchanged.
    if (kind == "flip300")
        return flip_bytes(bytes, 300, 1024, seed);
    if (kind == "flip2000")
        return flip_bytes(bytes, 2000, 1024, seed);
    if (kind == "flip20000")
        return flip_bytes(bytes, 20000, 1024, seed);
    if (kind == "zeros4k")
        return zero_burst(bytes, bytes.size() / 2, 4096);
    if (kind == "cut2k")
        return cut(bytes, bytes.size() / 2, 2048);
    return bytes;
}

}  // namespace damage
