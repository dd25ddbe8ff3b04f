#include "demux/matroska_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ebml/EbmlHead.h>
#include <ebml/EbmlStream.h>
#include <ebml/EbmlSubHead.h>
#include <ebml/MemReadIOCallback.h>
#include <matroska/KaxContentEncoding.h>
#include <matroska/KaxCues.h>
#include <matroska/KaxCuesData.h>
#include <matroska/KaxInfo.h>
#include <matroska/KaxInfoData.h>
#include <matroska/KaxSeekHead.h>
#include <matroska/KaxSemantic.h>
#include <matroska/KaxTracks.h>

#include "demux/container.h"
#include "demux/demux_queue.h"
#include "demux/ps_scan.h"

namespace {

using namespace libebml;
using namespace libmatroska;

constexpr uint32_t kIdEbml = 0x1A45DFA3;
constexpr uint32_t kIdSegment = 0x18538067;
constexpr uint32_t kIdSeekHead = 0x114D9B74;
constexpr uint32_t kIdInfo = 0x1549A966;
constexpr uint32_t kIdTracks = 0x1654AE6B;
constexpr uint32_t kIdCues = 0x1C53BB6B;
constexpr uint32_t kIdCluster = 0x1F43B675;
constexpr uint32_t kIdTags = 0x1254C367;
constexpr uint32_t kIdChapters = 0x1043A770;
constexpr uint32_t kIdAttachments = 0x1941A469;
constexpr uint32_t kIdTimecode = 0xE7;
constexpr uint32_t kIdSimpleBlock = 0xA3;
constexpr uint32_t kIdBlockGroup = 0xA0;
constexpr uint32_t kIdBlock = 0xA1;

constexpr int32_t kMaxTracks = 16;
constexpr int32_t kMaxStrip = 16;            // header-stripping bytes a track may give back
constexpr int32_t kWindow = 256 << 10;       // the walk's view of the file; a block of ours fits in it
constexpr int32_t kProbeWindow = 64 << 10;   // a seek's or the head scan's view
constexpr int64_t kMetaMost = 4 << 20;       // Info, Tracks, SeekHead read at most this much
constexpr int64_t kCuesMost = 32 << 20;      // and the Cues
constexpr int64_t kHeadScan = 4 << 20;       // the tracks' first frames are looked for here
constexpr int64_t kClusterSearch = 1 << 20;  // a probe looks this far for a cluster
constexpr int64_t kTailScan = 8 << 20;       // the last cluster is looked for here
constexpr int64_t kNoTime = INT64_MIN;

// An element's head: its id, the size of its data (-1: unknown, up to its parent's end) and
// the bytes the head takes.
struct ebml_head {
    uint32_t id;
    int64_t size;
    int32_t length;
};

// Reads a head from p (n bytes); false when they hold none.
bool read_head(const unsigned char *p, int32_t n, ebml_head *h)
{
    if (n < 2)
        return false;
    int32_t id_len = p[0] & 0x80 ? 1 : p[0] & 0x40 ? 2 : p[0] & 0x20 ? 3 : p[0] & 0x10 ? 4 : 0;
    if (id_len == 0 || id_len >= n)
        return false;
    uint32_t id = 0;
    for (int32_t i = 0; i < id_len; ++i)
        id = id << 8 | p[i];
    uint32 size_len = uint32(n - id_len > 8 ? 8 : n - id_len);
    uint64 unknown = 0;
    const uint64 size = ReadCodedSizeValue(p + id_len, size_len, unknown);
    if (size_len == 0)
        return false;
    h->id = id;
    h->size = size == unknown ? -1 : int64_t(size);
    h->length = id_len + int32_t(size_len);
    return true;
}

// Elements that stand beside the clusters: met inside a cluster of unknown size, they end it.
bool is_top_level(uint32_t id)
{
    switch (id) {
    case kIdCluster:
    case kIdCues:
    case kIdTags:
    case kIdChapters:
    case kIdAttachments:
    case kIdSeekHead:
    case kIdInfo:
    case kIdTracks:
    case kIdSegment:
    case kIdEbml: return true;
    default: return false;
    }
}

// A view of the file read with pread, refilled where it is asked to look.
struct file_view {
    int fd = -1;
    int64_t size = 0;
    unsigned char *buf = nullptr;
    int32_t capacity = 0;
    int64_t base = 0;
    int32_t len = 0;
};

bool view_open(file_view *v, int fd, int64_t size, int32_t capacity)
{
    if (!v->buf || v->capacity != capacity) {
        free(v->buf);
        v->buf = static_cast<unsigned char *>(malloc(size_t(capacity)));
        v->capacity = v->buf ? capacity : 0;
    }
    v->fd = fd;
    v->size = size;
    v->base = 0;
    v->len = 0;
    return v->buf != nullptr;
}

// The bytes at pos, at most n (no more than the view's capacity); *got tells how many the
// file has there.
const unsigned char *view_at(file_view *v, int64_t pos, int32_t n, int32_t *got)
{
    *got = 0;
    if (pos < 0 || pos >= v->size || n <= 0)
        return nullptr;
    if (n > v->capacity)
        n = v->capacity;
    const int64_t want_end = pos + n < v->size ? pos + n : v->size;
    if (pos < v->base || want_end > v->base + v->len) {
        const int64_t left = v->size - pos;
        const size_t take = size_t(left < v->capacity ? left : v->capacity);
        size_t have = 0;
        while (have < take) {
            const ssize_t r = pread(v->fd, v->buf + have, take - have, off_t(pos + int64_t(have)));
            if (r <= 0)
                break;
            have += size_t(r);
        }
        v->base = pos;
        v->len = int32_t(have);
        if (have == 0)
            return nullptr;
    }
    const int64_t avail = v->base + v->len - pos;
    *got = int32_t(avail < n ? avail : n);
    return v->buf + (pos - v->base);
}

struct mkv_track {
    int64_t number;
    bool usable;        // plain A_AC3, stored as it is or with its headers stripped
    bool flag_default;  // FlagDefault, 1 when absent
    int32_t strip_len;  // bytes taken from the head of every frame, given back on delivery
    unsigned char strip[kMaxStrip];
};

// What the file's head says: the segment's bounds, its clock, its tracks and its index.
struct mkv_layout {
    int64_t file_size;
    int64_t segment_start;  // position of the segment's first child
    int64_t segment_end;
    int64_t first_cluster;  // -1 when none was found
    uint64_t timecode_scale;
    double duration;  // in timecode_scale units; 0 when the file gives none
    bool webm;
    int32_t count;  // the AC-3 tracks, in the file's order
    mkv_track tracks[kMaxTracks];
    ps_track_info info[kMaxTracks];
};

struct cue_point {
    int64_t time;  // in timecode_scale units
    int64_t track;
    int64_t pos;  // absolute file position of the cluster
};

// A block met by the walk, its data's place in the file.
struct mkv_block {
    int64_t track;
    int64_t time;  // cluster time plus the block's offset, timecode_scale units
    int64_t data;  // after the block's header: the lacing head, if any, then the frames
    int64_t size;
    int32_t flags;
};

// Where a walk through the clusters stands.
struct mkv_walk {
    int64_t pos;
    int64_t end;          // the segment's end
    int64_t cluster_end;  // -1 outside a cluster
    bool cluster_sized;   // false: the cluster ends at the next top-level element
    int64_t cluster_time;
    int64_t group_end;  // -1 outside a block group
    int64_t damaged;    // elements that could not be read, skipped
};

void walk_start(mkv_walk *w, int64_t pos, int64_t end)
{
    *w = mkv_walk();
    w->pos = pos;
    w->end = end;
    w->cluster_end = -1;
    w->group_end = -1;
}

// After damage: the next cluster's id at or after from, within `most` bytes (the whole rest
// when most is negative). Gives up, as the other containers' searches do, when asked to stop.
int64_t find_cluster(file_view *v, int64_t from, int64_t end, int64_t most)
{
    const int64_t limit = most < 0 || end - from < most ? end : from + most;
    for (int64_t pos = from; pos + 4 <= limit;) {
        int32_t got = 0;
        const unsigned char *p = view_at(v, pos, v->capacity, &got);
        if (!p || got < 4)
            return -1;
        const int32_t span = int32_t(limit - pos < got ? limit - pos : got);
        for (int32_t i = 0; i + 4 <= span; ++i) {
            const void *hit = memchr(p + i, 0x1F, size_t(span - 3 - i));
            if (!hit)
                break;
            i = int32_t(static_cast<const unsigned char *>(hit) - p);
            if (p[i + 1] == 0x43 && p[i + 2] == 0xB6 && p[i + 3] == 0x75)
                return pos + i;
        }
        if (span < 4 || input_search_gives_up(pos + span - from))
            return -1;
        pos += span - 3;
    }
    return -1;
}

uint64_t read_uint(const unsigned char *p, int32_t n)
{
    uint64_t value = 0;
    for (int32_t i = 0; i < n; ++i)
        value = value << 8 | p[i];
    return value;
}

// The walk's next block, of any track; false at the end of the segment. Damage (a head that
// cannot be read, a size past its parent) makes it go on at the next cluster.
bool next_block(file_view *v, mkv_walk *w, mkv_block *out)
{
    for (;;) {
        if (input_stop_asked())
            return false;
        if (w->group_end >= 0 && w->pos >= w->group_end)
            w->group_end = -1;
        if (w->cluster_end >= 0 && w->pos >= w->cluster_end)
            w->cluster_end = -1;
        if (w->pos >= w->end)
            return false;
        int32_t got = 0;
        const unsigned char *p = view_at(v, w->pos, 16, &got);
        ebml_head h;
        const int64_t parent_end = w->group_end >= 0     ? w->group_end
                                   : w->cluster_end >= 0 ? w->cluster_end
                                                         : w->end;
        bool bad = !p || !read_head(p, got, &h);
        if (!bad && w->cluster_end >= 0 && !w->cluster_sized && w->group_end < 0 && is_top_level(h.id)) {
            w->cluster_end = -1;  // a cluster of unknown size ends where its neighbour begins
            continue;
        }
        const int64_t data = w->pos + (bad ? 0 : h.length);
        if (!bad && h.size >= 0 && h.size > parent_end - data) {
            // A block cut by the end of the file is read as far as it goes; other sizes past
            // their parent are damage.
            const bool cut_block =
                (h.id == kIdSimpleBlock || h.id == kIdBlock) && parent_end == w->end && w->end == v->size;
            if (cut_block)
                h.size = parent_end - data;
            else if (h.id != kIdCluster && h.id != kIdBlockGroup)
                bad = true;
        }
        if (!bad && h.size < 0 && h.id != kIdCluster && h.id != kIdSegment)
            bad = true;
        if (bad) {
            ++w->damaged;
            const int64_t next = find_cluster(v, w->pos + 1, w->end, -1);
            if (next < 0)
                return false;
            w->pos = next;
            w->cluster_end = w->group_end = -1;
            continue;
        }
        const int64_t end =
            h.size < 0 ? parent_end : data + (h.size < parent_end - data ? h.size : parent_end - data);
        switch (h.id) {
        case kIdSegment: w->pos = data; continue;  // a chained segment: its children follow
        case kIdCluster:
            w->cluster_end = end;
            w->cluster_sized = h.size >= 0;
            w->group_end = -1;
            w->cluster_time = 0;
            w->pos = data;
            continue;
        case kIdTimecode:
            if (w->cluster_end >= 0 && h.size <= 8) {
                const unsigned char *t = view_at(v, data, int32_t(h.size), &got);
                const uint64_t value = t && got == h.size ? read_uint(t, got) : 0;
                // Beyond this, times in ns would not fit in 64 bits; such a time is damage.
                w->cluster_time = value < (uint64_t(1) << 40) ? int64_t(value) : 0;
            }
            w->pos = end;
            continue;
        case kIdBlockGroup:
            if (w->cluster_end >= 0) {
                w->group_end = end;
                w->pos = data;
                continue;
            }
            break;
        case kIdSimpleBlock:
        case kIdBlock: {
            w->pos = end;
            if (w->cluster_end < 0 || (h.id == kIdBlock) != (w->group_end >= 0))
                continue;
            const unsigned char *b = view_at(v, data, 16, &got);
            uint32 len = uint32(got > 8 ? 8 : got);
            uint64 unknown = 0;
            const uint64 track = b ? ReadCodedSizeValue(b, len, unknown) : 0;
            if (!b || len == 0 || int32_t(len) + 3 > got || end - data < int64_t(len) + 3) {
                ++w->damaged;
                continue;
            }
            out->track = int64_t(track & 0xFFFFFFFF);
            // A block before its cluster's time at the stream's start counts from 0: times
            // before the first are none of the timeline's.
            out->time = w->cluster_time + int16_t(uint16_t(b[len] << 8 | b[len + 1]));
            out->time = out->time < 0 ? 0 : out->time;
            out->flags = b[len + 2];
            out->data = data + len + 3;
            out->size = end - out->data;
            return true;
        }
        default: break;
        }
        w->pos = end;
    }
}

// The frames of a block: their sizes from the lacing head at p, for a block of n bytes of
// data of which `avail` can be read at p. Returns the frame count (0 when the lacing cannot
// be read) and the head's length.
int32_t unlace(const unsigned char *p, int64_t n, int64_t avail, int32_t flags, int32_t *sizes, int32_t most,
               int32_t *head)
{
    const int64_t limit = avail < n ? avail : n;  // the lacing head is read within these
    const int32_t lacing = flags >> 1 & 3;
    *head = 0;
    if (lacing == 0) {
        if (n <= 0 || n > kWindow)
            return 0;
        sizes[0] = int32_t(n);
        return 1;
    }
    if (limit < 1)
        return 0;
    const int32_t count = p[0] + 1;
    if (count > most)
        return 0;
    int64_t at = 1, total = 0;
    if (lacing == 2) {  // fixed-size
        if ((n - 1) % count != 0 || n - 1 == 0)
            return 0;
        for (int32_t i = 0; i < count; ++i)
            sizes[i] = int32_t((n - 1) / count);
        *head = 1;
        return count;
    }
    for (int32_t i = 0; i + 1 < count; ++i) {
        int64_t size = 0;
        if (lacing == 1) {  // Xiph
            for (;;) {
                if (at >= limit)
                    return 0;
                const int32_t b = p[at++];
                size += b;
                if (b != 255)
                    break;
            }
        } else {
            if (at >= limit)
                return 0;
            uint32 len = uint32(limit - at > 8 ? 8 : limit - at);
            uint64 unknown = 0;
            if (i == 0) {
                const uint64 first = ReadCodedSizeValue(p + at, len, unknown);
                if (len == 0 || first == unknown)
                    return 0;
                size = int64_t(first & 0xFFFFFFFF);
            } else {
                const int64 delta = ReadCodedSizeSignedValue(p + at, len, unknown);
                if (len == 0 || delta < -kWindow || delta > kWindow)
                    return 0;
                size = sizes[i - 1] + delta;
            }
            at += len;
        }
        if (size <= 0 || size > kWindow)
            return 0;
        sizes[i] = int32_t(size);
        total += size;
    }
    if (at + total >= n)
        return 0;
    sizes[count - 1] = int32_t(n - at - total);
    *head = int32_t(at);
    return count;
}

// --- The file's head, read with libebml and libmatroska ------------------------------------

// The element at pos (head and data, at most `most` bytes and not past the file's end), or
// nothing when pos holds no element of this id.
std::vector<unsigned char> read_element(int fd, int64_t file_size, int64_t pos, uint32_t id, int64_t most)
{
    std::vector<unsigned char> bytes;
    unsigned char head[16];
    const ssize_t n = pos >= 0 && pos < file_size ? pread(fd, head, sizeof head, off_t(pos)) : -1;
    ebml_head h;
    if (n <= 0 || !read_head(head, int32_t(n), &h) || h.id != id)
        return bytes;
    int64_t total = h.size < 0 ? most : h.length + h.size;
    total = total < most ? total : most;
    total = total < file_size - pos ? total : file_size - pos;
    bytes.resize(size_t(total));
    size_t have = 0;
    while (have < bytes.size()) {
        const ssize_t r = pread(fd, bytes.data() + have, bytes.size() - have, off_t(pos + int64_t(have)));
        if (r <= 0)
            break;
        have += size_t(r);
    }
    bytes.resize(have);
    return bytes;
}

// The elements of the head this reader reads: masters, and the values in them. libebml trusts
// a child's size over its parent's, and a damaged file can leave it pointing at an element
// it freed; so it is given a copy of the head that holds these alone, every size within its
// parent (a master cut by the end of the file keeps the children it holds whole).
// The children kept of each master kept; an element anywhere else is dropped.
bool is_kept_child(uint32_t parent, uint32_t id)
{
    switch (parent) {
    case kIdEbml: return id == 0x4282;                    // DocType
    case kIdSeekHead: return id == 0x4DBB;                // Seek
    case 0x4DBB: return id == 0x53AB || id == 0x53AC;     // SeekID, SeekPosition
    case kIdInfo: return id == 0x2AD7B1 || id == 0x4489;  // TimecodeScale, Duration
    case kIdTracks: return id == 0xAE;                    // TrackEntry
    case 0xAE:  // number, codec, language, FlagDefault, ContentEncodings
        return id == 0xD7 || id == 0x86 || id == 0x22B59C || id == 0x88 || id == 0x6D80;
    case 0x6D80: return id == 0x6240;  // ContentEncoding
    case 0x6240:
        return id == 0x5033 || id == 0x5034 || id == 0x5035;  // type, compression,
                                                              // encryption (kept empty)
    case 0x5034: return id == 0x4254 || id == 0x4255;         // ContentCompAlgo, CompSettings
    case kIdCues: return id == 0xBB;                          // CuePoint
    case 0xBB: return id == 0xB3 || id == 0xB7;               // CueTime, CueTrackPositions
    case 0xB7: return id == 0xF7 || id == 0xF1;               // CueTrack, CueClusterPosition
    default: return false;
    }
}

bool is_kept_master(uint32_t id)
{
    switch (id) {
    case kIdEbml:
    case kIdSeekHead:
    case kIdInfo:
    case kIdTracks:
    case kIdCues:
    case 0x4DBB:
    case 0xAE:
    case 0x6D80:
    case 0x6240:
    case 0x5034:
    case 0x5035:
    case 0xBB:
    case 0xB7: return true;
    default: return false;
    }
}

void put_head(std::vector<unsigned char> &out, uint32_t id, uint64_t size)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        if (id >> shift)
            out.push_back(uint8_t(id >> shift));
    out.push_back(0x01);
    for (int shift = 48; shift >= 0; shift -= 8)
        out.push_back(uint8_t(size >> shift));
}

