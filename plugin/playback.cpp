// Playback: the decode thread decodes ahead into a small ring of frames and the host takes
// them one at a time, copying each into its one buffer. Each side sleeps on a semaphore of its
// own ("write": the decode thread waits for free slots, "read": the host waits for frames) and
// is woken only when there is a batch of work for it, so a frame changes hands without a
// wake-up: one wake-up per batch where one per frame would cost more than decoding a stereo
// frame. Seeks are requested by the host and carried out by the decode thread.

#include "plugin/my_plugin.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "decoder/dither.h"
#include "decoder/driver.h"
#include "decoder/imdct.h"
#include "demux/demux_queue.h"
#include "demux/dvd_title.h"
#include "demux/program_stream.h"
#include "demux/ps_scan.h"
#include "demux/wrapped_input.h"
#include "platform/kernel.h"
#include "plugin/playing_tracks.h"
#include "settings/prefs_window.h"

namespace {

// Frames decoded ahead, and the batches that wake the other side: the host when it waits for
// a frame and kHostWake are ready (or the stream has ended), the decode thread when it waits
// for a slot and kWake are free (or a seek asks for it). Playing in real time the ring stays
// between 4 and 8 frames ahead (128 to 256 ms at 48 kHz), which a gain change waits for too.
// The host waits only when it takes frames faster than they are decoded (writing to a file,
// at the start, after a seek), and there each batch costs two switches between the threads on
// one processor, so its batch is a whole ring. Once the host is woken, the decode thread goes
// on into kSpare more slots until the ring is down to kRing - kWake again, rather than wait on
// a full ring while the host wakes on another processor.
//
// A host that has waited twice since the play started or moved keeps taking frames faster
// than they are decoded: from then on its batches are kBulkWake frames and the decode thread
// may fill every slot: a fifteenth of the switches where the two threads share one processor,
// and a tenth of the host's wake-ups where they do not (128 slots of 6 KiB, 768 KiB). How far
// ahead real-time play runs is not changed by it: there the host waits once, for the first
// frames. (A real-time host starved twice may find the ring up to 128 frames ahead once; when
// it has taken the ring down to kRing - kWake, the ring is back to kRing.)
constexpr unsigned kRing = 8;
constexpr unsigned kWake = 4;
constexpr unsigned kHostWake = kRing;
constexpr unsigned kSpare = 4;
constexpr unsigned kBulkWake = 120;
constexpr unsigned kSlots = 128;
constexpr unsigned kBulkAfterWaits = 2;
static_assert(kWake >= 1 && kWake <= kRing && kHostWake >= 1 && kHostWake <= kRing, "a batch fits the ring");
static_assert(kRing + kSpare <= kSlots && kBulkWake <= kSlots, "the spare slots and bulk batches fit");

struct frame_slot {
    char pcm[kFrameBytes];
    int32_t end_ms;  // the position at the end of the frame, as GetAudio reports it
    bool ends;       // the stream has ended: the host is handed 0 for this one
};

// The handoff, guarded by hand_lock: the decode thread fills the slot after the last frame
// waiting and publishes it; the host takes the first one waiting. A published slot is the
// host's until it is taken, an unpublished one the decode thread's.
struct handoff_s {
    unsigned first_waiting = 0;   // the slot the host takes next
    unsigned waiting = 0;         // frames published and not yet taken
    bool end_waiting = false;     // one of them ends the stream: nothing is decoded after it
    int32_t seek_needed = -1;     // a seek for the decode thread; -1: none
    uint32_t generation = 0;      // counts the seeks that dropped the waiting frames
    int32_t decode_pos_ms = 0;    // the end of the last frame published
    int32_t track_needed = -1;    // with seek_needed: the track to play from there on; -1: same
    bool fade_in_needed = false;  // with seek_needed: the first frame after it fades in
    bool handed_out = false;      // the host has taken a frame of this play
    bool host_asleep = false;     // the host waits on read_sem for a frame
    bool host_woken = false;      // the host was woken for a batch it is still taking: spare slots
    unsigned host_waits = 0;      // times the host waited for a frame since the play started or moved
    bool decoder_asleep = false;  // the decode thread waits on write_sem for a slot or a seek
};
std::mutex hand_lock;
handoff_s hand;
frame_slot ring[kSlots];

sem_id write_sem = B_BAD_VALUE;
sem_id read_sem = B_BAD_VALUE;
// CleanupPlaying sets this while the thread runs, outside the handoff.
std::atomic<int32_t> killDecodeThread(0);
thread_id decode_thread = B_BAD_VALUE;

// What the play is: set by InitPlaying before the decode thread starts, read-only while it runs.
struct session_s {
    int32_t buffer_time = 0;  // ms of one frame
    int32_t total_ms = 0;     // the length reported; 0 when none
    int64_t file_length = 0;
    std::string path;             // to open the stream again for a seek after its end
    bool by_time_stamps = false;  // a program stream with a length: the demultiplexer seeks
    bool stamps_usable = false;   // and its time stamps show where a time is
    int32_t play_rate = 0;        // the sample rate the host was given
};
session_s session;

// A track asked for by SelectTrack (any thread): the host's next GetAudio switches to it.
std::atomic<int32_t> track_request(-1);
// One asked for before the first frame was handed out: the play starts again with it, so that
// the host is given its rate and its length.
std::atomic<int32_t> restart_request(-1);
std::atomic<bool> tracks_open(false);  // a program stream with tracks is playing
std::atomic<bool> playing(false);
// The decode thread's: the substream chosen, kept when the stream is opened again.
int32_t chosen_id = -1;
stream_levels_s play_levels;  // the playing file's first frame, for GetStreamLevels

// Host thread only: why the last InitPlaying could not open its file, empty when it gave no
// reason; kept until the next.
std::string open_problem;

// Host thread only: InitPlaying keeps the track chosen, for a start again with another.
bool keep_track_choice = false;

// Host thread only: GetAudio has returned 0 and no frame will come.
bool end_reported = false;

// No decode thread runs: the handoff starts from nothing.
void reset_handoff()
{
    std::lock_guard<std::mutex> hold(hand_lock);
    hand = handoff_s();
}

int32_t add_ms(int32_t a, int32_t b)
{
    int64_t sum = int64_t(a) + b;
    return sum > INT32_MAX ? INT32_MAX : sum < INT32_MIN ? INT32_MIN : int32_t(sum);
}

int32_t clamp_ms(long ms) { return ms > INT32_MAX ? INT32_MAX : ms < INT32_MIN ? INT32_MIN : int32_t(ms); }

int64_t measure_file(const char *path)
{
    FILE *file = fopen(path, "rb");
    if (file == nullptr)
        return 0;
    int64_t length = 0;
    if (fseeko(file, 0, SEEK_END) == 0)
        length = ftello(file);
    fclose(file);
    return length > 0 ? length : 0;
}

// bytes * 8 / (kbit/s) = ms
int32_t total_time_ms(int64_t length, int32_t bitRate)
{
    if (length <= 0 || bitRate <= 0)
        return 0;
    int64_t ms = length / bitRate * 8 + length % bitRate * 8 / bitRate;
    return ms > INT32_MAX ? INT32_MAX : int32_t(ms);
}

// Only a regular file can be a stream to play: opening a FIFO waits for a writer that may
// never come, and a device may never end. Says why a file is refused.
bool is_playable_file(const char *path)
{
    struct stat st;
    const char *problem = nullptr;
    if (stat(path, &st) != 0)
        problem = strerror(errno);
    else if (S_ISDIR(st.st_mode) && !dvd_path_names_disc(path))
        problem = "is a directory";
    else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        problem = "is not a regular file";
    else if (access(path, R_OK) != 0)
        problem = strerror(errno);
    if (problem == nullptr)
        return true;
    fprintf(stderr, "InitPlaying() : cannot play %s: %s\n", path, problem);
    return false;
}

bool is_ac3_name(const char *path)
{
    const char *dot = strrchr(path, '.');
    return dot != nullptr && strcasecmp(dot, ".ac3") == 0;
}

void close_stream()
{
    if (bs != nullptr)
        CloseAc3();
}

// Decode thread: plays the track with this index from the next frame the walk delivers.
void choose_track(int32_t index)
{
    ps_track_info t;
    if (!demux_track_at(index, &t) || !demux_select_track(index))
        return;
    chosen_id = t.id;
}

// Decode thread, after the stream was opened again: the track chosen before.
void restore_track()
{
    ps_track_info t;
    for (int32_t i = 0; chosen_id >= 0 && demux_track_at(i, &t); ++i)
        if (t.id == chosen_id)
            demux_select_track(i);
}

// Moves a program stream to the target time by its time stamps: restarts the walk at the pack
// where the track's time is a little before the target, from the first frame that starts
// there, and decodes into frame (not handed out) the frames that end before the target, so
// that the first frame handed out is the one that holds it. Returns that frame's start. A
// target past the end ends the stream: by the length, when the time stamps did not give it;
// else where the stream itself ends, so that a length that is wrong cannot end a seek early.
// False when the stream cannot be moved so (then it is left as it was).
bool seek_by_time(int32_t target, char *frame, bool *ended, int32_t *start_ms)
{
    *ended = false;
    if (target >= session.total_ms && !session.stamps_usable) {
        *ended = true;
        *start_ms = target;
        return true;
    }
    const double frame_ms = 1536000.0 / SampleRate;
    // Two frames early, so that the transform's overlap is filled from this stream.
    double aim = target - 2 * frame_ms;
    int64_t pos, found;
    if (!session.stamps_usable) {
        // Time stamps that gave no length give no place either: the place in proportion to
        // the length, which came from the file's size.
        pos = int64_t((__int128)target * session.file_length / session.total_ms);
        found = int64_t(target) * 90;
    } else if (!demux_find_time(int64_t(aim < 0 ? 0 : aim * 90), &pos, &found)) {
        return false;
    }
    if (!demux_restart_at(pos))
        return false;
    Ac3InputMoved();
    double start = double(found) / 90;
    // The frames that end at or before the target: the first handed out holds it.
    int decoded = 0;
    for (int guard = 0; start + frame_ms <= target && !*ended && guard < 100000; ++guard, ++decoded) {
        *ended = DecodeAc3(frame) != 0;
        start += frame_ms;
    }
    // Handed out at once, the first frame would carry the old position's overlap (another
    // track's, after a switch) into its first block; at the stream's start there is none.
    if (decoded == 0)
        imdct_clear_tail();
    *start_ms = int32_t(start + 0.5);
    return true;
}

// Moves to the target time by mapping it linearly onto the file; the three frames decoded
// after the jump (into frame, which is not handed out) find the frame grid and fill the
// transform's overlap. Returns the position at the end of those frames, and whether the
// stream ended while they were decoded.
int32_t do_seek(int32_t target, char *frame, bool *ended)
{
    // The frame that holds the target is the first handed out; the three before it are decoded
    // to find the grid and fill the overlap.
    const double frame_ms = 1536000.0 / SampleRate;
    const int64_t held = int64_t(target / frame_ms);
    const int64_t start = held > 3 ? int64_t((held - 3) * frame_ms) : 0;
    // start <= the length, so start > 0 means there is a length. Half a frame before the first
    // of the three: the search finds its sync word whatever the rounding of the mapping.
    int64_t offset = 0;
    if (start > 0) {
        const int64_t half_frame = int64_t(frame_ms * session.file_length / session.total_ms / 2);
        offset = int64_t((__int128)start * session.file_length / session.total_ms) - half_frame;
        offset = offset < 0 ? 0 : offset;
    }
    // Decoding ahead, the thread may have met the end of the stream, which closes it, before
    // the host asked to go back: it is opened again.
    if (bs == nullptr) {
        if (!OpenAc3(session.path.c_str())) {
            *ended = true;
            return int32_t(start);
        }
        restore_track();
    }
    int32_t start_ms;
    if (session.by_time_stamps && seek_by_time(target, frame, ended, &start_ms))
        return start_ms;
    if (g_pInfile != nullptr) {
        if (g_fUseDemuxer) {
            // The demultiplexer reads ahead by up to a megabyte; restart it at the file's
            // start, or it would first play out what it holds and then the file again.
            demux_ac3(nullptr);
            g_ac3demuxQ.clear();
        }
        if (wrap_active())
            wrap_seek(g_pInfile, offset);
        else
            fseeko(g_pInfile, offset, SEEK_SET);
        Ac3InputMoved();
    }
    *ended = false;
    if (start == 0) {
        // A target within the first frames: the stream is played from its start, as opened,
        // without the old overlap, and only the frames before the target's are passed over
        // (the three decoded to find the grid would drop the first frames of a seek to 0).
        imdct_clear_tail();
        for (int64_t i = 0; i < held && !*ended; i++)
            *ended = DecodeAc3(frame) != 0;
        return int32_t(held * frame_ms + 0.5);
    }
    for (int i = 0; i < 3 && !*ended; i++)
        *ended = DecodeAc3(frame) != 0;
    return int32_t(held * frame_ms + 0.5);
}

// A switch of track is a step from one signal to another: the last frame of the old track
// fades out over its end and the first of the new one fades in, a few milliseconds each.
constexpr int kFadeFrames = 384;  // stereo frames: 8 ms at 48 kHz

void fade(char *pcm, bool in)
{
    int16_t *s = reinterpret_cast<int16_t *>(pcm);
    const int first = in ? 0 : kFrameSamples - kFadeFrames;
    for (int i = 0; i < kFadeFrames; ++i) {
        const double x = (i + 0.5) / kFadeFrames;
        const double g = 0.5 - 0.5 * std::cos(3.14159265358979323846 * (in ? x : 1 - x));
        for (int ch = 0; ch < 2; ++ch) {
            int16_t &v = s[2 * (first + i) + ch];
            v = int16_t(std::lround(v * g));
        }
    }
}

// Wakes a thread asleep on sem; called after hand_lock is let go.
void wake(bool needed, sem_id sem)
{
    if (needed)
        release_sem(sem);
}

// Under hand_lock: the frames a host waiting to be woken is woken for.
unsigned host_batch() { return hand.host_waits >= kBulkAfterWaits ? kBulkWake : kHostWake; }

// Under hand_lock: how many frames the decode thread may have waiting before it sleeps: the
// ring, its spare slots while a woken host takes its batch, or every slot for a host in bulk.
unsigned fill_limit()
{
    if (hand.host_waits >= kBulkAfterWaits && (hand.host_woken || hand.host_asleep))
        return kSlots;
    return hand.host_woken ? kRing + kSpare : kRing;
}

// Under hand_lock: whether the decode thread, asleep, has enough to do to be woken.
bool decoder_should_wake()
{
    return hand.decoder_asleep &&
           (hand.seek_needed != -1 || (!hand.end_waiting && hand.waiting + kWake <= kRing));
}

status_t DecodeThread(void *data)
{
    std::atomic<int32_t> *kill = static_cast<std::atomic<int32_t> *>(data);
    std::unique_lock<std::mutex> hold(hand_lock);
    while (kill->load() == 0) {
        if (hand.seek_needed == -1 && (hand.waiting >= fill_limit() || hand.end_waiting)) {
            hand.decoder_asleep = true;
            hold.unlock();
            if (acquire_sem(write_sem) != B_OK)
                return -1;
            hold.lock();
            continue;
        }
        frame_slot &slot = ring[(hand.first_waiting + hand.waiting) % kSlots];
        const uint32_t gen = hand.generation;
        const int32_t target = hand.seek_needed;
        const int32_t track = hand.track_needed;
        const bool fade_in = hand.fade_in_needed;
        hand.seek_needed = hand.track_needed = -1;
        hand.fade_in_needed = false;
        hold.unlock();

        bool ends = false;
        int32_t seek_pos = 0;
        if (track != -1) {
            choose_track(track);
            // Chosen before anything was played: the track plays as if opened by itself.
            if (!fade_in)
                dither_restart();
        }
        if (target != -1)
            seek_pos = do_seek(target, slot.pcm, &ends);
        if (!ends)
            ends = DecodeAc3(slot.pcm) != 0;
        if (fade_in && !ends)
            fade(slot.pcm, true);

        hold.lock();
        if (target != -1)
            hand.decode_pos_ms = seek_pos;
        // A seek asked for meanwhile dropped the frames before it, this one too.
        if (gen != hand.generation)
            continue;
        hand.decode_pos_ms = add_ms(hand.decode_pos_ms, session.buffer_time);
        slot.end_ms = hand.decode_pos_ms;
        slot.ends = ends;
        hand.waiting++;
        hand.end_waiting = ends;
        const bool wake_host = hand.host_asleep && (hand.waiting >= host_batch() || ends);
        if (wake_host) {
            hand.host_asleep = false;
            hand.host_woken = true;
        }
        hold.unlock();
        wake(wake_host, read_sem);
        hold.lock();
    }
    return 0;
}

// Host thread: waits, with hand_lock held, until a frame is waiting. False when the wait
// failed (the play was stopped).
bool wait_for_frame(std::unique_lock<std::mutex> &hold)
{
    while (hand.waiting == 0) {
        hand.host_waits++;
        hand.host_asleep = true;
        hold.unlock();
        const status_t got = acquire_sem(read_sem);
        hold.lock();
        if (got != B_OK) {
            hand.host_asleep = false;
            return false;
        }
    }
    return true;
}

// Host thread, with hand_lock held: the first frame waiting is taken or dropped.
void take_first()
{
    hand.first_waiting = (hand.first_waiting + 1) % kSlots;
    hand.waiting--;
    if (hand.waiting <= kRing - kWake)
        hand.host_woken = false;
}

// Host thread, with hand_lock held and a frame waiting: switches to the track asked for at
// the end of that frame, which fades out (the frames after it are dropped); before the first
// frame was handed out, from the start, with nothing to fade. Returns false when the frames
// waiting were dropped and the host must wait for the new track's first one.
bool switch_track(int32_t index)
{
    frame_slot &first = ring[hand.first_waiting];
    if (first.ends)
        return true;  // nothing comes after it
    hand.end_waiting = false;
    hand.track_needed = index;
    hand.generation++;
    hand.host_waits = 0;
    if (!hand.handed_out) {
        // From where the frame waiting starts: the stream's start, or where a seek asked for
        // before the first frame went.
        const int32_t start = first.end_ms - session.buffer_time;
        hand.waiting = 0;
        hand.seek_needed = start > 0 ? start : 0;
        hand.decode_pos_ms = hand.seek_needed;
        return false;
    }
    fade(first.pcm, false);
    hand.waiting = 1;
    hand.seek_needed = first.end_ms;
    hand.fade_in_needed = true;
    return true;
}

}  // namespace

