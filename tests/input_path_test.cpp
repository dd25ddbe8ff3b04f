// The byte queue and the AC-3 bit reader that pulls from it.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "decoder/bitstream.h"
#include "decoder/driver.h"
#include "demux/demux_queue.h"
#include "support/byte_stream.h"
#include "support/queue_probe.h"

namespace {

using probe = demux_buffer_probe;

// Counts up from first, so iota_bytes(5) is 1, 2, 3, 4, 5. Starting at 1 keeps the payload
// distinct from the zero bytes the tests use as filler.
std::vector<uint8_t> iota_bytes(size_t n, uint8_t first = 1)
{
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST(DemuxQueue, AppendWrapsAroundTheEndOfStorageAndPullsInOrder)
{
    demux_buffer q;
    // Filler for walking the ring forward. Pushing it in one go would run into the queue's accept
    // limit, so it goes in chunks of at most 8192 bytes, and each chunk is pulled again before the
    // next is pushed.
    std::vector<uint8_t> fill(demux_buffer::kCapacity - 2, 0);
    // Move both positions to two bytes before the end.
    for (size_t done = 0; done < fill.size(); done += 8192) {
        int32_t n = int32_t(std::min<size_t>(8192, fill.size() - done));
        ASSERT_EQ(q.push_data(fill.data(), n), n);
        std::vector<uint8_t> sink(n);
        ASSERT_EQ(q.pull_data(sink.data(), n), n);
    }
    // The checks below hold only from this position, so the test stops here if the walk ended
    // elsewhere.
    ASSERT_EQ(probe::write_pos(q), demux_buffer::kCapacity - 2);

    const auto five = iota_bytes(5);
    EXPECT_EQ(q.push_data(five.data(), 5), 5);
    // Two of the five bytes fill the end of storage and the other three go to its start, so the
    // write position is (kCapacity - 2 + 5) % kCapacity = 3.
    EXPECT_EQ(probe::write_pos(q), 3);
    EXPECT_EQ(0, memcmp(probe::storage(q) + demux_buffer::kCapacity - 2, five.data(), 2));
    EXPECT_EQ(0, memcmp(probe::storage(q), five.data() + 2, 3));
    uint8_t out[5];
    EXPECT_EQ(q.pull_data(out, 5), 5);
    EXPECT_EQ(0, memcmp(out, five.data(), 5));
    EXPECT_EQ(q.queued(), 0);
}

TEST(DemuxQueue, FourBytePullsAtTheEndOfStorage)
{
    // Ending exactly at the end of storage, and wrapping around it.
    for (int32_t before_end : {4, 3, 2, 1}) {
        SCOPED_TRACE(before_end);
        demux_buffer q;
        std::vector<uint8_t> fill(demux_buffer::kCapacity - before_end, 0);
        for (size_t done = 0; done < fill.size(); done += 8192) {
            int32_t n = int32_t(std::min<size_t>(8192, fill.size() - done));
            ASSERT_EQ(q.push_data(fill.data(), n), n);
            // Pulling back into fill is harmless: the bytes are zeros both ways, and only the
            // positions matter.
            ASSERT_EQ(q.pull_data(fill.data(), n), n);
        }
        const auto eight = iota_bytes(8);
        // Eight bytes make two pulls. The first meets the end of storage at a different byte for
        // each before_end, and the second shows that the position it left behind is right.
        ASSERT_EQ(q.push_data(eight.data(), 8), 8);
        uint8_t out[4];
        EXPECT_EQ(q.pull_data(out, 4), 4);
        EXPECT_EQ(0, memcmp(out, eight.data(), 4));
        // With before_end 4 the pull ends exactly at the end and the position must become 0, not
        // kCapacity. With before_end 1 it takes one byte there and three from the start, giving 3.
        EXPECT_EQ(probe::read_pos(q), (demux_buffer::kCapacity - before_end + 4) % demux_buffer::kCapacity);
        EXPECT_EQ(q.pull_data(out, 4), 4);
        EXPECT_EQ(0, memcmp(out, eight.data() + 4, 4));
        EXPECT_EQ(q.queued(), 0);
        EXPECT_EQ(probe::read_pos(q), probe::write_pos(q));
    }
}

TEST(DemuxQueue, AcceptsAppendsOnlyWhileAtMostHalfFull)
{
    demux_buffer q;
    std::vector<uint8_t> block(demux_buffer::kAcceptLimit, 7);
    // Fills the queue to exactly the limit, the last count at which an append is still taken.
    ASSERT_EQ(q.push_data(block.data(), int32_t(block.size())), demux_buffer::kAcceptLimit);
    EXPECT_EQ(q.push_data(block.data(), 1), 1) << "count 16384 still accepts";
    EXPECT_EQ(q.push_data(block.data(), 1), -2) << "count 16385 refuses";
    // One more than the limit: the byte accepted at the limit is counted, the refused one is not.
    EXPECT_EQ(q.queued(), demux_buffer::kAcceptLimit + 1);
}

// Counts the calls of the handler below. It is a global because the handler is a plain function
// with no context argument, so a test must set it to 0 before use.
int handler_calls = 0;
// Supplies eight bytes on the first call only. Later calls return 0 as well but leave area and
// *produced untouched, which stands for a source with nothing more to give.
int32_t eight_bytes_then_end(unsigned char *area, int32_t *produced)
{
    if (handler_calls++ == 0) {
        memset(area, 0xAB, 8);
        *produced = 8;
    }
    return 0;
}

TEST(DemuxQueue, AnEndedInputFillsNoMoreButItsBytesStayPullable)
{
    demux_buffer q;
    handler_calls = 0;
    q.set_autofill_handler(eight_bytes_then_end);
    q.set_autofill_mode(demux_buffer::kAutofillOn);
    uint8_t out[4];
    // The queue is empty, so this pull runs the handler once: eight bytes come in, four go out and
    // four stay queued for the checks after the end.
    ASSERT_EQ(q.pull_data(out, 4), 4) << "filled with eight bytes";
    q.end_input();
    EXPECT_TRUE(q.input_ended());
    EXPECT_EQ(q.take_run(4), nullptr) << "the reader pulls after the end, and so learns of it";
    EXPECT_EQ(q.pull_data(out, 4), 4) << "queued bytes are still supplied";
    testing::internal::CaptureStderr();
    // The queue is now empty and its input ended, so the pull comes up short without asking the
    // handler. The count of 1 below proves it.
    EXPECT_EQ(q.pull_data(out, 4), 0);
    EXPECT_EQ(q.drop_leading_zeros(), 0);
    EXPECT_EQ(handler_calls, 1) << "no fill after the end";
    // Clearing drops the ended mark but keeps the handler and the autofill mode, since the next
    // pull calls the handler again without either being set anew.
    q.clear();
    EXPECT_FALSE(q.input_ended()) << "ready for the next input";
    EXPECT_EQ(q.pull_data(out, 4), 0);
    EXPECT_EQ(handler_calls, 2) << "fills again";
    testing::internal::GetCapturedStderr();
    const uint8_t eight[8] = {};
    ASSERT_EQ(q.push_data(eight, 8), 8);
    EXPECT_NE(q.take_run(8), nullptr) << "live again";
}

TEST(DemuxQueue, RoutingAnswersInWholeItems)
{
    // This queue is global and shared with the other tests, so the test empties it before and
    // after.
    g_ac3demuxQ.clear();
    const auto bytes = iota_bytes(6);
    EXPECT_EQ(s_fwrite(bytes.data(), 1, 6, nullptr), 6u);
    EXPECT_EQ(s_fwrite(bytes.data(), 1, 0, nullptr), 0u);
    EXPECT_EQ(g_ac3demuxQ.queued(), 6);
    uint8_t out[4];
    EXPECT_EQ(my_fread(out, 4, 1, stdin), 1u) << "four bytes queued: no refill needed";
    EXPECT_EQ(g_ac3demuxQ.queued(), 2);
    g_ac3demuxQ.clear();
}

TEST(DemuxQueue, RawFileOfTenBytesGivesTwoWordsThenTheShortSupply)
{
    const auto bytes = iota_bytes(10);
    std::string path = write_temp_file("ten.bin", bytes);
    // Selects the raw file path, where the queue is refilled from g_pInfile. The file must be open
    // before the first my_fread, since that call triggers the fill.
    g_fUseDemuxer = 0;
    g_ac3demuxQ.clear();
    g_pInfile = fopen(path.c_str(), "rb");
    ASSERT_TRUE(g_pInfile);
    reset_autofillhandler();
    g_ac3demuxQ.set_autofill_mode(1);
    uint8_t w[4];
    testing::internal::CaptureStderr();
    EXPECT_EQ(my_fread(w, 4, 1, g_pInfile), 1u);
    EXPECT_EQ(w[0], 1);
    EXPECT_EQ(my_fread(w, 4, 1, g_pInfile), 1u);
    EXPECT_EQ(w[0], 5);
    // Ten bytes are two items of four with 9 and 10 left over. An incomplete item counts as none,
    // so the result is 0 and not a partial count.
    EXPECT_EQ(my_fread(w, 4, 1, g_pInfile), 0u);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("request was 4, could only supply 2"), std::string::npos) << said;
    EXPECT_EQ(g_ac3demuxQ.queued(), 0) << "the bytes of the incomplete item are taken all the same";
    fclose(g_pInfile);
    g_pInfile = nullptr;
}

TEST(BitReader, ReadsFieldsAcrossWordBoundaries)
{
    // The reader takes these as the big-endian words 0x0B77A53C, 0xF00F817E and 0x12345678. The
    // widths below are chosen to split and to exhaust them.
    bitstream_s *r = open_bits({0x0B, 0x77, 0xA5, 0x3C, 0xF0, 0x0F, 0x81, 0x7E, 0x12, 0x34, 0x56, 0x78});
    ASSERT_TRUE(r);
    EXPECT_EQ(bitstream_get(r, 16), 0x0B77u);
    // A field of no bits returns 0 and moves nothing, so total_bits stays at 16.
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
    testing::internal::CaptureStderr();
    bitstream_s *r = open_bits(iota_bytes(10));
    ASSERT_TRUE(r);
    EXPECT_EQ(bitstream_get(r, 32), 0x01020304u);
    EXPECT_TRUE(r->input);
    // Taking the last bit of a word loads the next one at once, so the end of input shows after
    // the second word has been delivered, not at a later read.
    EXPECT_EQ(bitstream_get(r, 32), 0x05060708u);
    EXPECT_FALSE(r->input) << "the load after the second word finds only two bytes";
    EXPECT_EQ(r->bits_left, 0u);
    bitstream_get(r, 7);  // reads after the end are harmless
    testing::internal::GetCapturedStderr();
    close_bits(r);
}

TEST(BitReader, SyncSearchCountsTheSyncWordAsTheFrameStart)
{
    bitstream_s *r = open_bits({0x00, 0x0B, 0x77, 0x12, 0x34, 0xC0, 0x00, 0x00, 0, 0, 0, 0});
    ASSERT_TRUE(r);
    // The result is the number of bits skipped before the sync word, here one zero byte. The
    // reader is left just behind the sync word.
    EXPECT_EQ(find_syncword(r), 8);
    EXPECT_EQ(bitstream_get(r, 16), 0x1234u);
    EXPECT_EQ(bitstream_get(r, 2), 3u);
    // 16 bits of sync word plus the 16 and 2 read since. The 8 skipped bits are not in it, because
    // the count starts afresh at the sync word.
    EXPECT_EQ(r->total_bits, 34u);
    close_bits(r);
}

TEST(BitReader, SyncSearchGivesUpOnlyWhenTheInputIsGone)
{
    testing::internal::CaptureStderr();
    std::vector<uint8_t> bytes(5000, 0);
    bytes[4990] = 0x0B;  // a sync word near the very end is still found
    bytes[4991] = 0x77;
    bitstream_s *r = open_bits(bytes);
    EXPECT_EQ(find_syncword(r), 4990 * 8);
    // Only eight zero bytes follow the first sync word, so the second search runs off the end and
    // reports -1.
    EXPECT_EQ(find_syncword(r), -1);
    testing::internal::GetCapturedStderr();
    close_bits(r);
}

// Whole 32-bit fields in bulk must read exactly as one bitstream_get(32) per field would: the
// same fields, reader state, refills, messages and end of input.
struct BulkCase {
    const char *name;
    uint32_t skip_bits;  // read before the fields, to put the reader mid-word
    uint32_t words;
    size_t stream_bytes;
    bool input_ended;  // the queue's source has ended with bytes still queued
};

struct BulkOutcome {
    std::vector<uint32_t> fields;
    uint32_t bits_left, total_bits, current_word;
    bool ended;
    // Two reads made after the fields, to show that the reader goes on equally from the state it
    // was left in.
    uint32_t next13, next32;
    std::string said;
};

// The factor 37 is odd, so 256 consecutive bytes within a block are all different, and i / 256
// shifts each block by one: byte 0 is 11, byte 256 is 12. A read from the wrong block therefore
// shows.
std::vector<uint8_t> pattern_bytes(size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; i++)
        bytes[i] = uint8_t(i * 37 + 11 + i / 256);
    return bytes;
}

