// The program stream parser: small streams built here byte by byte for each kind of unit
// and each damaged length, and the DVD fixtures muxed by ffmpeg, whose AC-3 substream must
// come out exactly as ffmpeg itself extracts it.
#include "demux/program_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "demux/demux_queue.h"
#include "demux/ps_reader.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// An in-memory file that records whether it was closed.
struct MemFile {
    // The stream handed out by open() uses this object's address as its cookie, so a MemFile must
    // stay where it is and outlive that stream.
    Bytes data;
    size_t pos = 0;
    bool closed = false;
    FILE *file = nullptr;

    // Closes the stream only if nobody has done so. The close callback sets closed, so a stream
    // that the parser or a test had closed would not be closed a second time here.
    ~MemFile()
    {
        if (file && !closed)
            fclose(file);
    }

    static ssize_t read(void *c, char *buf, size_t n)
    {
        auto *m = static_cast<MemFile *>(c);
        // The inner min keeps the subtraction from wrapping when pos lies beyond the data, which
        // seek permits. The count is then 0, and stdio takes a zero return as end of file.
        size_t k = std::min(n, m->data.size() - std::min(m->pos, m->data.size()));
        std::copy_n(m->data.begin() + ptrdiff_t(m->pos), k, buf);
        m->pos += k;
        return ssize_t(k);
    }
    static int seek(void *c, off64_t *off, int whence)
    {
        auto *m = static_cast<MemFile *>(c);
        off64_t base = whence == SEEK_SET   ? 0
                       : whence == SEEK_CUR ? off64_t(m->pos)
                                            : off64_t(m->data.size());
        // Only a position before the start is refused. One past the end is accepted, as with a
        // regular file, and the next read reports end of file.
        if (base + *off < 0)
            return -1;
        m->pos = size_t(base + *off);
        *off = off64_t(m->pos);
        return 0;
    }
    static int close(void *c)
    {
        static_cast<MemFile *>(c)->closed = true;
        return 0;
    }
    FILE *open()
    {
        // The write callback is null because the stream is opened for reading only. The seek
        // callback is needed: the parser positions its input at 0 first and refuses one that
        // cannot seek.
        cookie_io_functions_t io{&MemFile::read, nullptr, &MemFile::seek, &MemFile::close};
        return file = fopencookie(this, "rb", io);
    }
};

// Neighbouring bytes differ by 7 modulo 256, so two zeros never stand side by side and no start
// code can appear inside a payload. With seed 3 the bytes run 3, 10, 17 and so on, and another
// seed gives a payload that can be told apart.
Bytes filler(size_t n, uint8_t seed)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i * 7);  // never 00 00 01
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Optional PES header fields, in the order the header carries them.
struct PesOpts {
    // A plain PesOpts carries a PTS alone, which makes 5 bytes of header data. Set dts only
    // together with pts: without pts both flag bits stay 0, yet the DTS bytes would still be
    // written.
    bool pts = true, dts = false, escr = false, es_rate = false, trick = false, copy = false, crc = false;
    bool ext = false, ext_private = false, ext_pack = false, ext_counter = false, ext_pstd = false;
    // Zero differs from -1: it writes the extension with a length byte of 0x80 and no data after
    // it. The length shares its byte with a marker bit, so it must stay below 128.
    int ext2_length = -1;  // -1: no second extension
    int stuffing = 0;
    int header_length_delta = 0;  // to declare a header length that disagrees with the fields
};

// The PES header from the flag bytes to the end of the header data.
Bytes pes_header(const PesOpts &o)
{
    // The optional fields are collected first because the third header byte states their total
    // size, which is known only once they are all written. The order of the blocks below is the
    // order in which a parser expects the fields.
    Bytes fields;
    auto put = [&](std::initializer_list<int> v) {
        for (int x : v)
            fields.push_back(uint8_t(x));
    };
    // The high four bits are 2 for a PTS alone and 3 for a PTS followed by a DTS. The 1 in the low
    // bit of the first, third and fifth byte is a marker bit, and the time value itself is zero.
    if (o.pts)
        put({o.dts ? 0x31 : 0x21, 0x00, 0x01, 0x00, 0x01});
    if (o.dts)
        put({0x11, 0x00, 0x01, 0x00, 0x01});
    if (o.escr)
        put({0x04, 0x00, 0x04, 0x00, 0x04, 0x01});
    if (o.es_rate)
        put({0x80, 0x00, 0x01});
    if (o.trick)
        put({0x1F});
    if (o.copy)
        put({0x81});
    if (o.crc)
        put({0x12, 0x34});
    if (o.ext) {
        // The four upper bits announce the extension fields that follow, bit 0 announces the
        // second extension, and 0x0E fills the reserved bits. With only an empty second extension
        // the byte is 0x0F.
        put({(o.ext_private << 7) | (o.ext_pack << 6) | (o.ext_counter << 5) | (o.ext_pstd << 4) | 0x0E |
             (o.ext2_length >= 0)});
        if (o.ext_private)
            for (int i = 0; i < 16; ++i)
                put({0xA0 + i});
        if (o.ext_pack)
            put({0x00, 0x00, 0x01, 0xBA});  // what a pack header field would begin with
        if (o.ext_counter)
            put({0x81, 0x81});
        if (o.ext_pstd)
            put({0x60, 0x3A});
        if (o.ext2_length >= 0) {
            put({0x80 | o.ext2_length});
            for (int i = 0; i < o.ext2_length; ++i)
                put({0x55});
        }
    }
    for (int i = 0; i < o.stuffing; ++i)
        put({0xFF});
    // Gathers the presence bits in the same order as the fields above. PTS alone gives 0x80, and
    // every option set gives 0xFF. A bit that disagreed with the bytes written would make the
    // parser take a field from the wrong place.
    int flags2 = ((o.pts ? (o.dts ? 3 : 2) : 0) << 6) | (o.escr << 5) | (o.es_rate << 4) | (o.trick << 3) |
                 (o.copy << 2) | (o.crc << 1) | int(o.ext);
    Bytes h(3 + fields.size());
    h[0] = 0x81;
    h[1] = uint8_t(flags2);
    // Only the declared length is shifted by the delta; the bytes present stay the same, and so
    // does the packet length that packet() computes from them. With a PTS and a delta of -3 the
    // header declares 2 bytes while 5 are there.
    h[2] = uint8_t(int(fields.size()) + o.header_length_delta);
    std::copy(fields.begin(), fields.end(), h.begin() + 3);
    return h;
}