bool MyPlugin::GetStreamLevels(PlayerStreamLevels *levels)
{
    if (levels == nullptr || PlayInfo == nullptr || !play_levels.known)
        return false;
    levels->dialnorm = play_levels.dialnorm;
    levels->dialnorm2 = play_levels.dialnorm2;
    levels->dynrng = play_levels.dynrng;
    levels->compr = play_levels.compr;
    levels->preferred_fold_down =
        play_levels.dmixmod == 1 ? "Lt/Rt" : (play_levels.dmixmod == 2 ? "Lo/Ro" : "not indicated");
    return true;
}

bool MyPlugin::InitPlaying(const char *path, PlayerInfoStruct *info)
{
    open_problem.clear();
    if (path == nullptr || info == nullptr || OutBuffer == nullptr)
        return false;
    // One play at a time: a host that starts another without stopping stops the old one here.
    if (decode_thread >= 0 || PlayInfo != nullptr)
        CleanupPlaying();

    if (!is_playable_file(path))
        return false;
    if (!keep_track_choice)
        demux_default_track();
    if (!OpenAc3(path)) {
        open_problem = dvd_last_error();
        if (open_problem.empty() && g_fUseDemuxer && demux_scrambled_packets() > 0)
            open_problem =
                dvd_path_names_disc(path)
                    ? "the disc is encrypted and cannot be read (only unencrypted discs can be played)"
                    : "the stream is encrypted (its packets are scrambled) and cannot be read";
        fprintf(stderr, "InitPlaying() : cannot play %s: %s\n", path,
                open_problem.empty() ? "no AC-3 audio found" : open_problem.c_str());
        return false;
    }
    // Before the decode thread exists: a reopening after a seek rewrites the driver's copy.
    play_levels = first_frame_levels();
    if (SampleRate <= 0) {
        close_stream();
        return false;
    }

    reset_handoff();
    chosen_id = -1;
    track_request = -1;
    restart_request = -1;
    end_reported = false;
    session = session_s();
    session.path = path;
    session.play_rate = SampleRate;
    dvd_title_entry title;
    const bool disc = dvd_playing_title() >= 0 && dvd_title_at(dvd_playing_title(), &title);
    session.file_length = disc ? dvd_playing_size() : measure_file(path);
    session.buffer_time = 1536000 / SampleRate;
    // The length belongs to this file: a program stream's comes from its time stamps,
    // whatever its name; of raw files only a ".ac3" one has one, from its size. A disc's
    // title has the length its IFO gives, from the chapter played on.
    bool hasLength;
    if (g_fUseDemuxer) {
        session.total_ms = demux_length_ms(BitRate, &session.stamps_usable);
        hasLength = session.by_time_stamps = session.total_ms > 0;
        if (disc && title.length_ms > 0) {
            session.total_ms = title.length_ms;
            hasLength = true;
        }
    } else if (wrap_active()) {
        // The wrapped bytes alone: a WAV's data chunk, or the S/PDIF signal of the bursts.
        session.file_length = wrap_current().data_size;
        session.total_ms = wrap_length_ms(BitRate, SampleRate);
        hasLength = session.total_ms > 0;
    } else {
        hasLength = is_ac3_name(path);
        session.total_ms = hasLength ? total_time_ms(session.file_length, BitRate) : 0;
    }
    // A disc's title from a chapter on: the walk starts at the chapter's first cell, and
    // positions count from the title's start.
    int32_t start_ms = 0;
    const int32_t chapter = disc ? dvd_playing_chapter() : 0;
    if (chapter > 0 && chapter < int32_t(title.chapter_pos.size()) &&
        demux_restart_at(title.chapter_pos[size_t(chapter)])) {
        Ac3InputMoved();
        start_ms = title.chapter_ms[size_t(chapter)];
    }

    write_sem = create_sem(0, "write");
    if (write_sem < B_OK) {
        close_stream();
        return false;
    }
    read_sem = create_sem(0, "read");
    if (read_sem < B_OK) {
        delete_sem(write_sem);
        write_sem = B_BAD_VALUE;
        close_stream();
        return false;
    }

    hand.decode_pos_ms = start_ms;
    info->CurrentTime = start_ms;
    killDecodeThread = 0;
    decode_thread = spawn_thread(DecodeThread, "Ru3vidodeThread", 80, &killDecodeThread);
    if (decode_thread < B_OK || resume_thread(decode_thread) != B_OK) {
        CleanupPlaying();
        return false;
    }

    PlayInfo = info;
    tracks_open = session.by_time_stamps && demux_track_count() > 0;
    playing = true;
    RI3RuMainWindow::TracksChanged();
    if (hasLength) {
        info->SongLength = session.total_ms;
        info->InfoKind = 4;
    } else {
        info->InfoKind = 1;
    }
    info->SongSampleRate = SampleRate;
    info->FlagA = 1;
    info->FlagB = 0;
    info->SongBitRate = BitRate;
    return true;
}