// The 32 bits at bit offset at, MSB first.
uint32_t bits_at(const std::vector<uint8_t> &bytes, uint64_t at)
{
    uint32_t v = 0;
    for (uint64_t b = at; b < at + 32; b++)
        v = (v << 1) | ((bytes[b / 8] >> (7 - b % 8)) & 1u);
    return v;
}

BulkOutcome read_fields(const BulkCase &c, bool bulk)
{
    const std::vector<uint8_t> bytes = pattern_bytes(c.stream_bytes);
    BulkOutcome o;
    testing::internal::CaptureStderr();
    bitstream_s *r = open_bits(bytes);
    bitstream_get(r, c.skip_bits);
    if (c.input_ended)
        g_ac3demuxQ.end_input();
    // The filler makes a field that the bulk call fails to write differ from the single reads,
    // which write every field.
    o.fields.assign(c.words, 0xDEADBEEF);
    if (bulk)
        bitstream_get_words(r, o.fields.data(), c.words);
    else
        for (auto &w : o.fields)
            w = bitstream_get(r, 32);
    // The state is copied before the two further reads, which would change it.
    o.bits_left = r->bits_left;
    o.total_bits = r->total_bits;
    o.current_word = r->current_word;
    o.ended = !r->input;
    o.next13 = bitstream_get(r, 13);
    o.next32 = bitstream_get(r, 32);
    o.said = testing::internal::GetCapturedStderr();
    close_bits(r);
    return o;
}

