// Damage as a scratched disc or a broken download does it, for the concealment tests: bytes
// flipped at a density, a burst of zeros, a cut. Each returns a damaged copy; the same
// arguments give the same damage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace damage {

// On average one byte in `one_in` from `from` on is changed (XOR with a value from 1 to 255),
// at positions drawn from `seed`.
std::vector<uint8_t> flip_bytes(const std::vector<uint8_t> &bytes, unsigned one_in, size_t from,
                                uint32_t seed);

// `length` bytes from `at` set to zero.
std::vector<uint8_t> zero_burst(const std::vector<uint8_t> &bytes, size_t at, size_t length);

// `length` bytes from `at` removed.
std::vector<uint8_t> cut(const std::vector<uint8_t> &bytes, size_t at, size_t length);

// One kind of damage by name: "flip300", "flip2000", "flip20000" (bytes flipped, from the
// first KiB on), "zeros4k" (4 KiB of zeros in the middle), "cut2k" (2 KiB cut from the middle).
std::vector<uint8_t> apply(const std::string &kind, const std::vector<uint8_t> &bytes, uint32_t seed = 1);
extern const char *const kKinds[5];

}  // namespace damage
