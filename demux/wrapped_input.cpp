#include "demux/wrapped_input.h"

#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kWaveFormatPcm = 0x0001;
constexpr uint32_t kWaveFormatAc3 = 0x2000;
constexpr uint32_t kWaveFormatExtensible = 0xFFFE;

// IEC 61937: the burst preamble Pa Pb Pc Pd, as 16-bit little-endian words.
constexpr int32_t kPreambleBytes = 8;
constexpr uint32_t kBurstTypeAc3 = 1;
// An AC-3 burst repeats every 1536 stereo frames: 6144 bytes, the preamble included. No AC-3
// frame is longer, so a length beyond this is damage.
constexpr int32_t kBurstPeriod = 6144;
constexpr int32_t kBurstPayloadMost = kBurstPeriod - kPreambleBytes;

uint32_t le16(const unsigned char *p) { return p[0] | uint32_t(p[1]) << 8; }
uint32_t le32(const unsigned char *p) { return le16(p) | le16(p + 2) << 16; }

bool is_preamble(const unsigned char *p)
{
    return p[0] == 0x72 && p[1] == 0xF8 && p[2] == 0x1F && p[3] == 0x4E;
}

// The first AC-3 burst among p[0..n), at an even offset; -1 when none.
int64_t find_ac3_burst(const unsigned char *p, size_t n)
{
    for (size_t i = 0; i + kPreambleBytes <= n; i += 2)
        if (is_preamble(p + i) && (le16(p + i + 4) & 0x1F) == kBurstTypeAc3)
            return int64_t(i);
    return -1;
}

wrap_layout examine_wave(const unsigned char *head, size_t n, int64_t file_size)
{
    wrap_layout out;
    out.kind = WRAP_PCM_WAV;
    uint32_t tag = 0, channels = 0, bits = 0;
    bool have_format = false;
    // The chunks whose headers lie in the head; the data chunk ends the walk.
    for (size_t at = 12; at + 8 <= n;) {
        const unsigned char *chunk = head + at;
        const uint32_t size = le32(chunk + 4);
        if (memcmp(chunk, "fmt ", 4) == 0 && size >= 16 && at + 8 + 16 <= n) {
            tag = le16(chunk + 8);
            channels = le16(chunk + 10);
            bits = le16(chunk + 22);
            if (tag == kWaveFormatExtensible && size >= 40 && at + 8 + 26 <= n)
                tag = le16(chunk + 8 + 24);  // the sub-format's first two bytes
            have_format = true;
        } else if (memcmp(chunk, "data", 4) == 0) {
            if (!have_format)
                return out;
            out.data_start = int64_t(at) + 8;
            const int64_t rest = file_size > out.data_start ? file_size - out.data_start : 0;
            // Streamed writers leave the size 0 or all ones: the data runs to the file's end.
            out.data_size = size == 0 || size == 0xFFFFFFFFu || size > rest ? rest : size;
            if (tag == kWaveFormatAc3) {
                out.kind = WRAP_WAV_AC3;
            } else if (tag == kWaveFormatPcm && channels == 2 && bits == 16) {
                const size_t in_head = n - size_t(out.data_start);
                const size_t look = int64_t(in_head) < out.data_size ? in_head : size_t(out.data_size);
                if (find_ac3_burst(head + out.data_start, look) >= 0)
                    out.kind = WRAP_BURSTS;
            }
            return out;
        }
        at += 8 + size_t(size) + (size & 1);
    }
    return out;
}

struct wrap_state {
    wrap_layout layout;
    int64_t file_pos = 0;  // where the next read from the file starts
    // Bursts: file bytes read but not yet unwrapped, and the AC-3 bytes still to come of the
    // burst being read (0: looking for the next preamble).
    unsigned char buf[8192];
    int32_t len = 0;
    int32_t pos = 0;
    int32_t payload_left = 0;
    int32_t frame_bytes = 0;  // the payload of the last intact burst; 0 before the first
    int64_t next_burst = -1;  // where the next burst is due; -1 when not known
    int32_t bridged = 0;      // bursts taken in a row without their preamble
};

wrap_state state;

// A new position: nothing read, and no burst grid known.
void reset_bursts()
{
    state.len = state.pos = state.payload_left = state.frame_bytes = state.bridged = 0;
    state.next_burst = -1;
}

int64_t data_end() { return state.layout.data_start + state.layout.data_size; }

// Moves what is left to the front and reads after it; false when nothing more comes.
bool refill(FILE *file)
{
    memmove(state.buf, state.buf + state.pos, size_t(state.len - state.pos));
    state.len -= state.pos;
    state.pos = 0;
    int64_t want = int64_t(sizeof state.buf) - state.len;
    if (want > data_end() - state.file_pos)
        want = data_end() - state.file_pos;
    if (want <= 0)
        return false;
    const size_t got = fread(state.buf + state.len, 1, size_t(want), file);
    state.len += int32_t(got);
    state.file_pos += int64_t(got);
    return got > 0;
}

// Where the next byte to unwrap lies in the file.
int64_t unwrap_position() { return state.file_pos - (state.len - state.pos); }

// A burst whose preamble is damaged (a broken sync word, a length of nothing or more than a
// burst holds) still holds its frame: it is taken at the length of the last intact one, so
// that the frame is found, or concealed in its place, and the timeline kept. A run of bursts
// without preambles longer than this is no stream of bursts any more.
constexpr int32_t kBridgedBurstsMost = 8;

