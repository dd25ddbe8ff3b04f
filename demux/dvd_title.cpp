#include "demux/dvd_title.h"

#include <dvdread/dvd_reader.h>
#include <dvdread/ifo_read.h>
#include <dvdread/ifo_types.h>
#include <strings.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define SORVIL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SORVIL_ASAN 1
#endif
#endif
#if SORVIL_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "demux/ps_scan.h"

namespace {

constexpr int64_t kBlock = DVD_VIDEO_LB_LEN;
constexpr int32_t kBlocksPerRead = 64;

std::mutex info_lock;  // the title list is read by the host's thread while the stream plays
std::vector<dvd_title_entry> titles;
int32_t playing = -1;
int32_t playing_chapter = 0;
int64_t playing_size = 0;
std::string last_error;
std::atomic<int64_t> read_failed_at(-1);  // the title's byte where a read failed, -1 none
int32_t requested_title = 0;
int32_t requested_chapter = 0;

// A run of blocks of the title set's VOB files, in the order the title plays them.
struct cell_span {
    int64_t first;  // block in the title set's VOB files
    int64_t count;
    int64_t start;  // its first byte in the title's stream
};

// The stream of one title: a FILE's cookie. Reads come from the decode thread and, for the
// scans, from the host's thread; one lock keeps the disc's file and the block cache whole.
struct title_stream {
    std::mutex lock;
    dvd_reader_t *dvd = nullptr;
    dvd_file_t *vobs = nullptr;
    std::vector<cell_span> spans;
    int64_t size = 0;
    int64_t pos = 0;
    int64_t cached = -1;  // the title block in `block`
    unsigned char block[kBlock];
};

// libdvdread's own messages are kept to its errors, shown with the plug-in's diagnostics.
void log_message(void *, dvd_logger_level_t level, const char *format, va_list args)
{
    if (level != DVD_LOGGER_LEVEL_ERROR)
        return;
    fprintf(stderr, "libdvdread: ");
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
}
const dvd_logger_cb kLogger = {log_message};
void no_message(void *, dvd_logger_level_t, const char *, va_list) {}
const dvd_logger_cb kQuiet = {no_message};

int bcd(uint8_t v) { return (v >> 4) > 9 || (v & 15) > 9 ? -1 : (v >> 4) * 10 + (v & 15); }

// A playback time of the IFO in ms; 0 when its digits are damaged.
int64_t time_ms(const dvd_time_t &t)
{
    const int h = bcd(t.hour), m = bcd(t.minute), s = bcd(t.second), f = bcd(t.frame_u & 0x3F);
    if (h < 0 || m < 0 || s < 0 || f < 0)
        return 0;
    const int rate = t.frame_u >> 6 == 1 ? 25 : 30;
    return ((int64_t(h) * 60 + m) * 60 + s) * 1000 + int64_t(f) * 1000 / rate;
}

bool names_end(const char *path, const char *tail)
{
    const size_t n = strlen(path), m = strlen(tail);
    return n >= m && strcasecmp(path + n - m, tail) == 0 && (n == m || path[n - m - 1] == '/');
}

bool is_dir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An ISO 9660 image, as DVD images are (with UDF beside it): the primary volume descriptor
// at sector 16.
bool is_disc_image(const char *path)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return false;
    unsigned char id[6] = {};
    const bool read = fseeko(f, 16 * kBlock, SEEK_SET) == 0 && fread(id, 1, sizeof id, f) == sizeof id;
    fclose(f);
    return read && id[0] == 1 && memcmp(id + 1, "CD001", 5) == 0;
}

bool is_title_ifo(const char *path)
{
    const char *slash = strrchr(path, '/');
    const char *name = slash ? slash + 1 : path;
    return strlen(name) == 12 && strncasecmp(name, "VTS_", 4) == 0 && isdigit((unsigned char)name[4]) &&
           isdigit((unsigned char)name[5]) && strcasecmp(name + 6, "_0.IFO") == 0;
}

// What libdvdread opens for a path: the folder of an IFO file, else the path itself.
std::string disc_root(const char *path)
{
    if (names_end(path, "VIDEO_TS.IFO") || is_title_ifo(path)) {
        const char *slash = strrchr(path, '/');
        return slash ? std::string(path, size_t(slash - path + 1)) : std::string(".");
    }
    return path;
}