// Appends the kept elements among p[0..n), children of parent (0: the one element asked for,
// at p), to out; stops at the first that cannot be read.
void keep_elements(const unsigned char *p, int64_t n, uint32_t parent, std::vector<unsigned char> &out,
                   int32_t depth)
{
    for (int64_t at = 0; at < n;) {
        ebml_head h;
        if (!read_head(p + at, int32_t(n - at < 16 ? n - at : 16), &h))
            return;
        const int64_t data = at + h.length;
        const bool kept = parent ? is_kept_child(parent, h.id) : is_kept_master(h.id);
        const bool master = kept && is_kept_master(h.id) && depth < 6;
        int64_t size = h.size;
        if (size < 0 || size > n - data) {
            if (!master)
                return;
            size = n - data;
        }
        if (master) {
            std::vector<unsigned char> inner;
            if (h.id != 0x5035)
                keep_elements(p + data, size, h.id, inner, depth + 1);
            put_head(out, h.id, inner.size());
            out.insert(out.end(), inner.begin(), inner.end());
        } else if (kept) {
            put_head(out, h.id, uint64_t(size));
            out.insert(out.end(), p + data, p + data + size);
        }
        if (!parent)
            return;
        at = data + size;
    }
}

// Reads one master element of type T from bytes with libmatroska; null when it holds none.
template <typename T>
std::unique_ptr<T> parse_master(const std::vector<unsigned char> &bytes)
{
    std::vector<unsigned char> kept;
    keep_elements(bytes.data(), int64_t(bytes.size()), 0, kept, 0);
    if (kept.empty())
        return nullptr;
    MemReadIOCallback io(kept.data(), kept.size());
    EbmlStream stream(io);
    std::unique_ptr<EbmlElement> element(stream.FindNextID(EBML_INFO(T), kept.size()));
    if (!element || !dynamic_cast<T *>(element.get()))
        return nullptr;
    int upper = 0;
    EbmlElement *found = nullptr;
    element->Read(stream, EBML_CONTEXT(element.get()), upper, found, true);
    delete found;
    return std::unique_ptr<T>(static_cast<T *>(element.release()));
}

