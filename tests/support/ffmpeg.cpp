#include "support/ffmpeg.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "decoder/driver.h"
#include "decoder/records.h"

namespace sig {

std::string shell_quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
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
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int status = pclose(p);
    return status == 0;
}

bool have_ffmpeg()
{
    static int cached = -1;
    if (cached < 0) {
        std::string out;
        cached = run_capture("ffmpeg -hide_banner -version 2>/dev/null", out) &&
                 run_capture("ffprobe -hide_banner -version 2>/dev/null", out);
    }
    return cached == 1;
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
        sscanf(line.c_str(), "channels=%u", &channels);
        sscanf(line.c_str(), "sample_rate=%u", &rate);
        pos = end + 1;
    }
    if (channels == 0 || channels > 6 || rate == 0) {
        if (error)
            *error = "ffprobe gave no channel count for " + path;
        return false;
    }
    std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -drc_scale 0";
    for (const std::string &o : decoder_options)
        cmd += " " + shell_quote(o);
    cmd += " -f ac3 -i " + shell_quote(path) + " -f f32le -c:a pcm_f32le - 2>/dev/null";
    std::string raw;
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

static uint32_t le32(const unsigned char *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24);
}

bool read_wav(const std::string &path, Wav &out, std::string *error)
{
    out = Wav();
    auto fail = [&](const char *what) {
        if (error)
            *error = path + ": " + what;
        return false;
    };
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return fail("cannot open");
    std::vector<unsigned char> d;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        d.insert(d.end(), buf, buf + n);
    fclose(f);
    if (d.size() < 12 || memcmp(d.data(), "RIFF", 4) || memcmp(d.data() + 8, "WAVE", 4))
        return fail("not a RIFF WAVE file");
    bool have_fmt = false;
    for (size_t pos = 12; pos + 8 <= d.size();) {
        uint32_t size = le32(&d[pos + 4]);
        const unsigned char *body = &d[pos + 8];
        size_t avail = d.size() - pos - 8;
        if (!memcmp(&d[pos], "fmt ", 4)) {
            if (size < 16 || avail < 16)
                return fail("short fmt chunk");
            unsigned format = body[0] | (body[1] << 8);
            out.channels = body[2] | (body[3] << 8);
            out.rate = int(le32(body + 4));
            unsigned bits = body[14] | (body[15] << 8);
            if (format != 1 || bits != 16 || out.channels == 0)
                return fail("not 16-bit PCM");
            have_fmt = true;
        } else if (!memcmp(&d[pos], "data", 4)) {
            if (!have_fmt)
                return fail("data before fmt");
            // A writer that could not seek back may leave the size open; take what is there.
            size_t bytes = size <= avail ? size : avail;
            out.samples.resize(bytes / 2);
            for (size_t i = 0; i < out.samples.size(); i++)
                out.samples[i] = int16_t(body[2 * i] | (body[2 * i + 1] << 8));
            return true;
        }
        pos += 8 + size + (size & 1);
    }
    return fail("no data chunk");
}

bool write_file(const std::string &path, const void *data, size_t size)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && ok;
}

double SnrSum::db() const
{
    if (noise == 0)
        return std::numeric_limits<double>::infinity();
    return 10 * std::log10(signal / noise);
}

namespace {

struct Capture {
    Decoded *out;
};

void observe(const stream_samples_s *samples, const bsi_s *b, void *user)
{
    Decoded &d = *static_cast<Capture *>(user)->out;
    d.blocks++;
    for (int ch = 0; ch < b->nfchans && ch < 5; ch++) {
        d.rows[ch].insert(d.rows[ch].end(), samples->channel[ch], samples->channel[ch] + 256);
        d.short_blocks += audblk.blksw[ch] != 0;
        d.dithered_channels += audblk.dithflag[ch] != 0;
    }
    if (b->lfeon)
        d.rows[5].insert(d.rows[5].end(), samples->channel[5], samples->channel[5] + 256);
    d.coupled_blocks += audblk.cplinu != 0;
    if (b->acmod == 2 && (audblk.rematflg[0] | audblk.rematflg[1] | audblk.rematflg[2] | audblk.rematflg[3]))
        d.rematrixed_blocks++;
    // The latest check the driver made, and one more now: both find nothing in a sound block.
    d.sanity_problems += cbErrors + decode_sanity_check();
}

}  // namespace

bool decode_file(const std::string &path, Decoded &out, unsigned max_frames)
{
    out = Decoded();
    if (!OpenAc3(path.c_str()))
        return false;
    out.opened = true;
    out.acmod = bsi.acmod;
    out.lfeon = bsi.lfeon;
    out.cmixlev = bsi.cmixlev;
    out.surmixlev = bsi.surmixlev;
    out.nfchans = bsi.nfchans;
    out.sample_rate = SampleRate;
    out.bit_rate = BitRate;
    Capture cap{&out};
    set_block_observer(observe, &cap);
    std::vector<char> frame(6144);
    for (;;) {
        unsigned before = out.blocks;
        int rc = DecodeAc3(frame.data());
        if (out.blocks != before) {
            out.frames++;
            out.exp_errors += cbExpErrors;
            const int16_t *s = reinterpret_cast<const int16_t *>(frame.data());
            out.stereo.insert(out.stereo.end(), s, s + 3072);
        }
        if (rc != 0)
            break;
        if (max_frames && out.frames >= max_frames) {
            CloseAc3();
            break;
        }
    }
    set_block_observer(nullptr, nullptr);
    return true;
}

}  // namespace sig