// Builds a stream by appending units to out. The methods return the writer, so calls chain in
// stream order, and nothing is checked: a test may append raw bytes or a deliberately wrong packet
// anywhere.
class PsWriter {
public:
    PsWriter &raw(const Bytes &b)
    {
        out.insert(out.end(), b.begin(), b.end());
        return *this;
    }
    // The low three bits of the fourteenth byte hold the stuffing count, so stuffing must be 0 to
    // 7. A pack takes 14 bytes plus its stuffing.
    PsWriter &pack(int stuffing = 0)
    {
        raw({0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3,
             uint8_t(0xF8 | stuffing)});
        return raw(Bytes(size_t(stuffing), 0xFF));
    }
    PsWriter &system_header(int entries)
    {
        // The length counts what follows the length field: 6 fixed bytes and 3 for each entry, so
        // three entries give 15 and none gives 6.
        int length = 6 + 3 * entries;
        raw({0x00, 0x00, 0x01, 0xBB, uint8_t(length >> 8), uint8_t(length), 0x80, 0x00, 0x01, 0x04, 0xE1,
             0xFF});
        for (int i = 0; i < entries; ++i)
            raw({uint8_t(i ? 0xBD : 0xE0), 0xE0, 0x3A});
        return *this;
    }
    // Start code, the length of body, body.
    PsWriter &packet(int id, const Bytes &body)
    {
        // The length field has 16 bits, so a body must stay within 65535 bytes or the declared
        // length would wrap. It is written high byte first.
        raw({0x00, 0x00, 0x01, uint8_t(id), uint8_t(body.size() >> 8), uint8_t(body.size())});
        return raw(body);
    }
    PsWriter &pes(int id, const Bytes &payload, const PesOpts &o = PesOpts())
    {
        // The packet length covers header and payload together: 3 fixed bytes, the header data and
        // the payload.
        return packet(id, cat({pes_header(o), payload}));
    }
    // A private stream 1 packet: substream number, three bytes of DVD audio header, payload.
    PsWriter &sub(int number, const Bytes &payload, const PesOpts &o = PesOpts())
    {
        // These four bytes belong to the packet's data but not to the audio, so a payload of n
        // bytes counts as n + 4 for Private Stream 1 and as n for the AC-3 substream.
        return pes(0xBD, cat({{uint8_t(number), 0x01, 0x00, 0x01}, payload}), o);
    }
    PsWriter &end_code() { return raw({0x00, 0x00, 0x01, 0xB9}); }

    Bytes out;
};

struct ParseRun {
    // One entry per call, including the one that ended the run. A positive value is the number of
    // payload bytes delivered, -1 ends a stream, and -2 means the input was refused.
    std::vector<int32_t> results;
    std::vector<Bytes> payloads;
    std::string out;  // the summary at the end of the stream
    std::string err;  // the messages before it
};

// Used both to cut the summary off the captured text and to build the expected one, so it must
// match the parser's output byte for byte, including the leading newline.
const std::string kSummaryHead = "\ndemux_ac3() : TRAVEX Summary:\n-----------------------------";

// Calls the parser until the stream ends, taking each call's payload out of the queue.
ParseRun run_parser(FILE *f, size_t max_calls = 100000)
{
    ParseRun r;
    CaptureStderr();
    // The limit ends the run even if the parser kept returning positive values, so such a fault
    // shows up as wrong results instead of a hang.
    for (size_t i = 0; i < max_calls; ++i) {
        int32_t rc = demux_ac3(f);
        r.results.push_back(rc);
        if (rc <= 0)
            break;
        // Sized by what the queue holds and not by the returned value, so the tests check the
        // count and the bytes independently. Draining the queue after each call keeps one packet's
        // payload from mixing with the next.
        Bytes got(size_t(g_ac3demuxQ.queued()));
        g_ac3demuxQ.pull_data(got.data(), int32_t(got.size()));
        r.payloads.push_back(got);
    }
    // Every diagnostic goes to standard error; the summary is the last of them.
    r.err = GetCapturedStderr();
    const size_t summary = r.err.find(kSummaryHead);
    // A refused input prints no summary. Then out stays empty and err keeps the whole text.
    if (summary != std::string::npos) {
        r.out = r.err.substr(summary);
        r.err.resize(summary);
    }
    return r;
}