// The children of a master of type T. A damaged file can give a child an id of T's in a place
// where libebml made no T of it (a dummy element), so each is checked for its type.
template <typename T>
T *next_child(EbmlMaster &master, size_t *at)
{
    for (; *at < master.ListSize(); ++*at)
        if (T *child = dynamic_cast<T *>(master[unsigned(*at)])) {
            ++*at;
            return child;
        }
    return nullptr;
}

template <typename T>
T *child_of(EbmlMaster &master)
{
    size_t at = 0;
    return next_child<T>(master, &at);
}

template <typename T>
uint64_t uint_child(EbmlMaster &master, uint64_t absent)
{
    T *child = child_of<T>(master);
    return child ? uint64_t(uint64(*child)) : absent;
}

// The DocType of the EBML header at the start of the file; "" when there is none.
std::string read_doc_type(int fd, int64_t file_size, int64_t *after)
{
    const std::vector<unsigned char> bytes = read_element(fd, file_size, 0, kIdEbml, 4096);
    ebml_head h;
    if (bytes.empty() || !read_head(bytes.data(), int32_t(bytes.size()), &h) || h.size < 0)
        return "";
    *after = h.length + h.size;
    std::unique_ptr<EbmlHead> head = parse_master<EbmlHead>(bytes);
    EDocType *type = head ? child_of<EDocType>(*head) : nullptr;
    // A string may be padded with zeros to its element's size.
    return type ? std::string(static_cast<const std::string &>(*type).c_str()) : std::string("matroska");
}