// The cells a title plays, the chapters and tracks it has, from its title set's IFO; false
// with the reason when the IFO does not describe a playable title.
bool read_title(ifo_handle_t *vts, int64_t set_blocks, const title_info_t &info, dvd_title_entry *out,
                std::vector<cell_span> *spans, std::string *why)
{
    if (!vts || !vts->vtsi_mat || !vts->vts_ptt_srpt || !vts->vts_pgcit || !vts->vts_ptt_srpt->title) {
        *why = "its title set's IFO cannot be read";
        return false;
    }
    if (info.vts_ttn < 1 || info.vts_ttn > vts->vts_ptt_srpt->nr_of_srpts) {
        *why = "its title set lists no such title";
        return false;
    }
    const ttu_t &ttu = vts->vts_ptt_srpt->title[info.vts_ttn - 1];
    if (ttu.nr_of_ptts < 1 || !ttu.ptt) {
        *why = "it has no chapters";
        return false;
    }
    const int pgcn = ttu.ptt[0].pgcn;
    if (pgcn < 1 || pgcn > vts->vts_pgcit->nr_of_pgci_srp || !vts->vts_pgcit->pgci_srp ||
        !vts->vts_pgcit->pgci_srp[pgcn - 1].pgc) {
        *why = "its program chain is missing";
        return false;
    }
    const pgc_t &pgc = *vts->vts_pgcit->pgci_srp[pgcn - 1].pgc;
    if (pgc.nr_of_cells < 1 || !pgc.cell_playback) {
        *why = "it has no cells";
        return false;
    }

    // The cells in order, the first angle of an angle block only. A cell past the end of the
    // VOB files gives what lies before it; its times still count.
    std::vector<int64_t> cell_start_ms(pgc.nr_of_cells + 1, 0), cell_start_pos(pgc.nr_of_cells + 1, 0);
    int64_t ms = 0, pos = 0;
    for (int c = 0; c < pgc.nr_of_cells; ++c) {
        cell_start_ms[c] = ms;
        cell_start_pos[c] = pos;
        const cell_playback_t &cell = pgc.cell_playback[c];
        if (cell.block_type == BLOCK_TYPE_ANGLE_BLOCK && cell.block_mode != BLOCK_MODE_FIRST_CELL)
            continue;
        ms += time_ms(cell.playback_time);
        int64_t first = cell.first_sector, last = cell.last_sector;
        if (last >= set_blocks) {
            out->missing_bytes += (last - std::max<int64_t>(first, set_blocks) + 1) * kBlock;
            last = set_blocks - 1;
        }
        if (first > last)
            continue;
        spans->push_back({first, last - first + 1, pos});
        pos += (last - first + 1) * kBlock;
    }
    cell_start_ms[pgc.nr_of_cells] = ms;
    cell_start_pos[pgc.nr_of_cells] = pos;
    if (spans->empty()) {
        *why = set_blocks == 0 ? "its VOB files are missing"
                               : "its cells are damaged or lie past the end of its VOB files";
        return false;
    }

    out->title_set = info.title_set_nr;
    const int64_t declared = time_ms(pgc.playback_time);
    const int64_t length = declared > 0 ? declared : ms;
    out->length_ms = int32_t(std::min<int64_t>(length, INT32_MAX));
    // Chapters: the programs of this chain that the title's parts start at.
    for (int k = 0; k < ttu.nr_of_ptts; ++k) {
        if (ttu.ptt[k].pgcn != pgcn)
            break;  // a part in another chain: played as its own stream by no one here
        const int pgn = ttu.ptt[k].pgn;
        if (pgn < 1 || pgn > pgc.nr_of_programs || !pgc.program_map)
            break;
        const int entry = pgc.program_map[pgn - 1];
        if (entry < 1 || entry > pgc.nr_of_cells)
            break;
        out->chapter_ms.push_back(int32_t(std::min<int64_t>(cell_start_ms[entry - 1], INT32_MAX)));
        out->chapter_pos.push_back(cell_start_pos[entry - 1]);
    }
    if (out->chapter_ms.empty()) {
        out->chapter_ms.push_back(0);
        out->chapter_pos.push_back(0);
    }
    const int streams = std::min<int>(vts->vtsi_mat->nr_of_vts_audio_streams, 8);
    for (int i = 0; i < streams; ++i) {
        if (!(pgc.audio_control[i] & 0x8000))
            continue;
        const audio_attr_t &attr = vts->vtsi_mat->vts_audio_attr[i];
        dvd_audio_track t = {-1, {0, 0, 0}};
        if (attr.audio_format == 0)
            t.substream = 0x80 + ((pgc.audio_control[i] >> 8) & 7);
        const char a = char(attr.lang_code >> 8), b = char(attr.lang_code & 0xFF);
        if (attr.lang_type == 1 && isalpha((unsigned char)a) && isalpha((unsigned char)b)) {
            t.lang[0] = char(tolower(a));
            t.lang[1] = char(tolower(b));
        }
        out->tracks.push_back(t);
    }
    return true;
}