TEST(BitReader, WholeFieldsInBulkReadAsOneAtATime)
{
    const BulkCase cases[] = {
        {"whole words", 0, 3, 64, false},
        {"mid word", 5, 3, 64, false},
        {"one bit left", 31, 4, 64, false},
        {"across the refill of the queue", 16, 600, 4096, false},
        {"ends on the last whole word", 0, 12, 48, false},
        {"past the end, two bytes over", 7, 20, 50, false},
        {"after the end", 9, 4, 6, false},
        {"input ended with words queued", 3, 5, 64, true},
    };
    for (const BulkCase &c : cases) {
        SCOPED_TRACE(c.name);
        const BulkOutcome one = read_fields(c, false), bulk = read_fields(c, true);
        EXPECT_EQ(bulk.fields, one.fields);
        EXPECT_EQ(bulk.bits_left, one.bits_left);
        EXPECT_EQ(bulk.total_bits, one.total_bits);
        EXPECT_EQ(bulk.current_word, one.current_word);
        EXPECT_EQ(bulk.ended, one.ended);
        EXPECT_EQ(bulk.next13, one.next13);
        EXPECT_EQ(bulk.next32, one.next32);
        EXPECT_EQ(bulk.said, one.said);
    }
    // Against the bytes themselves: every field that lies in the whole words of the stream.
    for (const BulkCase &c : cases) {
        SCOPED_TRACE(c.name);
        const BulkOutcome bulk = read_fields(c, true);
        // Only whole words reach the reader: 50 bytes give 12 words, or 384 bits. With 7 bits
        // skipped, fields 0 to 10 lie inside them (7 + 32 * 11 = 359), while field 11 would need
        // 391 bits and is not compared.
        const uint64_t delivered = c.stream_bytes / 4 * 32;
        const std::vector<uint8_t> bytes = pattern_bytes(c.stream_bytes);
        for (uint32_t i = 0; i < c.words && c.skip_bits + 32 * (i + 1) <= delivered; i++)
            EXPECT_EQ(bulk.fields[i], bits_at(bytes, c.skip_bits + 32 * i)) << i;
    }
    // The cases are picked by index here and below, so a change to the table's order must be
    // carried over to 5, 3 and 7.
    const BulkOutcome past = read_fields(cases[5], true);
    EXPECT_TRUE(past.ended);
    EXPECT_EQ(past.bits_left, 0u);
    // Field 19 starts at bit 7 + 19 * 32 = 615, far behind the 384 delivered, and so reads as 0.
    EXPECT_EQ(past.fields[19], 0u);
    EXPECT_NE(past.said.find("request was 4, could only supply 2"), std::string::npos) << past.said;
    const BulkOutcome refill = read_fields(cases[3], true);
    EXPECT_FALSE(refill.ended);
    // 16 + 600 * 32 bits end in the middle of a word, which leaves half of it.
    EXPECT_EQ(refill.bits_left, 16u);
    EXPECT_EQ(refill.total_bits, 16u + 600 * 32);
    // The source ended while all 64 bytes were queued (a look ahead met its end): they are
    // still read.
    EXPECT_FALSE(read_fields(cases[7], true).ended);
}