// A word why a file cannot be played; none when only asked whether it can.
__attribute__((format(printf, 2, 3))) void say(bool quiet, const char *format, ...)
{
    if (quiet)
        return;
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

void read_info(const std::vector<unsigned char> &bytes, mkv_layout *out)
{
    std::unique_ptr<KaxInfo> info = parse_master<KaxInfo>(bytes);
    if (!info)
        return;
    const uint64_t scale = uint_child<KaxTimecodeScale>(*info, 1000000);
    out->timecode_scale = scale > 0 && scale <= 1000000000 ? scale : 1000000;
    if (KaxDuration *d = child_of<KaxDuration>(*info)) {
        const double value = double(*d);
        out->duration = value > 0 && value < 1e15 ? value : 0;
    }
}

// The AC-3 tracks. Others are passed over; so is an AC-3 track this reader cannot give the
// decoder, with a word why.
void read_tracks(const std::vector<unsigned char> &bytes, mkv_layout *out, bool quiet)
{
    std::unique_ptr<KaxTracks> tracks = parse_master<KaxTracks>(bytes);
    if (!tracks)
        return;
    size_t e_at = 0;
    for (KaxTrackEntry *e = next_child<KaxTrackEntry>(*tracks, &e_at); e && out->count < kMaxTracks;
         e = next_child<KaxTrackEntry>(*tracks, &e_at)) {
        KaxCodecID *codec = child_of<KaxCodecID>(*e);
        const std::string id = codec ? std::string(static_cast<const std::string &>(*codec)) : "";
        const uint64_t number = uint_child<KaxTrackNumber>(*e, 0);
        if (id != "A_AC3" || number == 0 || number > 0xFFFFFFFF) {
            if (id.compare(0, 5, "A_AC3") == 0 || id == "A_EAC3")  // BSID9, BSID10: half rates
                say(quiet,
                    "\ndemux_matroska() : track %llu (%s): a kind of AC-3 this decoder does not read\n",
                    (unsigned long long)number, id.c_str());
            continue;
        }
        mkv_track t = {};
        t.number = int64_t(number);
        t.usable = true;
        t.flag_default = uint_child<KaxTrackFlagDefault>(*e, 1) != 0;
        if (KaxContentEncodings *encodings = child_of<KaxContentEncodings>(*e)) {
            size_t c_at = 0;
            for (KaxContentEncoding *c = next_child<KaxContentEncoding>(*encodings, &c_at); c;
                 c = next_child<KaxContentEncoding>(*encodings, &c_at)) {
                KaxContentCompression *comp = child_of<KaxContentCompression>(*c);
                KaxContentCompSettings *settings = comp ? child_of<KaxContentCompSettings>(*comp) : nullptr;
                // Header stripping (algorithm 3) only: its bytes are put back in front of
                // every frame. Other compression, and encryption, this reader cannot undo.
                if (uint_child<KaxContentEncodingType>(*c, 0) != 0 || !comp ||
                    uint_child<KaxContentCompAlgo>(*comp, 0) != 3 || !settings ||
                    settings->GetSize() + uint64_t(t.strip_len) > uint64_t(kMaxStrip)) {
                    t.usable = false;
                    break;
                }
                if (settings->GetSize() > 0)
                    memcpy(t.strip + t.strip_len, settings->GetBuffer(), size_t(settings->GetSize()));
                t.strip_len += int32_t(settings->GetSize());
            }
        }
        if (!t.usable) {
            say(quiet, "\ndemux_matroska() : track %llu: compressed or encrypted, passed over\n",
                (unsigned long long)number);
            continue;
        }
        ps_track_info &info = out->info[out->count];
        info = ps_track_info();
        info.id = int32_t(number);
        info.first_pts = kPsNoTime;
        KaxTrackLanguage *lang = child_of<KaxTrackLanguage>(*e);
        const std::string code = lang ? std::string(static_cast<const std::string &>(*lang)) : "eng";
        snprintf(info.lang, sizeof info.lang, "%s", code.size() == 3 ? code.c_str() : "");
        out->tracks[out->count++] = t;
    }
}

void read_cues(const std::vector<unsigned char> &bytes, int64_t segment_start, std::vector<cue_point> *cues)
{
    std::unique_ptr<KaxCues> index = parse_master<KaxCues>(bytes);
    if (!index)
        return;
    size_t p_at = 0;
    for (KaxCuePoint *p = next_child<KaxCuePoint>(*index, &p_at); p;
         p = next_child<KaxCuePoint>(*index, &p_at)) {
        const uint64_t time = uint_child<KaxCueTime>(*p, UINT64_MAX);
        if (time >= (uint64_t(1) << 40))
            continue;
        size_t t_at = 0;
        for (KaxCueTrackPositions *t = next_child<KaxCueTrackPositions>(*p, &t_at); t;
             t = next_child<KaxCueTrackPositions>(*p, &t_at)) {
            const uint64_t pos = uint_child<KaxCueClusterPosition>(*t, UINT64_MAX);
            if (pos < (uint64_t(1) << 48))
                cues->push_back({int64_t(time), int64_t(uint_child<KaxCueTrack>(*t, 0) & 0xFFFFFFFF),
                                 segment_start + int64_t(pos)});
        }
    }
    // Kept in time order, whatever order the file gave.
    for (size_t i = 1; i < cues->size(); ++i)
        if ((*cues)[i].time < (*cues)[i - 1].time) {
            std::stable_sort(cues->begin(), cues->end(),
                             [](const cue_point &a, const cue_point &b) { return a.time < b.time; });
            break;
        }
}

// Where the SeekHead says the Info, Tracks and Cues are (absolute; -1 when it does not say).
struct seek_entries {
    int64_t info = -1, tracks = -1, cues = -1;
};

void read_seek_head(const std::vector<unsigned char> &bytes, int64_t segment_start, seek_entries *out)
{
    std::unique_ptr<KaxSeekHead> head = parse_master<KaxSeekHead>(bytes);
    if (!head)
        return;
    size_t s_at = 0;
    for (KaxSeek *s = next_child<KaxSeek>(*head, &s_at); s; s = next_child<KaxSeek>(*head, &s_at)) {
        KaxSeekID *id = child_of<KaxSeekID>(*s);
        const uint64_t pos = uint_child<KaxSeekPosition>(*s, UINT64_MAX);
        if (!id || id->GetSize() == 0 || id->GetSize() > 4 || pos >= (uint64_t(1) << 48))
            continue;
        const uint32_t which = uint32_t(read_uint(id->GetBuffer(), int32_t(id->GetSize())));
        const int64_t at = segment_start + int64_t(pos);
        if (which == kIdInfo && out->info < 0)
            out->info = at;
        else if (which == kIdTracks && out->tracks < 0)
            out->tracks = at;
        else if (which == kIdCues && out->cues < 0)
            out->cues = at;
    }
}

// --- The stream --------------------------------------------------------------------------

// The host reads the track list from other threads.
std::mutex lock;
mkv_layout layout;
std::vector<cue_point> cues;
int64_t requested = -1;  // the track number asked for; -1: the file's default
int32_t selected = -1;   // index in layout
char doc_name[16] = "matroska";

// The stream being read: its own descriptor of the file, which outlives the walk's end so
// that a seek can start it again.
int stream_fd = -1;
bool walking = false;  // the walk may deliver
bool need_init = true;
file_view view;
mkv_walk walk;
// A block's frames, their stripped headers given back, waiting to be appended in pieces the
// queue takes.
unsigned char *pending = nullptr;
int32_t pending_len = 0, pending_at = 0;
int64_t pending_time = kNoTime;
bool told_damage = false;
// The walk's areas are kept from stream to stream, and let go when the image is unloaded.
struct release_at_unload {
    ~release_at_unload()
    {
        free(pending);
        free(view.buf);
    }
} release_areas;

int64_t selected_number() { return selected >= 0 ? layout.tracks[selected].number : -1; }

// A time in timecode_scale units at 90 kHz.
int64_t ticks_of(int64_t time)
{
    return int64_t((__int128)time * int64_t(layout.timecode_scale) * 9 / 100000);
}
int64_t time_of_ticks(int64_t ticks)
{
    return int64_t((__int128)ticks * 100000 / 9 / int64_t(layout.timecode_scale));
}

int32_t index_of_number(int64_t number)
{
    for (int32_t i = 0; i < layout.count; ++i)
        if (layout.tracks[i].number == number)
            return i;
    return -1;
}

void pick_track()
{
    selected = index_of_number(requested);
    for (int32_t i = 0; selected < 0 && i < layout.count; ++i)
        if (layout.tracks[i].flag_default)
            selected = i;
    if (selected < 0 && layout.count > 0)
        selected = 0;
}

// The first frame of each track within the head of the clusters: its time and header.
void scan_first_frames()
{
    if (layout.first_cluster < 0)
        return;
    file_view probe;
    if (!view_open(&probe, stream_fd, layout.file_size, kProbeWindow))
        return;
    mkv_walk w;
    walk_start(&w, layout.first_cluster, layout.segment_end);
    mkv_block b;
    int32_t found = 0;
    while (found < layout.count && w.pos - layout.first_cluster < kHeadScan && next_block(&probe, &w, &b)) {
        const int32_t i = index_of_number(b.track);
        if (i < 0 || layout.info[i].first_pts != kPsNoTime)
            continue;
        ++found;
        layout.info[i].first_pts = ticks_of(b.time);
        int32_t sizes[256], head = 0, got = 0;
        const unsigned char *p = view_at(&probe, b.data, int32_t(b.size < 4096 ? b.size : 4096), &got);
        if (!p || unlace(p, b.size, got, b.flags, sizes, 256, &head) == 0)
            continue;
        unsigned char frame[64];
        const mkv_track &t = layout.tracks[i];
        memcpy(frame, t.strip, size_t(t.strip_len));
        const int32_t n = got - head < int32_t(sizeof frame) - t.strip_len
                              ? got - head
                              : int32_t(sizeof frame) - t.strip_len;
        memcpy(frame + t.strip_len, p + head, size_t(n));
        layout.info[i].have_header = ps_read_frame_header(frame, t.strip_len + n, &layout.info[i].header);
    }
    free(probe.buf);
}

// Reads the file's head; false (with a word why) when it is no Matroska file this reader
// can play.
bool read_layout(int fd, mkv_layout &L, std::vector<cue_point> *index, bool quiet)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        say(quiet, "\ndemux_matroska() : the input is no file that can be read by position\n");
        return false;
    }
    L = mkv_layout();
    if (index)
        index->clear();
    L.file_size = st.st_size;
    L.first_cluster = -1;
    L.timecode_scale = 1000000;
    int64_t pos = 0;
    const std::string type = read_doc_type(fd, L.file_size, &pos);
    if (type != "matroska" && type != "webm") {
        say(quiet, "\ndemux_matroska() : Infile is not a Matroska file%s%s\n",
            type.empty() ? "" : ": DocType ", type.c_str());
        return false;
    }
    L.webm = type == "webm";
    // The segment, after any Void: its children up to the first cluster hold the head.
    unsigned char head[16];
    ebml_head h = {};
    for (;;) {
        const ssize_t n = pos < L.file_size ? pread(fd, head, sizeof head, off_t(pos)) : -1;
        if (n <= 0 || !read_head(head, int32_t(n), &h) || (h.id != kIdSegment && h.size < 0)) {
            say(quiet, "\ndemux_matroska() : no Segment in the file\n");
            return false;
        }
        if (h.id == kIdSegment)
            break;
        pos += h.length + h.size;
    }
    L.segment_start = pos + h.length;
    L.segment_end =
        h.size < 0 || h.size > L.file_size - L.segment_start ? L.file_size : L.segment_start + h.size;
    seek_entries seeks;
    int64_t info_at = -1, tracks_at = -1, cues_at = -1;
    pos = L.segment_start;
    for (int32_t steps = 0; steps < 4096 && pos < L.segment_end; ++steps) {
        const ssize_t n = pread(fd, head, sizeof head, off_t(pos));
        if (n <= 0 || !read_head(head, int32_t(n), &h))
            break;
        if (h.id == kIdCluster) {
            L.first_cluster = pos;
            break;
        }
        if (h.id == kIdInfo && info_at < 0)
            info_at = pos;
        else if (h.id == kIdTracks && tracks_at < 0)
            tracks_at = pos;
        else if (h.id == kIdCues && cues_at < 0)
            cues_at = pos;
        else if (h.id == kIdSeekHead)
            read_seek_head(read_element(fd, L.file_size, pos, kIdSeekHead, kMetaMost), L.segment_start,
                           &seeks);
        if (h.size < 0)
            break;
        pos += h.length + h.size;
    }
    if (L.first_cluster < 0 && pos < L.segment_end) {
        // The head ended in damage: the clusters start at the next one found.
        file_view probe;
        if (view_open(&probe, fd, L.file_size, kProbeWindow))
            L.first_cluster = find_cluster(&probe, pos, L.segment_end, kHeadScan);
        free(probe.buf);
    }
    info_at = info_at >= 0 ? info_at : seeks.info;
    tracks_at = tracks_at >= 0 ? tracks_at : seeks.tracks;
    cues_at = cues_at >= 0 ? cues_at : seeks.cues;
    read_info(read_element(fd, L.file_size, info_at, kIdInfo, kMetaMost), &L);
    if (tracks_at < 0) {
        say(quiet, "\ndemux_matroska() : the file has no Tracks element\n");
        return false;
    }
    read_tracks(read_element(fd, L.file_size, tracks_at, kIdTracks, kMetaMost), &L, quiet);
    if (L.count == 0) {
        say(quiet, "\ndemux_matroska() : the file has no AC-3 track\n");
        return false;
    }
    if (index)  // only asked whether it plays: the index is not needed
        read_cues(read_element(fd, L.file_size, cues_at, kIdCues, kCuesMost), L.segment_start, index);
    return true;
}