std::string summary_head(int packs, unsigned last_length)
{
    // The text ends in a space without a newline, so the first count line of the expected summary
    // continues on the same line.
    return kSummaryHead + "\nMPEG2 Packs = " + std::to_string(packs) +
           ", PES_packet_length = " + std::to_string(last_length) + " ";
}

std::string line(const char *fmt, long a, long b, long c = -1)
{
    char buf[200];
    // A negative c selects a format with two values. Formats with three values need a c of zero or
    // more.
    if (c < 0)
        snprintf(buf, sizeof buf, fmt, a, b);
    else
        snprintf(buf, sizeof buf, fmt, a, b, c);
    return buf;
}

class ProgramStream : public testing::Test {
protected:
    void SetUp() override
    {
        // The parser keeps its stream between calls, and the queue is global. Both must be
        // emptied, or a test would begin with what the previous one left. The tests that loop over
        // cases call SetUp() again for the same reason.
        demux_ac3(nullptr);
        g_ac3demuxQ.clear();
    }
    void TearDown() override
    {
        demux_ac3(nullptr);
        g_ac3demuxQ.clear();
    }

    // The caller supplies the MemFile so that it outlives the run and its closed flag can still be
    // examined afterwards.
    ParseRun run_bytes(const Bytes &b, MemFile &m)
    {
        m.data = b;
        return run_parser(m.open());
    }
};

TEST_F(ProgramStream, OnePacketOfTheSelectedAudio)
{
    Bytes payload = filler(88, 3);
    PsWriter w;
    w.pack().sub(0x80, payload);  // PTS: header data length 5, packet length 100
    // The pack takes 14 bytes. The packet takes 6 bytes of start code and length plus 100: 3 fixed
    // header bytes, 5 of PTS, 4 of audio header and 88 of payload. The summary's 92 is the same 88
    // with the 4 audio header bytes.
    ASSERT_EQ(106u + 14u, w.out.size());
    MemFile m;
    ParseRun r = run_bytes(w.out, m);
    EXPECT_EQ((std::vector<int32_t>{88, -1}), r.results);
    ASSERT_EQ(1u, r.payloads.size());
    EXPECT_EQ(payload, r.payloads[0]);
    EXPECT_EQ(summary_head(1, 100) + "Private Stream 1 packets = 1, total bytes = 92\n" +
                  "AC3 Audio substream packets = 1, total bytes = 88\n",
              r.out);
    EXPECT_EQ("", r.err);
    EXPECT_FALSE(m.closed);  // the file is its opener's
}