int MyPlugin::GetAudio(char **buffer, int)
{
    if (end_reported)
        return 0;
    const int32_t restart = restart_request.exchange(-1);
    if (restart >= 0 && !StartAgainWithTrack(restart))
        return -1;
    std::unique_lock<std::mutex> hold(hand_lock);
    if (!wait_for_frame(hold))
        return -1;
    const int32_t track = track_request.exchange(-1);
    if (track >= 0 && !switch_track(track)) {
        const bool wake_now = hand.decoder_asleep;
        hand.decoder_asleep = false;
        hold.unlock();
        wake(wake_now, write_sem);
        hold.lock();
        if (!wait_for_frame(hold))
            return -1;
    }
    hand.handed_out = true;
    const frame_slot &slot = ring[hand.first_waiting];
    if (PlayInfo != nullptr)
        PlayInfo->CurrentTime = slot.end_ms;
    if (buffer != nullptr)
        *buffer = OutBuffer;
    if (OutBuffer != nullptr)
        memcpy(OutBuffer, slot.pcm, kFrameBytes);
    const bool ended = slot.ends;
    take_first();
    const bool wake_decoder = decoder_should_wake();
    if (wake_decoder)
        hand.decoder_asleep = false;
    hold.unlock();
    wake(wake_decoder, write_sem);
    if (ended) {
        end_reported = true;
        return 0;
    }
    return kFrameBytes;
}