void close_stream()
{
    if (stream_fd >= 0)
        close(stream_fd);
    stream_fd = -1;
    walking = false;
    need_init = true;
    pending_len = pending_at = 0;
}

bool start_stream(FILE *file)
{
    const int fd = fileno(file) >= 0 ? dup(fileno(file)) : -1;
    if (fd < 0)
        return false;
    bool ok = false;
    {
        std::lock_guard<std::mutex> hold(lock);
        stream_fd = fd;
        try {
            ok = read_layout(fd, layout, &cues, false);
        } catch (...) {
            fprintf(stderr, "\ndemux_matroska() : the file's head cannot be read\n");
            ok = false;
        }
        if (ok) {
            snprintf(doc_name, sizeof doc_name, "%s", layout.webm ? "webm" : "matroska");
            scan_first_frames();
            pick_track();
        } else {
            layout.count = 0;
            selected = -1;
        }
    }
    // Kept for the life of the image, as the queue's own areas are.
    if (ok && !pending)
        pending = static_cast<unsigned char *>(malloc(size_t(kWindow) + 256 * kMaxStrip));
    if (!ok || !pending || !view_open(&view, fd, layout.file_size, kWindow)) {
        close_stream();
        return false;
    }
    walk_start(&walk, layout.first_cluster < 0 ? layout.segment_end : layout.first_cluster,
               layout.segment_end);
    told_damage = false;
    walking = true;
    need_init = false;
    return true;
}

