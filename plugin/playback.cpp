// Playback: the decode thread runs one frame ahead of the host and hands frames over through
// one shared buffer guarded by two counting semaphores ("write": free slots, "read": frames
// waiting). Seeks are requested by the host and carried out by the decode thread.

#include "plugin/my_plugin.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "decoder/driver.h"
#include "demux/demux_queue.h"
#include "demux/program_stream.h"
#include "platform/kernel.h"

namespace {

char sample_buffer[kFrameBytes];
sem_id write_sem = B_BAD_VALUE;
sem_id read_sem = B_BAD_VALUE;
// CleanupPlaying sets this while the thread runs, outside the semaphore handoff.
std::atomic<int32_t> killDecodeThread(0);
thread_id decode_thread = B_BAD_VALUE;

// Handed over by the semaphores: written by one side only between its acquire and release.
bool end_of_file = false;
int32_t decode_pos_ms = 0;
int32_t seek_needed = -1;

// Set before the decode thread starts; read-only while it runs.
int32_t buffer_time = 0;
int32_t TotalTime = 0;
int64_t file_length = 0;

// Host thread only: GetAudio has returned 0, the decode thread has ended and no frame will come.
bool end_reported = false;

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
    else if (S_ISDIR(st.st_mode))
        problem = "is a directory";
    else if (!S_ISREG(st.st_mode))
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

// The program stream path may have let go of g_pInfile while the reader is still open.
void close_stream()
{
    if (g_pInfile != nullptr || bs != nullptr)
        CloseAc3();
}

void decode_frame()
{
    if (DecodeAc3(sample_buffer) != 0)
        end_of_file = true;
}

// Moves to the target time by mapping it linearly onto the file; the three frames decoded
// after the jump find the frame grid and fill the transform's overlap, and are not handed out.
// Returns false when nothing more is to be decoded this time.
bool do_seek(int32_t target)
{
    seek_needed = -1;
    if (target > TotalTime) {
        // Only the reported position moves; the frame that was waiting is handed out next.
        decode_pos_ms = target;
        return false;
    }
    int64_t start = int64_t(target) - 3 * int64_t(buffer_time);
    if (start < 0)
        start = 0;
    // start <= TotalTime, so start > 0 means TotalTime > 0.
    int64_t offset = start == 0 ? 0 : int64_t((__int128)start * file_length / TotalTime);
    if (g_pInfile != nullptr) {
        if (g_fUseDemuxer) {
            // The demultiplexer reads ahead by up to a megabyte; restart it at the file's
            // start, or it would first play out what it holds and then the file again.
            demux_ac3(nullptr);
            g_ac3demuxQ.clear();
        }
        fseeko(g_pInfile, offset, SEEK_SET);
    }
    decode_pos_ms = int32_t(start);
    for (int i = 0; i < 3 && !end_of_file; i++) {
        decode_frame();
        decode_pos_ms = add_ms(decode_pos_ms, buffer_time);
    }
    return true;
}

// The next frame is decoded before its slot is free and copied in once it is, so that the
// thread does not sit idle while the host wakes up, takes the frame and wakes the thread.
char ahead_buffer[kFrameBytes];

status_t DecodeThread(void *data)
{
    std::atomic<int32_t> *kill = static_cast<std::atomic<int32_t> *>(data);
    bool ahead = false;
    bool ahead_ends = false;
    while (kill->load() == 0 && !end_of_file) {
        if (!ahead) {
            ahead_ends = DecodeAc3(ahead_buffer) != 0;
            ahead = true;
        }
        if (acquire_sem(write_sem) != B_OK)
            return -1;
        bool decode = true;
        if (seek_needed != -1) {
            decode = do_seek(seek_needed);
            if (decode)
                ahead = false;  // decoded before the jump
        }
        if (decode && !end_of_file) {
            if (ahead) {
                memcpy(sample_buffer, ahead_buffer, kFrameBytes);
                end_of_file = ahead_ends;
                ahead = false;
            } else
                decode_frame();
        }
        decode_pos_ms = add_ms(decode_pos_ms, buffer_time);
        release_sem(read_sem);
    }
    return 0;
}

}  // namespace

bool MyPlugin::InitPlaying(const char *path, PlayerInfoStruct *info)
{
    if (path == nullptr || info == nullptr || OutBuffer == nullptr)
        return false;
    // One play at a time: a host that starts another without stopping stops the old one here.
    if (decode_thread >= 0 || PlayInfo != nullptr)
        CleanupPlaying();

    if (!is_playable_file(path))
        return false;
    if (!OpenAc3(path)) {
        fprintf(stderr, "InitPlaying() : cannot play %s: no AC-3 audio found\n", path);
        return false;
    }
    if (SampleRate <= 0) {
        close_stream();
        return false;
    }

    file_length = measure_file(path);
    decode_pos_ms = 0;
    seek_needed = -1;
    end_of_file = false;
    end_reported = false;
    buffer_time = 1536000 / SampleRate;
    // The length belongs to this file: only a ".ac3" file has one.
    bool ac3Name = is_ac3_name(path);
    TotalTime = ac3Name ? total_time_ms(file_length, BitRate) : 0;

    write_sem = create_sem(1, "write");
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

    killDecodeThread = 0;
    decode_thread = spawn_thread(DecodeThread, "Ru3vidodeThread", 80, &killDecodeThread);
    if (decode_thread < B_OK || resume_thread(decode_thread) != B_OK) {
        CleanupPlaying();
        return false;
    }

    PlayInfo = info;
    if (ac3Name) {
        info->SongLength = TotalTime;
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
    if (acquire_sem(read_sem) != B_OK)
        return -1;
    if (PlayInfo != nullptr)
        PlayInfo->CurrentTime = decode_pos_ms;
    if (buffer != nullptr)
        *buffer = OutBuffer;
    if (OutBuffer != nullptr)
        memcpy(OutBuffer, sample_buffer, kFrameBytes);
    bool ended = end_of_file;
    release_sem(write_sem);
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
    if (acquire_sem(read_sem) != B_OK)
        return;
    if (end_of_file) {
        // The decode thread has ended: put its last buffer back for GetAudio to report.
        release_sem(read_sem);
        return;
    }
    seek_needed = clamp_ms(ms);
    PlayInfo->CurrentTime = seek_needed;
    release_sem(write_sem);
}

void MyPlugin::CleanupPlaying()
{
    // Deleting the semaphores wakes a thread waiting for a slot; one inside DecodeAc3
    // finishes its frame and sees the kill flag. The stream is closed only after it ended.
    killDecodeThread = 1;
    if (write_sem >= B_OK)
        delete_sem(write_sem);
    if (read_sem >= B_OK)
        delete_sem(read_sem);
    if (decode_thread >= B_OK)
        wait_for_thread(decode_thread, nullptr);
    decode_thread = B_BAD_VALUE;
    write_sem = B_BAD_VALUE;
    read_sem = B_BAD_VALUE;

    close_stream();
    PlayInfo = nullptr;
    end_reported = false;
}