void MyPlugin::JumpTo(long ms)
{
    if (PlayInfo == nullptr || end_reported)
        return;
    // Waits for the frame the decode thread is on: at the end of the stream a seek does nothing.
    std::unique_lock<std::mutex> hold(hand_lock);
    if (!wait_for_frame(hold) || ring[hand.first_waiting].ends)
        return;
    const int32_t target = clamp_ms(ms);
    PlayInfo->CurrentTime = target;
    if (target == -1) {
        take_first();  // the frame that was waiting is dropped
    } else if (target > session.total_ms && !session.by_time_stamps) {
        // Only the reported position moves: the frames waiting are handed out from there.
        int32_t pos = target;
        for (unsigned i = 0; i < hand.waiting; i++) {
            pos = add_ms(pos, session.buffer_time);
            ring[(hand.first_waiting + i) % kSlots].end_ms = pos;
        }
        hand.decode_pos_ms = pos;
    } else {
        // The frames decoded before the jump are dropped, the one being decoded too.
        hand.waiting = 0;
        hand.end_waiting = false;
        hand.seek_needed = target;
        hand.generation++;
        hand.host_waits = 0;
    }
    const bool wake_decoder = decoder_should_wake();
    if (wake_decoder)
        hand.decoder_asleep = false;
    hold.unlock();
    wake(wake_decoder, write_sem);
}