void start_payload(int32_t bytes, int64_t at)
{
    state.payload_left = bytes;
    state.next_burst = at + kBurstPeriod;
}

int32_t unwrap_bursts(FILE *file, unsigned char *area, int32_t room)
{
    int32_t out = 0;
    while (out + 1 < room) {
        if (state.payload_left == 0) {
            if (state.len - state.pos < kPreambleBytes && !refill(file))
                break;
            if (state.len - state.pos < kPreambleBytes)
                continue;
            const unsigned char *p = state.buf + state.pos;
            const int64_t at = unwrap_position();
            if (is_preamble(p)) {
                state.pos += kPreambleBytes;
                state.bridged = 0;
                // Other bursts (pauses, nulls) carry no audio of ours; their payload is
                // passed over by the search for the next preamble.
                if ((le16(p + 4) & 0x1F) != kBurstTypeAc3) {
                    state.next_burst = -1;
                    continue;
                }
                const int32_t bytes = int32_t((le16(p + 6) + 7) / 8);
                if (bytes > 0 && bytes <= kBurstPayloadMost) {
                    state.frame_bytes = bytes;
                    start_payload(bytes, at);
                } else if (state.frame_bytes > 0) {
                    start_payload(state.frame_bytes, at);
                }
                continue;
            }
            if (at == state.next_burst && state.frame_bytes > 0 && state.bridged < kBridgedBurstsMost) {
                state.pos += kPreambleBytes;
                state.bridged++;
                start_payload(state.frame_bytes, at);
                continue;
            }
            state.pos++;
            continue;
        }
        if (state.len - state.pos < 2 && !refill(file))
            break;
        if (state.len - state.pos < 2)
            continue;
        // The words are little-endian: each pair of AC-3 bytes comes swapped.
        const unsigned char *p = state.buf + state.pos;
        area[out++] = p[1];
        if (state.payload_left > 1)
            area[out++] = p[0];
        state.payload_left -= state.payload_left > 1 ? 2 : 1;
        state.pos += 2;
    }
    return out;
}

}  // namespace

wrap_layout wrap_examine(const unsigned char *head, size_t n, int64_t file_size)
{
    if (n >= 12 && memcmp(head, "RIFF", 4) == 0 && memcmp(head + 8, "WAVE", 4) == 0)
        return examine_wave(head, n, file_size);
    wrap_layout out;
    // An AC-3 sync word or a pack start code first: the stream itself.
    if ((n >= 2 && head[0] == 0x0B && head[1] == 0x77) ||
        (n >= 4 && head[0] == 0 && head[1] == 0 && head[2] == 1 && head[3] == 0xBA))
        return out;
    if (find_ac3_burst(head, n) >= 0) {
        out.kind = WRAP_BURSTS;
        out.data_size = file_size;
    }
    return out;
}

wrap_layout wrap_examine_stream(FILE *file)
{
    // Not static: the decode thread's and the host's calls (recognition) may overlap.
    std::vector<unsigned char> head(kWrapHeadBytes);
    wrap_layout out;
    if (fseeko(file, 0, SEEK_END) != 0)
        return out;
    const int64_t size = ftello(file);
    if (size < 0 || fseeko(file, 0, SEEK_SET) != 0)
        return out;
    const size_t n = fread(head.data(), 1, head.size(), file);
    clearerr(file);
    if (fseeko(file, 0, SEEK_SET) != 0)
        return out;
    return wrap_examine(head.data(), n, size);
}

wrap_layout wrap_examine_file(const char *path)
{
    wrap_layout out;
    if (FILE *file = fopen(path, "rb")) {
        out = wrap_examine_stream(file);
        fclose(file);
    }
    return out;
}

void wrap_begin(const wrap_layout &layout)
{
    state.layout = layout;
    state.file_pos = layout.data_start;
    reset_bursts();
}

void wrap_end() { wrap_begin(wrap_layout()); }

const wrap_layout &wrap_current() { return state.layout; }

bool wrap_seek(FILE *file, int64_t offset)
{
    if (offset < 0)
        offset = 0;
    if (offset > state.layout.data_size)
        offset = state.layout.data_size;
    if (state.layout.kind == WRAP_BURSTS)
        offset &= ~int64_t(1);  // the words' grid
    reset_bursts();
    state.file_pos = state.layout.data_start + offset;
    return fseeko(file, state.file_pos, SEEK_SET) == 0;
}

int32_t wrap_length_ms(int32_t bit_rate, int32_t sample_rate)
{
    const int64_t bytes = state.layout.data_size;
    int64_t ms = 0;
    if (state.layout.kind == WRAP_WAV_AC3 && bit_rate > 0)
        ms = bytes * 8 / bit_rate;
    else if (state.layout.kind == WRAP_BURSTS && sample_rate > 0)
        ms = bytes * 1000 / (4 * int64_t(sample_rate));  // 16-bit stereo frames
    return ms > INT32_MAX ? INT32_MAX : int32_t(ms);
}

int32_t wrap_read(FILE *file, unsigned char *area, int32_t room)
{
    if (state.layout.kind == WRAP_BURSTS)
        return unwrap_bursts(file, area, room);
    int64_t want = data_end() - state.file_pos;
    if (want > room)
        want = room;
    if (want <= 0)
        return 0;
    const size_t got = fread(area, 1, size_t(want), file);
    state.file_pos += int64_t(got);
    return int32_t(got);
}
