// Feeds test bytes to the AC-3 bit reader through a temporary file, the way a raw stream
// reaches it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct bitstream_s;

// Writes bytes to a file in the test folder and returns its path.
std::string write_temp_file(const std::string &name, const std::vector<uint8_t> &bytes);

// Opens the bit reader over bytes as a raw stream; close with close_bits.
bitstream_s *open_bits(const std::vector<uint8_t> &bytes);
void close_bits(bitstream_s *bs);

// MSB-first bit packer for building fields.
class BitPacker {
public:
    void put(uint32_t value, unsigned bits);
    void align_to(unsigned multiple_of_bits);
    std::vector<uint8_t> bytes() const;  // pads the last byte with zeros
    size_t bit_count() const { return nbits_; }

private:
    std::vector<uint8_t> data_;
    size_t nbits_ = 0;
};
