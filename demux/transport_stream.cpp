#include "demux/transport_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "demux/container.h"
#include "demux/demux_queue.h"
#include "demux/ps_reader.h"
#include "demux/ts_scan.h"

namespace {

// Payload is handed to the queue in blocks of about this size: a call per packet would cost
// more than the bytes' copy.
constexpr int32_t kFlush = 4096;
constexpr int32_t kBatchUnits = 160;  // units looked at per window fill

struct ts_stats {
    int64_t packets;
    int64_t track_packets;
    int64_t track_bytes;
    int64_t errors;     // transport error indicator set: the payload is not used
    int64_t lost;       // counter jumps of the delivered track: packets lost in reception
    int64_t scrambled;  // packets of the track that are encrypted, never delivered
    int64_t sync_lost;  // places where the packet grid had to be found again
};

// The streaming walk: one stream at a time, all of it here.
struct ts_stream {
    ps_reader reader;
    FILE *file;  // the input the walk was started on; its opener closes it
    bool need_init;
    ts_grid grid;
    ts_programs programs;
    ts_section_reader sections[1 + kTsMaxPrograms];
    int32_t pid;          // the PID delivered
    int32_t last_cc;      // its last packet's counter; -1 after a start or a jump
    bool in_pes;          // a PES start of the track was met: its payload is delivered
    bool resync;          // deliver from the first frame start of the track's next PES packet
    int64_t pending_pts;  // the time stamp of the PES packet whose first frame is still to come
    int32_t staged;
    unsigned char stage[kFlush + kTsPacket];
    ts_stats stats;
};

ts_stream st = {};

// The tracks and time stamps of the file, read with pread through a descriptor of its own
// that outlives the walk's end so that a seek can start it again. The host reads the track
// list from other threads.
std::mutex layout_lock;
ts_layout layout;
int index_fd = -1;
ps_source scan_source;
bool indexed = false;
int32_t requested = -1;  // the PID asked for; -1: the first track
// The container's name, of the stream opened last: the driver takes it before the first read,
// which tells the packet size, and shows it after.
char container_name[8] = "mpeg-ts";

int32_t selected_index_locked() { return ts_track_index(layout, st.pid); }

// The first track whose packets the head holds; else the first listed.
int32_t default_pid_locked()
{
    for (int32_t i = 0; i < layout.count; ++i)
        if (layout.carried[i])
            return layout.tracks[i].id;
    return layout.count > 0 ? layout.tracks[0].id : -1;
}

// Closes the probe's own descriptor; the layout lock is held.
void drop_index()
{
    if (index_fd >= 0)
        close(index_fd);
    index_fd = -1;
    indexed = false;
}

void close_layout()
{
    std::lock_guard<std::mutex> hold(layout_lock);
    drop_index();
}

void scan_layout(FILE *file)
{
    std::lock_guard<std::mutex> hold(layout_lock);
    drop_index();
    struct stat info;
    const int fd = fileno(file) >= 0 ? dup(fileno(file)) : -1;
    scan_source = ps_source();
    scan_source.fd = fd;
    const bool scanned = fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                         ts_scan_head(scan_source, info.st_size, &layout);
    if (!scanned) {
        if (fd >= 0)
            close(fd);
        memset(&layout, 0, sizeof layout);
        st.pid = -1;
        return;
    }
    index_fd = fd;
    indexed = true;
    st.pid = default_pid_locked();
    if (requested >= 0 && ts_track_index(layout, requested) >= 0)
        st.pid = requested;
}

void reset_walk()
{
    for (ts_section_reader &s : st.sections)
        ts_section_reset(&s, -1);
    st.last_cc = -1;
    st.in_pes = false;
    st.resync = true;
    st.pending_pts = kPsNoTime;
    st.staged = 0;
}

ts_section_reader *section_reader(int32_t pid)
{
    for (ts_section_reader &s : st.sections)
        if (s.pid == pid)
            return &s;
    for (ts_section_reader &s : st.sections)
        if (s.pid < 0 || !ts_programs_is_psi(st.programs, s.pid)) {
            ts_section_reset(&s, pid);
            return &s;
        }
    return nullptr;
}

// A table that changed: tracks it adds are listed, and when the track played is in no map
// any more (a broadcaster moved it), the first of the maps plays on.
void on_section(const unsigned char *section, int32_t n, int32_t pid, void *)
{
    if (!ts_programs_section(&st.programs, pid, section, n))
        return;
    std::lock_guard<std::mutex> hold(layout_lock);
    int32_t first = -1;
    bool mapped = false;
    for (int32_t i = 0; i < st.programs.count; ++i) {
        const ts_program &prog = st.programs.programs[i];
        for (int32_t k = 0; k < prog.count; ++k) {
            if (first < 0)
                first = prog.es[k].pid;
            mapped = mapped || prog.es[k].pid == st.pid;
            if (indexed)
                ts_add_track(&layout, prog.es[k].pid, prog.es[k].lang);
        }
    }
    // Only once every map of the table is read can a track be missing from all of them.
    bool all_read = true;
    for (int32_t i = 0; i < st.programs.count; ++i)
        all_read = all_read && st.programs.programs[i].version >= 0;
    if (!mapped && first >= 0 && all_read && st.pid != first) {
        st.pid = first;
        st.last_cc = -1;
        st.in_pes = false;
        st.resync = true;
        st.pending_pts = kPsNoTime;
    }
}

void stage(const unsigned char *p, int32_t n)
{
    memcpy(st.stage + st.staged, p, size_t(n));
    st.staged += n;
}

// A packet of the track played.
void on_track_packet(const ts_packet &t)
{
    ++st.stats.track_packets;
    if (t.scrambled) {
        ++st.stats.scrambled;
        st.in_pes = false;  // what follows it ends a frame that cannot be whole
        return;
    }
    if (t.size <= 0)
        return;  // the counter moves only with a payload
    if (st.last_cc >= 0 && !t.discontinuity) {
        if (t.cc == st.last_cc)
            return;  // a packet sent twice
        if (t.cc != ((st.last_cc + 1) & 15))
            ++st.stats.lost;  // the frames that lost bytes fail their checks and are concealed
    }
    st.last_cc = t.cc;
    const unsigned char *p = t.payload;
    int32_t n = t.size;
    if (t.start) {
        int64_t pts;
        const int32_t header = ts_read_pes_header(p, n, &pts);
        if (header < 0) {
            st.in_pes = false;  // a damaged start: nothing of the packet until the next
            return;
        }
        p += header;
        n -= header;
        st.in_pes = true;
        st.pending_pts = pts;
    } else if (!st.in_pes) {
        return;
    }
    // The time stamp belongs to the first frame that starts in the PES packet; after a
    // reposition, delivery starts with that frame.
    int32_t frame = st.resync || st.pending_pts != kPsNoTime ? ts_find_frame_start(p, n) : -1;
    if (st.resync) {
        if (frame < 0)
            return;
        p += frame;
        n -= frame;
        frame = 0;
        st.resync = false;
    }
    if (st.pending_pts != kPsNoTime && frame >= 0) {
        g_ac3demuxQ.mark_time(g_ac3demuxQ.appended_bytes() + st.staged + frame, st.pending_pts);
        st.pending_pts = kPsNoTime;
    }
    st.stats.track_bytes += n;
    stage(p, n);
}

bool on_packet(const unsigned char *p)
{
    ++st.stats.packets;
    ts_packet t;
    if (!ts_read_packet(p, &t))
        return true;
    if (t.error) {
        ++st.stats.errors;  // even its PID may be wrong: the counter of the track tells the loss
        return true;
    }
    if (t.pid == st.pid && st.pid >= 0)
        on_track_packet(t);
    else if (ts_programs_is_psi(st.programs, t.pid))
        if (ts_section_reader *s = section_reader(t.pid))
            ts_section_feed(s, t, on_section, nullptr);
    return st.staged < kFlush;
}

// The offset in buf (n bytes) of the next unit from `from` whose sync byte the next unit's
// confirms, or whose next unit lies past n (the caller looks again with more bytes, unless
// the input ends there); n when no sync byte is there at all.
int32_t next_unit(const unsigned char *buf, int32_t n, int32_t from)
{
    const int32_t lead = st.grid.lead, stride = st.grid.stride;
    for (int32_t j = from; j + lead < n; ++j) {
        const void *hit = memchr(buf + j + lead, 0x47, size_t(n - j - lead));
        if (!hit)
            break;
        j = int32_t(static_cast<const unsigned char *>(hit) - buf) - lead;
        if (j + lead + stride >= n || buf[j + lead + stride] == 0x47)
            return j;
    }
    return n;
}

void print_summary()
{
    fprintf(
        stderr,
        "\ndemux_ac3() : transport stream summary: %lld packets, AC-3 PID 0x%04X: %lld packets, %lld bytes, "
        "%lld lost, %lld damaged packets, %lld encrypted, sync lost %lld times\n",
        (long long)st.stats.packets, st.pid < 0 ? 0 : unsigned(st.pid), (long long)st.stats.track_packets,
        (long long)st.stats.track_bytes, (long long)st.stats.lost, (long long)st.stats.errors,
        (long long)st.stats.scrambled, (long long)st.stats.sync_lost);
}

int32_t end_of_stream()
{
    print_summary();
    ps_reader_close(&st.reader);
    st.need_init = true;
    return -1;
}

int32_t flush_stage()
{
    const uint32_t n = uint32_t(st.staged);
    st.staged = 0;
    if (s_fwrite(st.stage, 1, n, nullptr) != n) {
        fprintf(stderr, "\ndemux_ac3() : Error writing to stream input buffer.");
        return -1;
    }
    return int32_t(n);
}

int32_t ts_read(FILE *file)
{
    if (!file) {
        ps_reader_close(&st.reader);
        st.file = nullptr;
        st.need_init = true;
        close_layout();
        return 0;
    }
    if (st.need_init || !st.file) {
        st.need_init = false;
        memset(&st.stats, 0, sizeof st.stats);
        st.file = file;
        const int64_t start = ftello(file);
        if (ps_reader_open(&st.reader, file) != 0) {
            st.need_init = true;
            return -2;
        }
        scan_layout(file);
        const int32_t have = ps_reader_fill(&st.reader, kM2tsPacket * 8);
        st.grid = indexed ? layout.grid : ts_find_grid(ps_reader_at(&st.reader), have, 0);
        strcpy(container_name, st.grid.stride == kM2tsPacket ? "m2ts" : "mpeg-ts");
        if (st.grid.stride == 0) {
            fprintf(stderr, "\ndemux_ac3() : Infile is not an MPEG transport stream");
            ps_reader_close(&st.reader);
            st.need_init = true;
            return -2;
        }
        ts_programs_reset(&st.programs);
        reset_walk();
        // A walk that was closed and opened again where the file was moved to (a seek by the
        // file's size) goes on from there.
        if (start > 0)
            ps_reader_reposition(&st.reader, ts_align(st.grid, start));
        else if (st.grid.first > 0)
            ps_reader_reposition(&st.reader, st.grid.first);
        std::lock_guard<std::mutex> hold(layout_lock);
        if (st.pid < 0)
            fprintf(stderr, "\ndemux_ac3() : the transport stream has no AC-3 track\n");
    }
    if (st.pid < 0)
        return end_of_stream();

    const int32_t batch = kBatchUnits * st.grid.stride;
    int64_t passed = 0;
    while (!input_stop_asked()) {
        const int32_t have = ps_reader_fill(&st.reader, batch);
        const bool final = have < batch;
        const unsigned char *buf = ps_reader_at(&st.reader);
        int32_t at = 0;
        while (at + st.grid.stride <= have && st.staged < kFlush) {
            const unsigned char *p = buf + at + st.grid.lead;
            if (*p != 0x47) {
                ++st.stats.sync_lost;
                const int32_t next = next_unit(buf, have, at + 1);
                // Lost packets or a damaged counter: the next one is no continuation.
                st.last_cc = -1;
                at = next;
                if (!final && at + st.grid.stride >= have)
                    break;
                continue;
            }
            on_packet(p);
            at += st.grid.stride;
        }
        if (final && at + st.grid.stride > have && st.staged < kFlush)
            at = have;  // less than a packet left at the end
        ps_reader_take(&st.reader, at);
        passed += at;
        if (st.staged >= kFlush || (st.staged > 0 && (final || ps_reader_ended(&st.reader))))
            return flush_stage();
        if (ps_reader_ended(&st.reader) || (final && at >= have))
            break;
        if (st.staged == 0 && input_search_gives_up(passed))
            break;
    }
    if (st.staged > 0)
        return flush_stage();
    return end_of_stream();
}

int32_t ts_track_count()
{
    std::lock_guard<std::mutex> hold(layout_lock);
    return layout.count;
}

bool ts_track_at(int32_t index, ps_track_info *out)
{
    std::lock_guard<std::mutex> hold(layout_lock);
    if (index < 0 || index >= layout.count)
        return false;
    *out = layout.tracks[index];
    return true;
}

int32_t ts_selected_track()
{
    std::lock_guard<std::mutex> hold(layout_lock);
    return selected_index_locked();
}

bool ts_select_track(int32_t index)
{
    std::lock_guard<std::mutex> hold(layout_lock);
    if (index < 0 || index >= layout.count)
        return false;
    st.pid = requested = layout.tracks[index].id;
    st.last_cc = -1;
    return true;
}

void ts_default_track()
{
    std::lock_guard<std::mutex> hold(layout_lock);
    requested = -1;
}

int32_t ts_length(int32_t bit_rate, bool *by_stamps)
{
    std::lock_guard<std::mutex> hold(layout_lock);
    bool stamps = false;
    const int32_t ms =
        indexed ? ts_length_ms(scan_source, layout, selected_index_locked(), bit_rate, &stamps) : 0;
    if (by_stamps)
        *by_stamps = stamps;
    return ms;
}

bool ts_find(int64_t ticks, int64_t *pos, int64_t *found)
{
    std::lock_guard<std::mutex> hold(layout_lock);
    return indexed &&
           ts_find_time(scan_source, layout, selected_index_locked(), ticks < 0 ? 0 : ticks, pos, found);
}

bool ts_restart_at(int64_t pos)
{
    if (!indexed || !st.file)
        return false;
    // After the end of the input the reader was let go; the file is still the stream's.
    if (!ps_reader_is_open(&st.reader) && ps_reader_open(&st.reader, st.file) != 0)
        return false;
    if (ps_reader_reposition(&st.reader, ts_align(st.grid, pos)) != 0)
        return false;
    st.need_init = false;
    reset_walk();
    return true;
}

const char *ts_name() { return container_name; }

const demux_ops kOps = {ts_read,          ts_track_count, ts_track_at, ts_selected_track, ts_select_track,
                        ts_default_track, ts_length,      ts_find,     ts_restart_at,     ts_name};

}  // namespace

const demux_ops *transport_stream_ops() { return &kOps; }

bool transport_stream_has_ac3(const char *path)
{
    FILE *file = fopen(path, "rb");
    if (!file)
        return false;
    // Most files asked about are no transport stream: their first packets tell at once.
    unsigned char first[kM2tsPacket * 6];
    const size_t got = fread(first, 1, sizeof first, file);
    if (got < size_t(kTsPacket) || ts_find_grid(first, int32_t(got), 0).stride == 0) {
        fclose(file);
        return false;
    }
    constexpr int32_t kLook = 1 << 20;
    unsigned char *head = static_cast<unsigned char *>(malloc(kLook));
    ts_layout *found = static_cast<ts_layout *>(malloc(sizeof(ts_layout)));
    size_t n = 0;
    if (head) {
        memcpy(head, first, got);
        n = got + fread(head + got, 1, kLook - got, file);
    }
    fclose(file);
    const bool ours = found && head && ts_scan_bytes(head, int32_t(n), int64_t(n), found) && found->count > 0;
    free(found);
    free(head);
    return ours;
}