// Gathers the next block of the selected track into pending; false at the end.
bool gather_block()
{
    const int64_t number = selected_number();
    const int32_t strip = selected >= 0 ? layout.tracks[selected].strip_len : 0;
    const unsigned char *strip_bytes = selected >= 0 ? layout.tracks[selected].strip : nullptr;
    mkv_block b;
    const int64_t from = walk.pos;
    while (next_block(&view, &walk, &b)) {
        if (walk.damaged && !told_damage) {
            told_damage = true;
            fprintf(stderr, "\ndemux_matroska() : damaged elements skipped, going on at the next cluster\n");
        }
        // Other tracks' blocks are passed over as the other containers' searches pass bytes
        // without audio: no further than a stream's opening allows, nor past a stop.
        if (b.track != number) {
            if (input_search_gives_up(walk.pos - from))
                return false;
            continue;
        }
        int32_t got = 0;
        const unsigned char *p = b.size <= kWindow ? view_at(&view, b.data, int32_t(b.size), &got) : nullptr;
        int32_t sizes[256], head = 0;
        const int32_t frames = p && got == b.size ? unlace(p, b.size, got, b.flags, sizes, 256, &head) : 0;
        if (frames == 0) {
            ++walk.damaged;
            continue;
        }
        int32_t at = head, len = 0;
        for (int32_t i = 0; i < frames; ++i) {
            memcpy(pending + len, strip_bytes, size_t(strip));
            memcpy(pending + len + strip, p + at, size_t(sizes[i]));
            len += strip + sizes[i];
            at += sizes[i];
        }
        pending_len = len;
        pending_at = 0;
        pending_time = b.time;
        return true;
    }
    return false;
}