// The title stream's bytes at pos, through the block cache; false past its end or when the
// disc cannot be read there.
bool read_title_bytes(title_stream *t, unsigned char *buf, int32_t n, int64_t pos)
{
    while (n > 0) {
        if (pos < 0 || pos >= t->size)
            return false;
        const int64_t title_block = pos / kBlock;
        auto span = std::upper_bound(t->spans.begin(), t->spans.end(), pos,
                                     [](int64_t p, const cell_span &s) { return p < s.start; }) -
                    1;
        const int64_t in_span = title_block - span->start / kBlock;
        const int64_t disc_block = span->first + in_span;
        const int32_t offset = int32_t(pos % kBlock);
        if (offset == 0 && n >= kBlock) {
            // Whole blocks straight into the caller's buffer, up to the cell's end.
            int64_t blocks = std::min<int64_t>({n / kBlock, span->count - in_span, kBlocksPerRead});
            const ssize_t got = DVDReadBlocks(t->vobs, int(disc_block), size_t(blocks), buf);
            if (got <= 0)
                return false;
            buf += got * kBlock;
            pos += got * kBlock;
            n -= int32_t(got * kBlock);
            continue;
        }
        if (t->cached != title_block) {
            t->cached = -1;
            if (DVDReadBlocks(t->vobs, int(disc_block), 1, t->block) != 1)
                return false;
            t->cached = title_block;
        }
        const int32_t take = std::min<int32_t>(n, int32_t(kBlock) - offset);
        memcpy(buf, t->block + offset, size_t(take));
        buf += take;
        pos += take;
        n -= take;
    }
    return true;
}

bool scan_read(void *user, unsigned char *buf, int32_t n, int64_t pos)
{
    title_stream *t = static_cast<title_stream *>(user);
    std::lock_guard<std::mutex> hold(t->lock);
    return read_title_bytes(t, buf, n, pos);
}

ssize_t cookie_read(void *cookie, char *buf, size_t size)
{
    title_stream *t = static_cast<title_stream *>(cookie);
    std::lock_guard<std::mutex> hold(t->lock);
    const int64_t left = t->size - t->pos;
    int32_t n = int32_t(std::min<int64_t>({int64_t(size), left > 0 ? left : 0, int64_t(1) << 30}));
    // A block that cannot be read ends the stream there: a title whose data ends early plays
    // what is there.
    int32_t done = 0;
    while (done < n) {
        const int32_t step = std::min<int32_t>(n - done, int32_t(kBlock) - int32_t((t->pos + done) % kBlock));
        if (!read_title_bytes(t, reinterpret_cast<unsigned char *>(buf) + done, step, t->pos + done)) {
            t->size = t->pos + done;
            read_failed_at = t->size;
            break;
        }
        done += step;
        if (step == int32_t(kBlock)) {
            // Aligned: the rest in large reads.
            const int32_t whole = (n - done) / int32_t(kBlock) * int32_t(kBlock);
            if (whole > 0 &&
                read_title_bytes(t, reinterpret_cast<unsigned char *>(buf) + done, whole, t->pos + done))
                done += whole;
        }
    }
    t->pos += done;
    return done;
}

int cookie_seek(void *cookie, off64_t *offset, int whence)
{
    title_stream *t = static_cast<title_stream *>(cookie);
    std::lock_guard<std::mutex> hold(t->lock);
    const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? t->pos : t->size;
    const int64_t to = base + *offset;
    if (to < 0)
        return -1;
    t->pos = to;
    *offset = to;
    return 0;
}

int cookie_close(void *cookie)
{
    title_stream *t = static_cast<title_stream *>(cookie);
    if (t->vobs)
        DVDCloseFile(t->vobs);
    if (t->dvd)
        DVDClose(t->dvd);
    delete t;
    return 0;
}

const cookie_io_functions_t kTitleIo = {cookie_read, nullptr, cookie_seek, cookie_close};

// The blocks of a title set's VOB files; 0 when there are none.
int64_t set_blocks(dvd_reader_t *dvd, int set)
{
    dvd_file_t *f = DVDOpenFile(dvd, set, DVD_READ_TITLE_VOBS);
    if (!f)
        return 0;
    const ssize_t n = DVDFileSize(f);
    DVDCloseFile(f);
    return n > 0 ? n : 0;
}

}  // namespace

namespace {
FILE *open_title(const char *path, std::string *error, ps_source *source, int64_t *size);
}