// Each stream ends in one selected packet whose payload must arrive intact: anything the
// parser misreads before it shifts or loses those bytes.
TEST_F(ProgramStream, SkipsEveryKindOfUnitBeforeTheAudio)
{
    // Sets every field except the pack header field, which the parser refuses in a program stream.
    // The header data comes to 49 bytes: 23 up to the CRC, 24 of extension and 2 of stuffing, so a
    // wrong size for any field would move the payload.
    PesOpts all;
    all.dts = all.escr = all.es_rate = all.trick = all.copy = all.crc = true;
    all.ext = all.ext_private = all.ext_counter = all.ext_pstd = true;
    all.ext2_length = 2;
    all.stuffing = 2;
    PesOpts bare;
    bare.pts = false;
    PesOpts zero_ext2 = bare;
    zero_ext2.ext = true;
    zero_ext2.ext2_length = 0;

    struct Case {
        const char *name;
        // Writes the units that must be passed over between the opening pack and the audio packet.
        // The audio member shapes the header of that last packet instead, for cases where the
        // header itself is the subject.
        std::function<void(PsWriter &)> before;
        PesOpts audio;
    } cases[] = {
        {"pack stuffing", [](PsWriter &w) { w.pack(3).pack(7); }, PesOpts()},
        {"system header entries", [](PsWriter &w) { w.system_header(3).system_header(0); }, PesOpts()},
        {"every header field", [](PsWriter &) {}, all},
        {"no optional fields", [](PsWriter &) {}, bare},
        {"empty second extension", [](PsWriter &) {}, zero_ext2},
        {"other substreams",
         [](PsWriter &w) { w.sub(0x81, filler(50, 1)).sub(0xA0, filler(9, 2)).sub(0x20, {}); }, PesOpts()},
        {"streams without PES header",
         [](PsWriter &w) {
             for (int id : {0xBC, 0xBE, 0xBF, 0xF0, 0xF1, 0xF2, 0xF8, 0xFF})
                 w.packet(id, filler(size_t(id & 31), uint8_t(id)));  // bytes a header parse would misread
         },
         PesOpts()},
        {"video and MPEG audio",
         [all](PsWriter &w) { w.pes(0xE0, filler(300, 4)).pes(0xC3, filler(30, 5), all); }, PesOpts()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes payload = filler(200, 9);
        PsWriter w;
        w.pack();
        c.before(w);
        w.sub(0x80, payload, c.audio);
        MemFile m;
        ParseRun r = run_bytes(w.out, m);
        // A single 200 before the end shows that the skipped units do not return to the caller:
        // one call runs through them up to the selected audio.
        EXPECT_EQ((std::vector<int32_t>{200, -1}), r.results);
        ASSERT_FALSE(r.payloads.empty());
        EXPECT_EQ(payload, r.payloads[0]);
        EXPECT_EQ("", r.err);
        EXPECT_FALSE(m.closed);  // the file is its opener's
        SetUp();
    }
}

TEST_F(ProgramStream, SummaryListsStreamsInOrderOfTheirIds)
{
    PesOpts all;
    all.dts = all.escr = all.ext = all.ext_private = true;
    PsWriter w;
    // Units go in with mostly descending ids, so the ascending order expected below cannot come
    // from the order of arrival. Two packs and two system headers are written, and both counts
    // must be 2.
    w.pack(2).system_header(2).pack().system_header(1);
    // These streams are counted by their full packet length. The size is the id less 0xB0, so each
    // has its own total: 12 bytes for 0xBC, 0x4F for 0xFF.
    for (int id : {0xFF, 0xF8, 0xF2, 0xF1, 0xF0, 0xBF, 0xBE, 0xBC})
        w.packet(id, filler(size_t(id - 0xB0), 1));
    w.pes(0xFA, filler(10, 1));
    w.pes(0xEF, filler(20, 1)).pes(0xE0, filler(21, 1), all).pes(0xE0, filler(22, 1));
    w.pes(0xC0, filler(30, 1)).pes(0xDF, filler(31, 1));
    w.sub(0xA0, filler(40, 1)).sub(0x81, filler(41, 1)).sub(0x80, filler(42, 1)).sub(0x81, filler(43, 1));
    w.pes(0x00, filler(7, 1));
    MemFile m;
    ParseRun r = run_bytes(w.out, m);
    EXPECT_EQ((std::vector<int32_t>{42, -1}), r.results);
    // A packet with a header counts its length less the header data and 3 bytes; the last
    // packet, of stream 0x00, carries a PTS and 7 bytes.
    unsigned last = 3 + 5 + 7;
    // Substreams are listed directly under Private Stream 1, whose total is 182: four packets with
    // 4 header bytes each and 166 bytes of payload. The AC-3 line leaves the 4 bytes out, while
    // the other substreams include them, so 0x81 totals 92.
    std::string want =
        summary_head(2, last) + "System headers = 2\n" +
        line("Other stream 0x%02X packets = %ld, total bytes = %ld\n", 0x00, 1, 7) +
        line("Program Stream Map packets = %ld, total bytes = %ld\n", 1, 12) +
        line("Private Stream 1 packets = %ld, total bytes = %ld\n", 4, 4 * 4 + 40 + 41 + 42 + 43) +
        line("AC3 Audio substream packets = %ld, total bytes = %ld\n", 1, 42) +
        line("Substream 0x%02X packets = %ld, total bytes = %ld\n", 0x81, 2, 4 + 41 + 4 + 43) +
        line("Substream 0x%02X packets = %ld, total bytes = %ld\n", 0xA0, 1, 4 + 40) +
        line("Padding Stream packets = %ld, total bytes = %ld\n", 1, 14) +
        line("Private Stream 2 packets = %ld, total bytes = %ld\n", 1, 15) +
        line("Audio stream %ld packets = %ld, total bytes = %ld\n", 0, 1, 30) +
        line("Audio stream %ld packets = %ld, total bytes = %ld\n", 31, 1, 31) +
        line("Video stream %ld packets = %ld, total bytes = %ld\n", 0, 2, 21 + 22) +
        line("Video stream %ld packets = %ld, total bytes = %ld\n", 15, 1, 20) +
        line("ECM Stream packets = %ld, total bytes = %ld\n", 1, 0x40) +
        line("EMM Stream packets = %ld, total bytes = %ld\n", 1, 0x41) +
        line("DSMCC Stream packets = %ld, total bytes = %ld\n", 1, 0x42) +
        line("ITU-T Rec. H.222.1 type E packets = %ld, total bytes = %ld\n", 1, 0x48) +
        line("Other stream 0x%02X packets = %ld, total bytes = %ld\n", 0xFA, 1, 10) +
        line("Program Stream Directory packets = %ld, total bytes = %ld\n", 1, 0x4F);
    EXPECT_EQ(want, r.out);
}

TEST_F(ProgramStream, EndsAtTheProgramEndCode)
{
    PsWriter w;
    w.pack().sub(0x80, filler(60, 1)).end_code().pack().sub(0x80, filler(61, 2));
    MemFile m;
    ParseRun r = run_bytes(w.out, m);
    EXPECT_EQ((std::vector<int32_t>{60, -1}), r.results);
    // Nothing after the end code is counted: one pack, and a last length of 72, which is 3 + 5 + 4
    // + 60 from the first packet.
    EXPECT_EQ(summary_head(1, 72) + "Private Stream 1 packets = 1, total bytes = 64\n" +
                  "AC3 Audio substream packets = 1, total bytes = 60\n",
              r.out);
    EXPECT_FALSE(m.closed);  // the file is its opener's
}

// Stray bytes are searched through to the next start code and parsing goes on from there,
// in the same call.
TEST_F(ProgramStream, ResynchronisesAfterStrayBytes)
{
    struct Case {
        const char *name;
        // The first sequence goes ahead of the first pack, the second between the two packs. In
        // the last case the stray 00 00 01 takes the following pack's first three bytes as id 0x00
        // and length 1, so that pack is not recognised and the parser must find its way back at
        // the audio packet.
        Bytes before, between;
    } cases[] = {
        {"between packs", {}, {0x12, 0x34, 0x56, 0x78, 0x9A, 0x00, 0x00}},
        {"a zero word at the start", {0x00, 0x00, 0x00, 0x00, 0x00}, {}},
        {"a stray prefix byte", {}, {0x00, 0x00, 0x01}},  // read as a packet of id 0x00
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PsWriter w;
        // The five bytes after the audio hold no start code, so the search for the next unit runs
        // into the end of the input and must still finish with -1.
        w.raw(c.before)
            .pack()
            .raw(c.between)
            .pack()
            .sub(0x80, filler(30, 1))
            .raw({0x11, 0x22, 0x33, 0x44, 0x55});
        MemFile m;
        ParseRun r = run_bytes(w.out, m);
        ASSERT_GE(r.results.size(), 2u);
        EXPECT_EQ(30, r.results[0]);
        EXPECT_EQ(-1, r.results.back());
        EXPECT_NE(std::string::npos, r.out.find("AC3 Audio substream packets = 1, total bytes = 30\n"));
        EXPECT_FALSE(m.closed);  // the file is its opener's
        SetUp();
    }
}

// Stray bytes of every length around the reader's view, full of near misses: the search finds
// the next pack wherever its start code falls, across a refill too.
TEST_F(ProgramStream, ResynchronisesWhereverTheNextPackFalls)
{
    const Bytes first = filler(40, 1), second = filler(50, 2);
    std::vector<size_t> lengths;
    // Each base is tried from 4 bytes below to 8 above, 13 lengths in all, so the next start code
    // moves byte by byte across the boundary and is split at each possible place.
    for (size_t base : {size_t(kPsReaderUnit), size_t(2 * (kPsReaderUnit - 3))})
        for (size_t n = base - 4; n <= base + 8; n++)
            lengths.push_back(n);
    for (size_t n : lengths) {
        SCOPED_TRACE(n);
        Bytes junk(n);
        // The generator is seeded with the length, so a failing case gives the same bytes on every
        // run. Bits 16 and 17 pick one of the four values.
        uint32_t x = uint32_t(n);
        for (uint8_t &b : junk) {
            x = x * 1103515245u + 12345u;
            b = uint8_t("\x00\x00\xBA\xFF"[(x >> 16) & 3]);  // zero runs, never a 01 after them
        }
        // The first stray byte cannot begin a start code, so the parser has to search right after
        // the packet. The stray bytes may still end in zeros, which puts extra zeros directly
        // before the next pack's start code.
        junk[0] = 0xFF;
        PsWriter w;
        w.pack().sub(0x80, first).raw(junk).pack().sub(0x80, second);
        MemFile m;
        ParseRun r = run_bytes(w.out, m);
        ASSERT_EQ((std::vector<int32_t>{40, 50, -1}), r.results);
        EXPECT_EQ(second, r.payloads[1]);
        // The 62 is the length of the second audio packet: 3 + 5 + 4 + 50. Two packs mean the
        // search stopped at the pack itself and did not run past it to the audio packet.
        EXPECT_EQ(0u, r.out.find(summary_head(2, 62))) << "both packs are found";
        SetUp();
    }
}

// A damaged packet is skipped by its own length and delivers nothing; the packets after it
// arrive intact.
TEST_F(ProgramStream, DamagedLengthsDeliverNothing)
{
    PesOpts overrun;  // PTS present, but header data length 2
    overrun.header_length_delta = -3;
    PesOpts pack_field;
    pack_field.ext = pack_field.ext_pack = true;
    Bytes x = filler(70, 1), y = filler(71, 2);
    // Each damaged packet is followed by something intact that is checked, so a skip of the wrong
    // length would show as a lost or altered x or y.
    PsWriter w;
    w.pack();
    w.sub(0x80, filler(20, 3), overrun);
    w.pes(0xBD, {0x80, 0x01}, PesOpts());  // 0x80 with 2 of its 4 header bytes
    w.pes(0xE0, {}, PesOpts());            // video without payload, a legal packet
    w.packet(0xBD, {0x81, 0x80}).pack();   // shorter than its own header
    w.sub(0x80, filler(40, 4), pack_field);
    w.sub(0x80, x);
    w.packet(0xE0, {0x81});  // header runs into the next pack
    w.pack().sub(0x80, y);
    MemFile m;
    ParseRun r = run_bytes(w.out, m);
    EXPECT_EQ((std::vector<int32_t>{70, 71, -1}), r.results);
    ASSERT_EQ(2u, r.payloads.size());
    EXPECT_EQ(x, r.payloads[0]);
    EXPECT_EQ(y, r.payloads[1]);
    // The comparison is exact: only the packet with the pack header field causes a message, and
    // the other damaged ones are passed over silently.
    EXPECT_EQ("\ndemux_ac3() : pack header field flag value not allowed in program streams\n", r.err);
    // The bytes are those of x and y alone, 70 + 71. The third packet counted adds none.
    EXPECT_NE(std::string::npos, r.out.find("AC3 Audio substream packets = 3, total bytes = 141\n")) << r.out;
    EXPECT_FALSE(m.closed);  // the file is its opener's
}

TEST_F(ProgramStream, OversizedPayloadIsDroppedAndParsingGoesOn)
{
    Bytes good = filler(100, 5);
    PsWriter w;
    w.pack().sub(0x80, filler(20000, 1)).sub(0x80, good);
    MemFile m;
    ParseRun r = run_bytes(w.out, m);
    EXPECT_EQ((std::vector<int32_t>{100, -1}), r.results);
    ASSERT_EQ(1u, r.payloads.size());
    EXPECT_EQ(good, r.payloads[0]);
    EXPECT_NE(std::string::npos, r.err.find("discarding oversized packet of 20000 bytes")) << r.err;
    // The dropped packet still counts in the summary, as 20000 + 100 bytes in two packets,
    // although only the second one reaches the queue.
    EXPECT_NE(std::string::npos, r.out.find("AC3 Audio substream packets = 2, total bytes = 20100\n"));
}

// What a file cut inside its last packet holds of it is delivered: its whole frames play, and
// the rest counts on the timeline.
TEST_F(ProgramStream, TruncatedLastPacketIsDeliveredAsFarAsItGoes)
{
    PsWriter w;
    w.pack().sub(0x80, filler(50, 1)).sub(0x80, filler(100, 2));
    // Removes the last 60 of the second payload's 100 bytes. Its header still declares the full
    // length, so the parser meets the end of the input with 40 bytes in hand.
    w.out.resize(w.out.size() - 60);
    MemFile m;
    ParseRun r = run_bytes(w.out, m);
    EXPECT_EQ((std::vector<int32_t>{50, 40, -1}), r.results);
    EXPECT_EQ("\ndemux_ac3() : incomplete packet at the end of the input, 40 of 100 bytes read", r.err);
    EXPECT_NE(std::string::npos, r.out.find(kSummaryHead));
    EXPECT_FALSE(m.closed);  // the file is its opener's
}

TEST_F(ProgramStream, TransportStreamIsRejectedAndClosed)
{
    Bytes ts{0x47, 0x40, 0x00, 0x10};
    ts.resize(188 * 4, 0xFF);
    MemFile m;
    ParseRun r = run_bytes(ts, m);
    EXPECT_EQ((std::vector<int32_t>{-2}), r.results);
    EXPECT_EQ("\ndemux_ac3() : Infile is not an MPEG2 Program Stream", r.err);
    EXPECT_EQ("", r.out);
    EXPECT_FALSE(m.closed);  // the file is its opener's

    // The parser is idle again: the next file starts a stream of its own.
    PsWriter w;
    w.pack().sub(0x80, filler(10, 1));
    MemFile next;
    EXPECT_EQ((std::vector<int32_t>{10, -1}), run_bytes(w.out, next).results);
}

TEST_F(ProgramStream, EmptyFileEndsAtOnce)
{
    MemFile m;
    ParseRun r = run_bytes(Bytes(), m);
    EXPECT_EQ((std::vector<int32_t>{-1}), r.results);
    // An empty input counts as a stream that has ended, not as a refused one: the result is -1 and
    // a summary with zero counts is printed.
    EXPECT_EQ(summary_head(0, 0), r.out);
    EXPECT_EQ("", r.err);
    EXPECT_FALSE(m.closed);  // the file is its opener's
}

TEST_F(ProgramStream, PipeIsRefusedWithoutEndingTheProcess)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // The bytes are a valid pack start code, so the refusal comes from the pipe's inability to
    // seek and not from its content. The count is given explicitly because the literal contains
    // zeros.
    ASSERT_EQ(4, write(fds[1], "\x00\x00\x01\xBA", 4));
    close(fds[1]);
    FILE *p = fdopen(fds[0], "rb");
    ParseRun r = run_parser(p);
    EXPECT_EQ((std::vector<int32_t>{-2}), r.results);
    EXPECT_EQ("\ndemux_open_bit_stream_r() : Could not seek -> pos 0.", r.err);
    // fcntl fails on a closed descriptor, so any other answer shows that it is still open.
    EXPECT_NE(-1, fcntl(fds[0], F_GETFD));  // left to its opener
    fclose(p);
}

