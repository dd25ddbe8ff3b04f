/*
 * Runs ffmpeg and ffprobe through the shell and turns a decode into float samples to compare with.
 * ffmpeg_decode asks ffprobe for channel count and rate first, since raw f32le output has no
 * header, then reads the samples from a pipe. ffmpeg_channel_of_row tells which interleaved
 * channel belongs to which row.
 */
#include "support/ffmpeg.h"

#include <cstdio>
#include <cstring>

namespace sig {

std::string shell_quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
        // Inside single quotes the shell treats no character as special, so a quote has to close
        // the string, stand escaped, and reopen it: a'b becomes 'a'\''b'.
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

bool run_capture(const std::string &cmd, std::string &out)
{
    out.clear();
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return false;
    char buf[65536];
    size_t n;
    // Reads up to end of file before pclose, which waits for the command: one still writing into a
    // full pipe would not finish.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int status = pclose(p);
    return status == 0;
}

bool have_ffmpeg()
{
    // -1 means not tried yet; the 0 or 1 found on the first call holds for the rest of the
    // program.
    static int cached = -1;
    if (cached < 0) {
        std::string out;
        cached = run_capture("ffmpeg -hide_banner -version 2>/dev/null", out) &&
                 run_capture("ffprobe -hide_banner -version 2>/dev/null", out);
    }
    return cached == 1;
}

std::string ffmpeg(const std::string &args)
{
    std::string out;
    return run_capture("ffmpeg -nostdin -v error -y " + args + " 2>&1", out) ? std::string() : out;
}

bool ffmpeg_decode(const std::string &path, const std::vector<std::string> &decoder_options, Pcm &out,
                   std::string *error)
{
    out = Pcm();
    std::string probe;
    if (!run_capture("ffprobe -v error -select_streams a:0 -show_entries stream=channels,sample_rate"
                     " -of default=noprint_wrappers=1 -f ac3 " +
                         shell_quote(path) + " 2>/dev/null",
                     probe)) {
        if (error)
            *error = "ffprobe failed on " + path;
        return false;
    }
    unsigned channels = 0, rate = 0;
    for (size_t pos = 0; pos < probe.size();) {
        size_t end = probe.find('\n', pos);
        if (end == std::string::npos)
            end = probe.size();
        std::string line = probe.substr(pos, end - pos);
        // A sscanf that does not match leaves its variable alone, so both patterns can be tried on
        // each line, in whatever order ffprobe prints them.
        sscanf(line.c_str(), "channels=%u", &channels);
        sscanf(line.c_str(), "sample_rate=%u", &rate);
        pos = end + 1;
    }
    if (channels == 0 || channels > 6 || rate == 0) {
        if (error)
            *error = "ffprobe gave no channel count for " + path;
        return false;
    }
    // Decoder options apply to the input that follows them, so -drc_scale and the caller's options
    // must stay ahead of -i.
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -drc_scale 0";
    for (const std::string &o : decoder_options)
        cmd += " " + shell_quote(o);
    cmd += " -f ac3 -i " + shell_quote(path) + " -f f32le -c:a pcm_f32le - 2>/dev/null";
    std::string raw;
    // One sample frame takes 4 bytes per channel, 24 for six channels; a remainder means the
    // output broke off inside a frame.
    if (!run_capture(cmd, raw) || raw.size() % (4 * channels) != 0) {
        if (error)
            *error = "ffmpeg could not decode " + path;
        return false;
    }
    out.channels = int(channels);
    out.rate = int(rate);
    out.samples.resize(raw.size() / 4);
    memcpy(out.samples.data(), raw.data(), raw.size());  // little-endian host
    return true;
}

std::vector<int> ffmpeg_channel_of_row(int acmod, int lfeon)
{
    // ffmpeg's channels in order: FL FR (modes with two fronts), FC (odd modes), LFE, then
    // the surrounds. Mode 1/0 has only FC, mode 1+1 is two plain channels.
    std::vector<int> row(6, -1);
    // idx hands out ffmpeg's channel numbers in order, and channels the mode lacks stay -1. Mode 7
    // with LFE gives l 0, r 1, c 2, lfe 3, s1 4, s2 5, so the rows become 0, 2, 1, 4, 5, 3.
    int idx = 0, l = -1, r = -1, c = -1, lfe = -1, s1 = -1, s2 = -1;
    if (acmod == 0) {
        l = idx++;
        r = idx++;
        row[0] = l;
        row[1] = r;
        if (lfeon)
            row[5] = idx;
        return row;
    }
    if (acmod >= 2) {
        l = idx++;
        r = idx++;
    }
    if (acmod & 1)
        c = idx++;
    if (lfeon)
        lfe = idx++;
    if (acmod == 4 || acmod == 5)
        s1 = idx++;
    if (acmod == 6 || acmod == 7) {
        s1 = idx++;
        s2 = idx++;
    }
    switch (acmod) {
    case 1: row[0] = c; break;
    case 2:
        row[0] = l;
        row[1] = r;
        break;
    case 3:
        row[0] = l;
        row[1] = c;
        row[2] = r;
        break;
    case 4:
        row[0] = l;
        row[1] = r;
        row[2] = s1;
        break;
    case 5:
        row[0] = l;
        row[1] = c;
        row[2] = r;
        row[3] = s1;
        break;
    case 6:
        row[0] = l;
        row[1] = r;
        row[2] = s1;
        row[3] = s2;
        break;
    case 7:
        row[0] = l;
        row[1] = c;
        row[2] = r;
        row[3] = s1;
        row[4] = s2;
        break;
    }
    row[5] = lfe;
    return row;
}

}  // namespace sig