// The reader as first written: every word through my_fread, one field at a time. The reader's
// shortcuts must match it field by field, in the queue's state as well.
struct WordReader {
    FILE *file;
    uint32_t word, left, total;

    // Replaces the current word. When the source has ended and this pull emptied the queue, file
    // is cleared although the word just read is still good, so the end may be visible while left
    // is 32. A short supply gives 0 items, hence no bits, and also clears file.
    void load()
    {
        unsigned char b[4] = {0, 0, 0, 0};
        uint32_t items = 0;
        if (file) {
            items = my_fread(b, 4, 1, file);
            if (g_ac3demuxQ.input_ended() && g_ac3demuxQ.queued() == 0)
                file = nullptr;
        }
        word = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
        left = 32 * items;
        if (!items)
            file = nullptr;
    }
    // Takes n bits, at most 32, MSB first. With 3 bits left and n = 10, k is 3 and rest is 7: the
    // 3 bits move up by 7, the top 7 bits of the freshly loaded word fill in below, and 25 stay.
    uint32_t get(uint32_t n)
    {
        if (n == 0)
            return 0;
        // Counted before the check for remaining bits, so total grows by the width asked for even
        // after the end of input.
        total += n;
        if (left == 0)
            return 0;
        // Both n and left are at least 1 here, so k lies in 1 to 32 and the shift by 32 - k stays
        // below 32. A shift of a 32-bit value by 32 is undefined, which is why k = 32 is handled
        // apart on the next line.
        uint32_t k = n < left ? n : left;
        uint32_t v = word >> (32 - k);
        word = k < 32 ? word << k : 0;
        left -= k;
        // Loads as soon as the word is used up, even when the field is complete. Delaying this to
        // the next read would change the queue position and the moment the end shows.
        if (left == 0)
            load();
        if (uint32_t rest = n - k) {
            v = (v << rest) | (word >> (32 - rest));
            word <<= rest;
            left = left >= rest ? left - rest : 0;
        }
        return v;
    }
};