TEST_F(ProgramStream, ResetForgetsTheStreamAndTheNextStartsFresh)
{
    Bytes a1 = filler(30, 1), a2 = filler(31, 2), b1 = filler(32, 3);
    PsWriter wa, wb;
    wa.pack().sub(0x80, a1).pack().sub(0x80, a2);
    wb.pack().pack().sub(0x80, b1);
    MemFile ma, mb;
    ma.data = wa.out;
    mb.data = wb.out;
    FILE *fa = ma.open();
    FILE *fb = mb.open();

    // Stops after the first of two packets, so the parser holds an unfinished stream when the
    // reset comes.
    ASSERT_EQ(30, demux_ac3(fa));
    g_ac3demuxQ.clear();
    EXPECT_EQ(0, demux_ac3(nullptr));
    EXPECT_FALSE(ma.closed);  // the caller owns the file after a reset

    ParseRun r = run_parser(fb);
    EXPECT_EQ((std::vector<int32_t>{32, -1}), r.results);
    EXPECT_EQ(b1, r.payloads.at(0));
    // Only the second file's units appear: its two packs and one packet of length 44. Counts kept
    // from the first file would raise these numbers.
    EXPECT_EQ(summary_head(2, 44) + "Private Stream 1 packets = 1, total bytes = 36\n" +
                  "AC3 Audio substream packets = 1, total bytes = 32\n",
              r.out);
    EXPECT_FALSE(mb.closed);

    // The first file again, from its start.
    ParseRun again = run_parser(fa);
    EXPECT_EQ((std::vector<int32_t>{30, 31, -1}), again.results);
    EXPECT_EQ(a1, again.payloads.at(0));
    EXPECT_FALSE(ma.closed);
}