void MyPlugin::CleanupPlaying()
{
    // Deleting the semaphores wakes a thread waiting for a slot; one inside DecodeAc3
    // finishes its frame and sees the kill flag. The stream is closed only after it ended.
    const bool was_playing = playing.exchange(false);
    tracks_open = false;
    track_request = -1;
    restart_request = -1;
    if (was_playing)
        RI3RuMainWindow::TracksChanged();
    killDecodeThread = 1;
    // A thread searching a long stretch without frames gives up at once.
    input_ask_stop();
    if (write_sem >= B_OK)
        delete_sem(write_sem);
    if (read_sem >= B_OK)
        delete_sem(read_sem);
    if (decode_thread >= B_OK)
        wait_for_thread(decode_thread, nullptr);
    decode_thread = B_BAD_VALUE;
    write_sem = B_BAD_VALUE;
    read_sem = B_BAD_VALUE;
    reset_handoff();  // a GetAudio after this finds nothing waiting, and its wait fails
    close_stream();
    PlayInfo = nullptr;
    end_reported = false;
}

// The tracks are the demultiplexer's: it answers from any thread, and the host's next
// GetAudio carries out a choice.
bool playing_a_file() { return playing.load(); }

int32_t playing_track_count() { return tracks_open ? demux_track_count() : 0; }