int32_t read_stream(FILE *file)
{
    if (!file) {
        close_stream();
        return 0;
    }
    if (need_init && !start_stream(file))
        return -2;
    if (!walking)
        return -1;
    if (pending_at >= pending_len && !gather_block())
        return -1;
    if (pending_at == 0 && pending_time != kNoTime)
        g_ac3demuxQ.mark_time(g_ac3demuxQ.appended_bytes(), ticks_of(pending_time));
    const int32_t left = pending_len - pending_at;
    const int32_t n = left < demux_buffer::kAcceptLimit ? left : demux_buffer::kAcceptLimit;
    if (s_fwrite(pending + pending_at, 1, uint32_t(n), nullptr) != uint32_t(n)) {
        fprintf(stderr, "\ndemux_matroska() : Error writing to stream input buffer.");
        return -1;
    }
    pending_at += n;
    return n;
}

// libebml reports some failures by exceptions; none may reach the decoder or the host.
int32_t mkv_read(FILE *file)
{
    try {
        return read_stream(file);
    } catch (...) {
        fprintf(stderr, "\ndemux_matroska() : the file cannot be read on\n");
        return -1;
    }
}

int32_t mkv_track_count()
{
    std::lock_guard<std::mutex> hold(lock);
    return layout.count;
}

bool mkv_track_at(int32_t index, ps_track_info *out)
{
    std::lock_guard<std::mutex> hold(lock);
    if (index < 0 || index >= layout.count)
        return false;
    *out = layout.info[index];
    return true;
}

int32_t mkv_selected_track()
{
    std::lock_guard<std::mutex> hold(lock);
    return selected;
}

bool mkv_select_track(int32_t index)
{
    std::lock_guard<std::mutex> hold(lock);
    if (index < 0 || index >= layout.count)
        return false;
    selected = index;
    requested = layout.tracks[index].number;
    pending_len = pending_at = 0;
    return true;
}

void mkv_default_track()
{
    std::lock_guard<std::mutex> hold(lock);
    requested = -1;
}

// The cluster at or after pos (within kClusterSearch) and the time of the selected track's
// first block in it; false when there is none.
struct cluster_probe {
    int64_t pos;
    int64_t cluster_time;
    int64_t first_time;  // kNoTime when the cluster holds no block of the track
    int64_t end;         // after the cluster
};

bool probe_cluster(file_view *v, int64_t pos, bool search, cluster_probe *out)
{
    const int64_t at = search ? find_cluster(v, pos, layout.segment_end, kClusterSearch) : pos;
    if (at < 0)
        return false;
    int32_t got = 0;
    const unsigned char *p = view_at(v, at, 16, &got);
    ebml_head h;
    if (!p || !read_head(p, got, &h) || h.id != kIdCluster)
        return false;
    mkv_walk w;
    walk_start(&w, at, layout.segment_end);
    mkv_block b;
    out->pos = at;
    out->cluster_time = kNoTime;
    out->first_time = kNoTime;
    out->end = h.size < 0 ? -1 : at + h.length + h.size;
    const int64_t number = selected_number();
    while (next_block(v, &w, &b)) {
        if (out->cluster_time == kNoTime)
            out->cluster_time = w.cluster_time;
        if (b.track == number) {
            out->first_time = b.time;
            break;
        }
        if (w.cluster_end < 0 || w.pos - at > kHeadScan)
            break;  // the cluster ended without one
    }
    if (out->cluster_time == kNoTime)
        out->cluster_time = w.cluster_time;
    return true;
}