bool dvd_path_names_disc(const char *path)
{
    if (!path || !*path)
        return false;
    if (names_end(path, "VIDEO_TS.IFO") || is_title_ifo(path) || names_end(path, "VIDEO_TS"))
        return true;
    const size_t n = strlen(path);
    if (n > 4 && strcasecmp(path + n - 4, ".iso") == 0)
        return true;
    if (is_file(path))
        return is_disc_image(path);
    if (!is_dir(path))
        return false;
    const std::string dir(path);
    return is_dir(dir + "/VIDEO_TS") || is_dir(dir + "/video_ts") || is_file(dir + "/VIDEO_TS.IFO") ||
           is_file(dir + "/video_ts.ifo");
}

void dvd_request(int32_t title, int32_t chapter)
{
    std::lock_guard<std::mutex> hold(info_lock);
    requested_title = title < 0 ? 0 : title;
    requested_chapter = chapter < 0 ? 0 : chapter;
}

FILE *dvd_open_title(const char *path, std::string *error, ps_source *source, int64_t *size)
{
    FILE *file = open_title(path, error, source, size);
    std::lock_guard<std::mutex> hold(info_lock);
    last_error = file ? std::string() : *error;
    return file;
}

int32_t dvd_playing_chapter()
{
    std::lock_guard<std::mutex> hold(info_lock);
    return playing_chapter;
}

int64_t dvd_playing_size()
{
    std::lock_guard<std::mutex> hold(info_lock);
    return playing_size;
}

std::string dvd_data_problem()
{
    std::lock_guard<std::mutex> hold(info_lock);
    if (playing < 0)
        return std::string();
    const dvd_title_entry &t = titles[size_t(playing)];
    const auto mb = [](int64_t bytes) {
        char text[32];
        snprintf(text, sizeof text, "%.1f", double(bytes) / (1 << 20));
        return std::string(text);
    };
    if (t.missing_bytes > 0)
        return "title " + std::to_string(t.number) + " ends early: its VOB files hold " + mb(playing_size) +
               " MB of the " + mb(playing_size + t.missing_bytes) + " MB its IFO gives";
    const int64_t failed = read_failed_at;
    if (failed >= 0)
        return "title " + std::to_string(t.number) + " could not be read past " + mb(failed) + " of its " +
               mb(playing_size) + " MB";
    return std::string();
}

std::string dvd_last_error()
{
    std::lock_guard<std::mutex> hold(info_lock);
    return last_error;
}