bool playing_track_info(int32_t index, PlayerTrackInfo *info)
{
    ps_track_info t;
    if (!tracks_open || info == nullptr || !demux_track_at(index, &t))
        return false;
    info->Id = t.id;
    info->ChannelMode = t.have_header ? t.header.acmod : -1;
    info->Lfe = t.have_header ? t.header.lfeon : 0;
    info->SampleRate = t.have_header ? t.header.sample_rate : 0;
    info->BitRate = t.have_header ? t.header.bit_rate : 0;
    info->Language = t.have_header ? t.header.langcod : -1;
    return true;
}

int32_t playing_track()
{
    if (!tracks_open)
        return -1;
    const int32_t asked = track_request.load();
    return asked >= 0 ? asked : demux_selected_track();
}

bool choose_playing_track(int32_t index)
{
    ps_track_info t;
    if (!tracks_open || !demux_track_at(index, &t))
        return false;
    // Before a frame was handed out, the play starts again with the track (SelectTrack at
    // once, the window's choice at the host's next GetAudio), so that the host is given its
    // rate and length. After that, the host plays at the rate it was given: a track of another
    // rate cannot follow.
    if (!t.have_header)
        return false;
    {
        std::lock_guard<std::mutex> hold(hand_lock);
        if (!hand.handed_out && index != playing_track()) {
            restart_request = index;
            return true;
        }
        if (t.header.sample_rate != session.play_rate)
            return false;
    }
    if (index != playing_track()) {
        track_request = index;
        RI3RuMainWindow::TracksChanged();
    }
    return true;
}