struct ReadStep {
    uint32_t value, word, left, total;
    bool ended;
    // The queue's position and fill are compared too, so a shortcut that takes bytes earlier or
    // later than the reference fails even if its values are right.
    int32_t read_pos, count;
    bool operator==(const ReadStep &o) const
    {
        return value == o.value && word == o.word && left == o.left && total == o.total && ended == o.ended &&
               read_pos == o.read_pos && count == o.count;
    }
};

struct ReadCase {
    const char *name;
    size_t stream_bytes;
    int32_t ring_offset;  // bytes pushed and pulled first, so that words straddle the ring's end
    // SIZE_MAX means that the source is never ended by hand.
    size_t end_input_at;  // field after which the queue's source ends, bytes still queued
    bool runs;  // 7-bit fields through bitstream_get_fields, 32-bit ones through bitstream_get_words
};

// Field widths that cross words at every offset.
uint32_t width_at(size_t i)
{
    static const uint8_t widths[] = {7, 1, 13, 32, 7, 7, 0, 5, 31, 2, 7, 16, 9, 24, 3, 7, 32, 4, 11, 6};
    // Since 7 and 20 share no factor, each block of 20 fields uses every table entry once, and i /
    // 20 starts the next block one entry on: i = 0 gives entry 0, i = 1 entry 7, i = 20 entry 1.
    return widths[(i * 7 + i / 20) % 20];
}