TEST_F(ProgramStream, RefusedAppendEndsTheStreamCleanly)
{
    Bytes full(16385, 0);
    // The two pushes leave 16385 bytes in the queue, at which point it refuses the parser's 10.
    // The last queue check shows that nothing of the refused payload was added.
    g_ac3demuxQ.push_data(full.data(), 16384);
    g_ac3demuxQ.push_data(full.data(), 1);
    PsWriter w;
    w.pack().sub(0x80, filler(10, 1));
    MemFile m;
    m.data = w.out;
    CaptureStderr();
    int32_t rc = demux_ac3(m.open());
    std::string err = GetCapturedStderr();
    EXPECT_EQ(-1, rc);
    // The summary follows the error message, so only the text before it is compared.
    EXPECT_EQ("\ndemux_ac3() : Error writing to stream input buffer.", err.substr(0, err.find(kSummaryHead)));
    EXPECT_EQ(16385, g_ac3demuxQ.queued());
    EXPECT_FALSE(m.closed);  // the file is its opener's
}

// ---- DVD streams muxed by ffmpeg ----

Bytes read_file(const std::string &path)
{
    // A file that cannot be opened gives an empty result and no error, which is why the callers
    // check for emptiness.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// What the summary must say, from a walk that follows every length field of the stream.
struct Expected {
    long packs = 0, system_headers = 0;
    unsigned last_length = 0;
    // Each id maps to its packet count and byte count. The maps iterate in ascending id order,
    // which is the order the summary lists them in.
    std::map<int, std::pair<long, long>> streams, substreams;
    long ac3_packets = 0, ac3_bytes = 0;
    Bytes ac3;

    std::string summary() const
    {
        std::string s = summary_head(int(packs), last_length);
        if (system_headers)
            s += "System headers = " + std::to_string(system_headers) + "\n";
        static const std::map<int, std::string> names = {{0xBC, "Program Stream Map"},
                                                         {0xBD, "Private Stream 1"},
                                                         {0xBE, "Padding Stream"},
                                                         {0xBF, "Private Stream 2"},
                                                         {0xE0, "Video stream 0"}};
        for (const auto &[id, pb] : streams) {
            // names.at throws for an id that is not in the table, so a fixture with a further
            // stream needs an entry there first.
            s += names.at(id) + " packets = " + std::to_string(pb.first) +
                 ", total bytes = " + std::to_string(pb.second) + "\n";
            if (id != 0xBD)
                continue;
            for (const auto &[sub, spb] : substreams) {
                char buf[100];
                if (sub == 0x80)
                    snprintf(buf, sizeof buf, "AC3 Audio substream packets = %ld, total bytes = %ld\n",
                             spb.first, ac3_bytes);
                else
                    snprintf(buf, sizeof buf, "Substream 0x%02X packets = %ld, total bytes = %ld\n", sub,
                             spb.first, spb.second);
                s += buf;
            }
        }
        return s;
    }
};

// A second, much simpler reading of the stream to hold the parser against. It never searches: each
// unit must begin exactly where the previous one ended. It knows no program end code and would
// take one for a packet with a length.
Expected walk(const Bytes &d)
{
    Expected e;
    size_t i = 0;
    auto u16 = [&](size_t at) { return unsigned(d.at(at) << 8 | d.at(at + 1)); };
    while (i + 4 <= d.size()) {
        EXPECT_TRUE(d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) << "no start code at " << i;
        int id = d[i + 3];
        if (id == 0xBA) {
            ++e.packs;
            i += 14 + (d.at(i + 13) & 7);
            continue;
        }
        unsigned length = u16(i + 4);
        if (id == 0xBB) {
            ++e.system_headers;
            i += 6 + length;
            continue;
        }
        // Set for packets only, not for packs or system headers, so it ends as the length of the
        // last packet, as the summary reports it.
        e.last_length = length;
        auto &st = e.streams[id];
        ++st.first;
        if (id == 0xBE || id == 0xBF || id == 0xBC) {
            st.second += length;
        } else {
            // The header data length is the ninth byte of the packet and the data begins right
            // after that header data. For a packet of length 100 with a PTS the data is 100 - 5 -
            // 3 = 92 bytes, of which 88 are AC-3.
            unsigned header = d.at(i + 8);
            long data = long(length) - long(header) - 3;
            st.second += data;
            if (id == 0xBD) {
                int sub = d.at(i + 9 + header);
                auto &ss = e.substreams[sub];
                ++ss.first;
                ss.second += data;
                if (sub == 0x80) {
                    e.ac3_bytes += data - 4;
                    size_t from = i + 9 + header + 4;
                    e.ac3.insert(e.ac3.end(), d.begin() + ptrdiff_t(from),
                                 d.begin() + ptrdiff_t(i + 6 + length));
                }
            }
        }
        i += 6 + length;
    }
    // Landing exactly on the end shows that the last length field was right and no bytes were left
    // over.
    EXPECT_EQ(d.size(), i);
    return e;
}

std::string fixture(const std::string &name) { return std::string(SORVIL_FIXTURES) + "/" + name; }

ParseRun run_file(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    EXPECT_NE(nullptr, f) << path;
    ParseRun r = run_parser(f);
    // The parser must let go of the file before it is closed below. If the file could not be
    // opened, the run above only resets the parser, gets 0 and stops after one call.
    demux_ac3(nullptr);
    if (f)
        fclose(f);
    return r;
}

TEST_F(ProgramStream, DvdStreamsGiveFfmpegsAc3AndTheRightSummary)
{
    for (const char *name : {"vob_one", "vob_two", "vob_tiny", "vob_big"}) {
        SCOPED_TRACE(name);
        Bytes vob = read_file(fixture(std::string(name) + ".vob"));
        Bytes ac3 = read_file(fixture(std::string(name) + ".ac3"));
        ASSERT_FALSE(vob.empty());
        ASSERT_FALSE(ac3.empty());
        // The walk is first checked against ffmpeg's extraction, so its counts can then serve as
        // the reference for the parser's summary.
        Expected want = walk(vob);
        EXPECT_EQ(ac3, want.ac3);  // the walk agrees with ffmpeg's own extraction

        ParseRun r = run_file(fixture(std::string(name) + ".vob"));
        Bytes got;
        for (const Bytes &p : r.payloads)
            got.insert(got.end(), p.begin(), p.end());
        // Every packet of substream 0x80 must give exactly one positive call, so the payloads are
        // as many as the packets.
        EXPECT_EQ(size_t(want.substreams[0x80].first), r.payloads.size());
        EXPECT_EQ(-1, r.results.back());
        EXPECT_TRUE(got == ac3) << "extracted " << got.size() << " bytes of " << ac3.size();
        EXPECT_EQ(want.summary(), r.out);
        EXPECT_EQ("", r.err);
    }
}

// The same stream is stored once as bytes and once as hexadecimal text, and the parser must give
// identical results, payloads and summary for both.
TEST_F(ProgramStream, HexTextTwinParsesLikeTheBinary)
{
    ParseRun bin = run_file(fixture("vob_tiny.vob"));
    ParseRun hex = run_file(fixture("vob_tiny_hex.mpg"));
    EXPECT_EQ(bin.results, hex.results);
    EXPECT_EQ(bin.payloads, hex.payloads);
    EXPECT_EQ(bin.out, hex.out);
    EXPECT_EQ(read_file(fixture("vob_tiny.ac3")), hex.payloads.at(0));

    // One lower-case letter makes it an ordinary file, which is no program stream.
    std::string text;
    for (uint8_t c : read_file(fixture("vob_tiny_hex.mpg")))
        text += char(c);
    size_t at = text.find_first_of("ABCDEF");
    ASSERT_NE(std::string::npos, at);
    // Changes the case of a single digit, so the text still denotes the same values. The refusal
    // with -2 therefore shows that only upper-case digits are recognised as hexadecimal text.
    text[at] = char(tolower(text[at]));
    std::string path = std::string(SORVIL_TEST_TMP) + "/vob_tiny_lower_hex.mpg";
    FILE *out = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, out);
    fwrite(text.data(), 1, text.size(), out);
    fclose(out);
    ParseRun lower = run_file(path);
    EXPECT_EQ((std::vector<int32_t>{-2}), lower.results);
    EXPECT_EQ("\ndemux_ac3() : Infile is not an MPEG2 Program Stream", lower.err);
    remove(path.c_str());
}

}  // namespace