int MyPlugin::CountTracks() { return playing_track_count(); }

bool MyPlugin::GetTrackInfo(int index, PlayerTrackInfo *info) { return playing_track_info(index, info); }

int MyPlugin::CurrentTrack() { return playing_track(); }

bool MyPlugin::SelectTrack(int index)
{
    if (!choose_playing_track(index))
        return false;
    const int32_t restart = restart_request.exchange(-1);
    return restart < 0 || StartAgainWithTrack(restart);
}

// A track chosen before anything was handed out: the play starts again with it, and the host
// is given its rate and length (the song record's, read before the first buffer).
bool MyPlugin::StartAgainWithTrack(int index)
{
    if (PlayInfo == nullptr)
        return false;
    const std::string path = session.path;
    PlayerInfoStruct *info = PlayInfo;
    CleanupPlaying();
    // Nothing of the first track was heard: the transform's overlap starts from silence, as
    // for the file's first play, whatever the decode thread had decoded ahead.
    imdct_clear_tail();
    // The choice holds for the stream opened next (the same file again).
    keep_track_choice = demux_select_track(index);
    const bool started = keep_track_choice && InitPlaying(path.c_str(), info);
    keep_track_choice = false;
    return started && playing_track() == index;
}

const char *MyPlugin::OpenProblem() { return open_problem.empty() ? nullptr : open_problem.c_str(); }

