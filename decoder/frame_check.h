// A frame's two check words: each makes the CRC of its part of the frame zero.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-16 with generator x^16 + x^15 + x^2 + 1, most significant bit first, no final inversion.
uint16_t frame_crc16(const uint8_t *data, size_t size, uint16_t crc = 0);
// The same by tables alone, byte by byte: what the faster ways are checked against.
uint16_t frame_crc16_tables(const uint8_t *data, size_t size, uint16_t crc = 0);

// Bytes in the first part of a frame of `words` 16-bit words: its first five eighths.
inline uint32_t frame_first_part_bytes(uint32_t words) { return 2 * ((words >> 1) + (words >> 3)); }

// What the check words say of a frame.
struct frame_check_s {
    bool first_ok;   // bytes 2 .. first part's end (crc1 up to five eighths)
    bool second_ok;  // the rest, ending with crc2
};

// frame holds the frame's bytes from its sync word on; `available` of its 2 * words bytes are
// there (fewer when the input ended inside it). A part not wholly available fails.
frame_check_s check_frame(const uint8_t *frame, uint32_t available, uint32_t words);