namespace {

// Whether libdvdread reads the disc's IFO files without ending the process: some damaged ones
// make it free a table twice (6.1). They are read first in a child process, which is ended if
// it takes too long; the host's own process reads them only after that went well.
bool ifo_files_readable(const std::string &root)
{
    const pid_t child = fork();
    if (child < 0)
        return true;  // no process to spare: read as before
    if (child == 0) {
        alarm(10);
        // What the child meets is told by its end alone.
        const int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) {
            dup2(null_fd, STDERR_FILENO);
#if SORVIL_ASAN
            __sanitizer_set_report_fd(reinterpret_cast<void *>(intptr_t(null_fd)));
#endif
        }
        dvd_reader_t *dvd = DVDOpen2(nullptr, &kQuiet, root.c_str());
        if (ifo_handle_t *vmg = dvd ? ifoOpen(dvd, 0) : nullptr) {
            const int sets = vmg->vmgi_mat ? vmg->vmgi_mat->vmg_nr_of_title_sets : 0;
            for (int set = 1; set <= sets && set <= 99; ++set)
                if (ifo_handle_t *vts = ifoOpen(dvd, set))
                    ifoClose(vts);
            ifoClose(vmg);
        }
        if (dvd)
            DVDClose(dvd);
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

FILE *open_title(const char *path, std::string *error, ps_source *source, int64_t *size)
{
    dvd_forget();
    const std::string root = disc_root(path);
    if (!ifo_files_readable(root)) {
        *error = "its IFO files are damaged (libdvdread cannot read them)";
        return nullptr;
    }
    dvd_reader_t *dvd = DVDOpen2(nullptr, &kLogger, root.c_str());
    if (!dvd) {
        *error = "not a DVD (libdvdread cannot open it)";
        return nullptr;
    }
    ifo_handle_t *vmg = ifoOpen(dvd, 0);
    if (!vmg || !vmg->tt_srpt || !vmg->tt_srpt->title || vmg->tt_srpt->nr_of_srpts < 1) {
        if (vmg)
            ifoClose(vmg);
        DVDClose(dvd);
        *error = "no DVD video titles (VIDEO_TS.IFO is missing or damaged)";
        return nullptr;
    }

    // Every title, for the list; the spans of the one to play are kept.
    std::vector<dvd_title_entry> found;
    std::vector<std::vector<cell_span>> cells;
    std::vector<std::string> problems;
    ifo_handle_t *vts = nullptr;
    int vts_set = -1;
    int64_t blocks = 0;
    for (int i = 0; i < vmg->tt_srpt->nr_of_srpts; ++i) {
        const title_info_t &info = vmg->tt_srpt->title[i];
        if (info.title_set_nr != vts_set) {
            if (vts)
                ifoClose(vts);
            vts_set = info.title_set_nr;
            vts = vts_set >= 1 && vts_set <= 99 ? ifoOpen(dvd, vts_set) : nullptr;
            blocks = vts ? set_blocks(dvd, vts_set) : 0;
        }
        dvd_title_entry entry;
        entry.number = i + 1;
        entry.missing_bytes = 0;
        std::vector<cell_span> spans;
        std::string why;
        if (!read_title(vts, blocks, info, &entry, &spans, &why)) {
            problems.push_back("title " + std::to_string(i + 1) + ": " + why);
            continue;
        }
        found.push_back(entry);
        cells.push_back(spans);
    }
    if (vts)
        ifoClose(vts);
    ifoClose(vmg);

    int32_t want, chapter;
    {
        std::lock_guard<std::mutex> hold(info_lock);
        want = requested_title;
        chapter = requested_chapter;
    }
    // A title set's IFO named: the longest title of that set.
    const char *slash = strrchr(path, '/');
    const int set = is_title_ifo(path) ? atoi((slash ? slash + 1 : path) + 4) : 0;
    int32_t pick = -1;
    for (size_t i = 0; i < found.size(); ++i) {
        if (want > 0 ? found[i].number != want : set > 0 && found[i].title_set != set)
            continue;
        if (want > 0 || pick < 0 || found[i].length_ms > found[size_t(pick)].length_ms)
            pick = int32_t(i);
    }
    if (pick < 0) {
        DVDClose(dvd);
        if (want > 0)
            *error = "no title " + std::to_string(want) + " on the disc" +
                     (problems.empty() ? "" : " that can be played (" + problems.front() + ")");
        else
            *error = problems.empty() ? "no DVD video titles"
                                      : "no title can be played (" + problems.front() + ")";
        return nullptr;
    }
    const dvd_title_entry &entry = found[size_t(pick)];
    if (chapter > int32_t(entry.chapter_ms.size())) {
        DVDClose(dvd);
        *error = "no chapter " + std::to_string(chapter) + " in title " + std::to_string(entry.number) +
                 " (it has " + std::to_string(entry.chapter_ms.size()) + ")";
        return nullptr;
    }

    title_stream *t = new title_stream;
    t->dvd = dvd;
    t->vobs = DVDOpenFile(dvd, entry.title_set, DVD_READ_TITLE_VOBS);
    if (!t->vobs) {
        cookie_close(t);
        *error = "the VOB files of title set " + std::to_string(entry.title_set) + " cannot be opened";
        return nullptr;
    }
    t->spans = cells[size_t(pick)];
    for (const cell_span &c : t->spans)
        t->size = c.start + c.count * kBlock;
    FILE *stream = fopencookie(t, "rb", kTitleIo);
    if (!stream) {
        cookie_close(t);
        *error = "out of memory";
        return nullptr;
    }
    *source = ps_source();
    source->read = scan_read;
    source->user = t;
    *size = t->size;
    std::lock_guard<std::mutex> hold(info_lock);
    titles = found;
    playing = pick;
    playing_chapter = chapter > 1 ? chapter - 1 : 0;
    playing_size = t->size;
    return stream;
}

}  // namespace

int32_t dvd_title_count()
{
    std::lock_guard<std::mutex> hold(info_lock);
    return int32_t(titles.size());
}

bool dvd_title_at(int32_t index, dvd_title_entry *out)
{
    std::lock_guard<std::mutex> hold(info_lock);
    if (index < 0 || index >= int32_t(titles.size()))
        return false;
    *out = titles[size_t(index)];
    return true;
}

int32_t dvd_playing_title()
{
    std::lock_guard<std::mutex> hold(info_lock);
    return playing;
}

void dvd_forget()
{
    std::lock_guard<std::mutex> hold(info_lock);
    titles.clear();
    playing = -1;
    playing_chapter = 0;
    playing_size = 0;
    last_error.clear();
    read_failed_at = -1;
}
