// The byte queue and the AC-3 bit reader that pulls from it.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "decoder/bitstream.h"
#include "decoder/driver.h"
#include "demux/demux_queue.h"
#include "support/byte_stream.h"

namespace {

std::vector<uint8_t> iota_bytes(size_t n, uint8_t first = 1)
{
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST(DemuxQueue, AppendWrapsAroundTheEndOfStorageAndPullsInOrder)
{
    demux_buffer q;
    std::vector<uint8_t> fill(demux_buffer::kCapacity - 2, 0);
    // Move both positions to two bytes before the end.
    for (size_t done = 0; done < fill.size(); done += 8192) {
        int32_t n = int32_t(std::min<size_t>(8192, fill.size() - done));
        ASSERT_EQ(q.push_data(fill.data(), n), n);
        std::vector<uint8_t> sink(n);
        ASSERT_EQ(q.pull_data(sink.data(), n), n);
    }
    ASSERT_EQ(q.write_pos, demux_buffer::kCapacity - 2);

    const auto five = iota_bytes(5);
    EXPECT_EQ(q.push_data(five.data(), 5), 5);
    EXPECT_EQ(q.write_pos, 3);
    EXPECT_EQ(0, memcmp(q.storage + demux_buffer::kCapacity - 2, five.data(), 2));
    EXPECT_EQ(0, memcmp(q.storage, five.data() + 2, 3));
    uint8_t out[5];
    EXPECT_EQ(q.pull_data(out, 5), 5);
    EXPECT_EQ(0, memcmp(out, five.data(), 5));
    EXPECT_EQ(q.count, 0);
}

TEST(DemuxQueue, AcceptsAppendsOnlyWhileAtMostHalfFull)
{
    demux_buffer q;
    std::vector<uint8_t> block(demux_buffer::kAcceptLimit, 7);
    ASSERT_EQ(q.push_data(block.data(), int32_t(block.size())), demux_buffer::kAcceptLimit);
    EXPECT_EQ(q.push_data(block.data(), 1), 1) << "count 16384 still accepts";
    EXPECT_EQ(q.push_data(block.data(), 1), -2) << "count 16385 refuses";
    EXPECT_EQ(q.count, demux_buffer::kAcceptLimit + 1);
}

TEST(DemuxQueue, RoutingAnswersInWholeItems)
{
    g_ac3demuxQ.clear();
    const auto bytes = iota_bytes(6);
    EXPECT_EQ(s_fwrite(bytes.data(), 1, 6, nullptr), 6u);
    EXPECT_EQ(s_fwrite(bytes.data(), 1, 0, nullptr), 0u);
    EXPECT_EQ(g_ac3demuxQ.count, 6);
    uint8_t out[4];
    EXPECT_EQ(my_fread(out, 4, 1, stdin), 1u) << "four bytes queued: no refill needed";
    EXPECT_EQ(g_ac3demuxQ.count, 2);
    g_ac3demuxQ.clear();
}

TEST(DemuxQueue, RawFileOfTenBytesGivesTwoWordsThenTheShortSupply)
{
    const auto bytes = iota_bytes(10);
    std::string path = write_temp_file("ten.bin", bytes);
    g_fUseDemuxer = 0;
    g_ac3demuxQ.clear();
    g_pInfile = fopen(path.c_str(), "rb");
    ASSERT_TRUE(g_pInfile);
    reset_autofillhandler();
    g_ac3demuxQ.set_autofill_mode(1);
    uint8_t w[4];
    testing::internal::CaptureStdout();
    EXPECT_EQ(my_fread(w, 4, 1, g_pInfile), 1u);
    EXPECT_EQ(w[0], 1);
    EXPECT_EQ(my_fread(w, 4, 1, g_pInfile), 1u);
    EXPECT_EQ(w[0], 5);
    EXPECT_EQ(my_fread(w, 4, 1, g_pInfile), 0u);
    std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("request was 4, could only supply 2"), std::string::npos) << said;
    EXPECT_EQ(g_ac3demuxQ.count, 0) << "the bytes of the incomplete item are taken all the same";
    fclose(g_pInfile);
    g_pInfile = nullptr;
}

TEST(BitReader, ReadsFieldsAcrossWordBoundaries)
{
    bitstream_s *r = open_bits({0x0B, 0x77, 0xA5, 0x3C, 0xF0, 0x0F, 0x81, 0x7E, 0x12, 0x34, 0x56, 0x78});
    ASSERT_TRUE(r);
    EXPECT_EQ(bitstream_get(r, 16), 0x0B77u);
    EXPECT_EQ(bitstream_get(r, 0), 0u);
    EXPECT_EQ(r->total_bits, 16u);
    EXPECT_EQ(bitstream_get(r, 13), 0xA53Cu >> 3);
    ASSERT_EQ(r->bits_left, 3u);
    // 3 bits left (100) joined with the top 7 bits of the next word (1111000).
    EXPECT_EQ(bitstream_get(r, 10), (0x4u << 7) | 0x78u);
    EXPECT_EQ(r->bits_left, 25u);
    EXPECT_EQ(bitstream_get(r, 25), 0xF00F817Eu & 0x1FFFFFFu);
    // Exactly the bits of a whole word: returns it and loads the next word at once.
    EXPECT_EQ(r->bits_left, 32u);
    EXPECT_EQ(bitstream_get(r, 32), 0x12345678u);
    EXPECT_EQ(r->total_bits, 16u + 13 + 10 + 25 + 32);
    close_bits(r);
}

TEST(BitReader, TenBytesDeliverTwoWordsAndThenTheInputEnds)
{
    testing::internal::CaptureStdout();
    bitstream_s *r = open_bits(iota_bytes(10));
    ASSERT_TRUE(r);
    EXPECT_EQ(bitstream_get(r, 32), 0x01020304u);
    EXPECT_TRUE(r->file != nullptr);
    EXPECT_EQ(bitstream_get(r, 32), 0x05060708u);
    EXPECT_EQ(r->file, nullptr) << "the load after the second word finds only two bytes";
    EXPECT_EQ(r->bits_left, 0u);
    bitstream_get(r, 7);  // reads after the end are harmless
    testing::internal::GetCapturedStdout();
    close_bits(r);
}

TEST(BitReader, SyncSearchCountsTheSyncWordAsTheFrameStart)
{
    bitstream_s *r = open_bits({0x00, 0x0B, 0x77, 0x12, 0x34, 0xC0, 0x00, 0x00, 0, 0, 0, 0});
    ASSERT_TRUE(r);
    EXPECT_EQ(find_syncword(r), 8);
    EXPECT_EQ(bitstream_get(r, 16), 0x1234u);
    EXPECT_EQ(bitstream_get(r, 2), 3u);
    EXPECT_EQ(r->total_bits, 34u);
    close_bits(r);
}

TEST(BitReader, SyncSearchGivesUpOnlyWhenTheInputIsGone)
{
    testing::internal::CaptureStdout();
    std::vector<uint8_t> bytes(5000, 0);
    bytes[4990] = 0x0B;  // a sync word near the very end is still found
    bytes[4991] = 0x77;
    bitstream_s *r = open_bits(bytes);
    EXPECT_EQ(find_syncword(r), 4990 * 8);
    EXPECT_EQ(find_syncword(r), -1);
    testing::internal::GetCapturedStdout();
    close_bits(r);
}

}  // namespace