const char *MyPlugin::PlayProblem()
{
    // Host thread only; kept until the next call.
    static std::string problem;
    problem = dvd_data_problem();
    int64_t after;
    if (problem.empty() && g_fUseDemuxer && demux_track_ended_early(&after)) {
        // The track's end is the song's: said, so that a track gone from a recording is not
        // taken for the whole of it.
        char text[96];
        snprintf(text, sizeof text, "track %d ends about %lld.%lld s before the file does",
                 int(demux_selected_track() + 1), (long long)(after / 90000), (long long)(after / 9000 % 10));
        problem = text;
    }
    return problem.empty() ? nullptr : problem.c_str();
}

const char *MyPlugin::Container() { return input_container(); }

void MyPlugin::SelectTitle(int title, int chapter) { dvd_request(title, chapter); }

// The disc's titles while one plays.
int MyPlugin::CountTitles() { return playing_title_number() > 0 ? dvd_title_count() : 0; }

bool MyPlugin::GetTitleInfo(int index, PlayerTitleInfo *info)
{
    dvd_title_entry t;
    if (!info || index >= CountTitles() || !dvd_title_at(index, &t))
        return false;
    info->Number = t.number;
    info->Length = t.length_ms;
    info->Chapters = int32_t(t.chapter_ms.size());
    info->Tracks = int32_t(t.tracks.size());
    return true;
}

int MyPlugin::CurrentTitle() { return CountTitles() > 0 ? dvd_playing_title() : -1; }

int MyPlugin::CountChapters() { return playing_chapter_count(); }

int32_t MyPlugin::ChapterStart(int index) { return playing_chapter_start(index); }

int MyPlugin::CurrentChapter()
{
    const int n = CountChapters();
    if (n == 0 || !PlayInfo)
        return -1;
    int at = 0;
    while (at + 1 < n && ChapterStart(at + 1) <= PlayInfo->CurrentTime)
        ++at;
    return at;
}

bool MyPlugin::GetTrackLanguage(int index, char *lang, int size)
{
    char code[4];
    if (!lang || !playing_track_language(index, code) || size <= int(strlen(code)))
        return false;
    memcpy(lang, code, strlen(code) + 1);
    return true;
}

int32_t playing_title_number()
{
    dvd_title_entry t;
    return playing_a_file() && dvd_title_at(dvd_playing_title(), &t) ? t.number : 0;
}

int32_t playing_chapter_count()
{
    dvd_title_entry t;
    return playing_a_file() && dvd_title_at(dvd_playing_title(), &t) ? int32_t(t.chapter_ms.size()) : 0;
}

int32_t playing_chapter_start(int32_t index)
{
    dvd_title_entry t;
    if (!playing_a_file() || !dvd_title_at(dvd_playing_title(), &t) || index < 0 ||
        index >= int32_t(t.chapter_ms.size()))
        return -1;
    return t.chapter_ms[size_t(index)];
}

bool playing_track_language(int32_t index, char lang[4])
{
    PlayerTrackInfo track;
    dvd_title_entry t;
    ps_track_info from_container;
    if (tracks_open && demux_track_at(index, &from_container) && from_container.lang[0]) {
        memcpy(lang, from_container.lang, sizeof from_container.lang);
        lang[3] = '\0';
        return true;
    }
    if (!playing_track_info(index, &track) || !dvd_title_at(dvd_playing_title(), &t))
        return false;
    for (const dvd_audio_track &a : t.tracks)
        if (a.substream == track.Id && a.lang[0]) {
            lang[0] = a.lang[0];
            lang[1] = a.lang[1];
            lang[2] = '\0';
            return true;
        }
    return false;
}