std::vector<ReadStep> read_steps(const ReadCase &c, bool reference, std::string &said)
{
    const std::vector<uint8_t> bytes = pattern_bytes(c.stream_bytes);
    std::string path = write_temp_file("steps.bin", bytes);
    g_fUseDemuxer = 0;
    g_ac3demuxQ.clear();
    // The extra byte keeps the vector non-empty when ring_offset is 0.
    std::vector<uint8_t> pad(size_t(c.ring_offset) + 1);
    g_ac3demuxQ.push_data(pad.data(), c.ring_offset);
    g_ac3demuxQ.pull_data(pad.data(), c.ring_offset);
    testing::internal::CaptureStderr();
    // WordReader clears its own file pointer at the end of input, so f keeps the handle for
    // fclose.
    FILE *f = g_pInfile = fopen(path.c_str(), "rb");
    bitstream_s *r = nullptr;
    WordReader m{f, 0, 0, 0};
    if (reference) {  // what bitstream_open does
        reset_autofillhandler();
        m.load();
    } else {
        r = bitstream_open();
    }
    std::vector<ReadStep> steps;
    // The widths average 224 / 20 = 11.2 bits, so two fields per byte ask for about 22 bits where
    // the stream holds 8.
    const size_t fields = c.stream_bytes * 2 + 40;  // well past the end of input
    // The width and the run length depend on i alone, so the reference and the real reader take
    // the same steps and their lists can be compared entry by entry.
    for (size_t i = 0; i < fields;) {
        const uint32_t n = width_at(i);
        std::vector<uint32_t> values;
        if (c.runs && n == 7) {
            const uint32_t run = 1 + uint32_t(i % 89);  // up to a channel's 84 groups and more
            if (reference) {
                for (uint32_t j = 0; j < run; j++)
                    values.push_back(m.get(7));
            } else {
                std::vector<uint16_t> g(run);
                bitstream_get_fields(r, g.data(), run, 7);
                values.assign(g.begin(), g.end());
            }
        } else if (c.runs && n == 32) {
            const uint32_t run = 1 + uint32_t(i % 97);
            if (reference) {
                for (uint32_t j = 0; j < run; j++)
                    values.push_back(m.get(32));
            } else {
                values.resize(run);
                bitstream_get_words(r, values.data(), run);
            }
        } else {
            values.push_back(reference ? m.get(n) : bitstream_get(r, n));
        }
        ReadStep s;
        s.value = 0;
        // Folds a run into one number that depends on the order of its fields. For a single field
        // it is the field itself.
        for (uint32_t v : values)
            s.value = s.value * 31 + v;
        s.word = reference ? m.word : r->current_word;
        s.left = reference ? m.left : r->bits_left;
        s.total = reference ? m.total : r->total_bits;
        s.ended = reference ? m.file == nullptr : !r->input;
        s.read_pos = probe::read_pos(g_ac3demuxQ);
        s.count = g_ac3demuxQ.queued();
        steps.push_back(s);
        // Each field of a run counts, so i jumps by the run's length. A field of width 0 still
        // adds one value, which keeps the loop moving.
        i += values.size();
        if (i > c.end_input_at)
            g_ac3demuxQ.end_input();
    }
    said = testing::internal::GetCapturedStderr();
    bitstream_close(r);
    fclose(f);
    g_pInfile = nullptr;
    // Also removes the ended mark, which would otherwise stop the fills of the next run.
    g_ac3demuxQ.clear();
    remove(path.c_str());
    return steps;
}

TEST(BitReader, FieldsReadAsThroughOneWordPullAtATime)
{
    // The lengths cover both kinds of ending: 1002 bytes are 250 words and two bytes over, 9000
    // are exactly 2250 words.
    const ReadCase cases[] = {
        {"short stream, ends mid word", 1002, 0, SIZE_MAX, false},
        {"words straddle the end of the ring", 40001, 1, SIZE_MAX, false},
        {"two bytes off the ring", 40003, 2, SIZE_MAX, false},
        {"three bytes off the ring", 40002, 3, SIZE_MAX, false},
        {"three bytes off, in runs", 40002, 3, SIZE_MAX, true},
        {"one byte off, in runs", 70001, 1, SIZE_MAX, true},
        {"in runs, aligned", 9000, 0, SIZE_MAX, true},
        {"input ends mid stream", 5000, 0, 700, false},
        {"input ends, in runs", 5000, 1, 701, true},
        {"input ends inside a run", 5000, 2, 712, true},
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string said_ref, said;
        const std::vector<ReadStep> got = read_steps(c, false, said);  // the process's first read, too
        const std::vector<ReadStep> ref = read_steps(c, true, said_ref);
        // Must hold before the loop, which indexes got by the size of ref.
        ASSERT_EQ(got.size(), ref.size());
        for (size_t i = 0; i < ref.size(); i++)
            ASSERT_TRUE(got[i] == ref[i]) << "step " << i << ": value " << got[i].value << " vs "
                                          << ref[i].value << ", left " << got[i].left << " vs " << ref[i].left
                                          << ", read_pos " << got[i].read_pos << " vs " << ref[i].read_pos;
        EXPECT_EQ(said, said_ref);
        EXPECT_TRUE(ref.back().ended) << "the case reads past the end of its input";
    }
}

}  // namespace