// The end time of the selected track: after its last block's frames, from the last cluster
// the index or a look at the file's tail finds.
int64_t end_time(file_view *v, int32_t rate)
{
    // Where to walk from: the last clusters the index names, else the cluster heads found in
    // the file's tail (one may be a payload's bytes that only look like one), else the first.
    std::vector<int64_t> starts;
    for (size_t i = 0; i < cues.size(); ++i)
        if (starts.empty() || starts.back() < cues[i].pos)
            starts.push_back(cues[i].pos);
    if (starts.empty() && layout.segment_end - layout.first_cluster > kTailScan) {
        for (int64_t at = layout.segment_end - kTailScan;;) {
            const int64_t c = find_cluster(v, at, layout.segment_end, -1);
            if (c < 0)
                break;
            starts.push_back(c);
            at = c + 4;
        }
    }
    if (layout.first_cluster >= 0)
        starts.insert(starts.begin(), layout.first_cluster);
    const int64_t number = selected_number();
    for (size_t tries = 0; tries < 16 && tries < starts.size(); ++tries) {
        mkv_walk w;
        walk_start(&w, starts[starts.size() - 1 - tries], layout.segment_end);
        mkv_block b;
        int64_t last = kNoTime;
        int32_t frames = 0;
        while (next_block(v, &w, &b))
            if (b.track == number) {
                last = b.time;
                int32_t got = 0, sizes[256], head = 0;
                const unsigned char *p = view_at(v, b.data, 1024, &got);
                frames = p ? unlace(p, b.size, got, b.flags, sizes, 256, &head) : 0;
                frames = frames ? frames : 1;
            }
        if (last != kNoTime)  // frames of 1536 samples at the track's rate after the last block
            return last +
                   int64_t((__int128)frames * 1536 * 1000000000 / rate / int64_t(layout.timecode_scale));
    }
    return kNoTime;
}

int32_t mkv_length_ms(int32_t, bool *by_stamps)
{
    std::lock_guard<std::mutex> hold(lock);
    if (by_stamps)
        *by_stamps = false;
    if (selected < 0 || stream_fd < 0 || layout.info[selected].first_pts == kPsNoTime)
        return 0;
    const int64_t first_ns = layout.info[selected].first_pts * 100000 / 9;
    int64_t end_ns = 0;
    if (layout.duration > 0) {
        end_ns = int64_t(layout.duration * double(layout.timecode_scale));
    } else {
        const int32_t rate =
            layout.info[selected].have_header ? layout.info[selected].header.sample_rate : 48000;
        file_view probe;
        int64_t end = kNoTime;
        try {
            if (view_open(&probe, stream_fd, layout.file_size, kProbeWindow))
                end = end_time(&probe, rate > 0 ? rate : 48000);
        } catch (...) {
            end = kNoTime;
        }
        free(probe.buf);
        if (end == kNoTime)
            return 0;
        end_ns = int64_t((__int128)end * int64_t(layout.timecode_scale));
    }
    const int64_t ms = (end_ns - first_ns) / 1000000;
    if (ms <= 0 || ms > INT32_MAX)
        return 0;
    if (by_stamps)
        *by_stamps = true;
    return int32_t(ms);
}

// The cluster to start at for a time: the last one the index or a search of the clusters
// puts at or before it whose first block of the track is not after it.
bool locate(file_view *v, int64_t target, cluster_probe *out)
{
    const int64_t number = selected_number();
    bool track_cues = false;
    for (const cue_point &c : cues)
        track_cues = track_cues || c.track == number;
    // The index entries that count: the track's own, else those of any track (a video's),
    // whose clusters hold the audio of their time too.
    std::vector<int64_t> places;
    for (const cue_point &c : cues)
        if ((c.track == number || !track_cues) && c.time <= target &&
            (places.empty() || places.back() != c.pos))
            places.push_back(c.pos);
    for (size_t i = places.size(); i-- > 0 && places.size() - i <= 64;)
        if (probe_cluster(v, places[i], false, out) && out->first_time != kNoTime &&
            out->first_time <= target)
            return true;
    // No index: bisection over the clusters by their times, then a few steps on.
    if (layout.first_cluster < 0 || !probe_cluster(v, layout.first_cluster, false, out))
        return false;
    cluster_probe best = *out, probe;
    int64_t lo = best.pos, hi = layout.segment_end;
    for (int32_t steps = 0; steps < 48 && hi - lo > kProbeWindow; ++steps) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (!probe_cluster(v, mid, true, &probe) || probe.pos >= hi) {
            hi = mid;
            continue;
        }
        if (probe.cluster_time <= target) {
            lo = probe.pos;
            if (probe.first_time != kNoTime && probe.first_time <= target)
                best = probe;
        } else {
            hi = mid;
        }
    }
    for (int32_t steps = 0; steps < 64 && best.end > 0; ++steps) {
        if (!probe_cluster(v, best.end, false, &probe) || probe.cluster_time > target)
            break;
        if (probe.first_time != kNoTime && probe.first_time <= target)
            best = probe;
        else if (probe.end <= best.end)
            break;
        if (probe.first_time == kNoTime)
            best.end = probe.end;  // a cluster without the track: on past it
    }
    *out = best;
    return best.first_time != kNoTime;
}

bool mkv_find_time(int64_t ticks, int64_t *pos, int64_t *found)
{
    std::lock_guard<std::mutex> hold(lock);
    if (selected < 0 || stream_fd < 0 || layout.info[selected].first_pts == kPsNoTime)
        return false;
    const int64_t first = layout.info[selected].first_pts;
    const int64_t target = time_of_ticks(first + (ticks < 0 ? 0 : ticks));
    file_view probe;
    bool ok = false;
    cluster_probe at;
    try {
        ok = view_open(&probe, stream_fd, layout.file_size, kProbeWindow) && locate(&probe, target, &at);
    } catch (...) {
        ok = false;
    }
    free(probe.buf);
    if (!ok)
        return false;
    *pos = at.pos;
    *found = ticks_of(at.first_time) - first;
    return true;
}

bool mkv_restart_at(int64_t pos)
{
    std::lock_guard<std::mutex> hold(lock);
    if (stream_fd < 0 || pos < 0 || pos >= layout.segment_end)
        return false;
    walk_start(&walk, pos, layout.segment_end);
    pending_len = pending_at = 0;
    walking = true;
    need_init = false;
    return true;
}

const char *mkv_name() { return doc_name; }

const demux_ops kOps = {mkv_read,         mkv_track_count,   mkv_track_at,  mkv_selected_track,
                        mkv_select_track, mkv_default_track, mkv_length_ms, mkv_find_time,
                        mkv_restart_at,   mkv_name};

}  // namespace

const demux_ops *matroska_input_ops() { return &kOps; }

bool matroska_file_has_ac3(const char *path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    bool ok = false;
    try {
        std::unique_ptr<mkv_layout> probe(new mkv_layout());
        ok = read_layout(fd, *probe, nullptr, true);
    } catch (...) {
        ok = false;
    }
    close(fd);
    return ok;
}
