// Conditions that the system's own flow does not produce, but that must never end the host's
// process when they happen: a byte queue without memory, a fill with no handler installed, a
// refused append from the demultiplexer. (A read wider than 32 bits and an input that cannot
// be rewound are covered with the demultiplexer's reader and parser.)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "demux/demux_queue.h"
#include "demux/program_stream.h"
#include "support/plugin_host.h"
#include "support/queue_probe.h"

namespace {

int32_t produce_bytes(unsigned char *area, int32_t *produced)
{
    if (area) {
        for (int i = 0; i < 8; i++)
            area[i] = static_cast<unsigned char>(i);
        *produced = 8;
    }
    return 0;
}

TEST(FailClean, QueueWithoutMemoryRefusesAppendsAndSuppliesNothing)
{
    demux_buffer q;
    demux_buffer_probe::lose_memory(q);
    q.set_autofill_handler(produce_bytes);
    q.set_autofill_mode(1);

    unsigned char bytes[4] = {1, 2, 3, 4}, out[4] = {};
    testing::internal::CaptureStdout();
    EXPECT_EQ(q.push_data(bytes, 4), -2);
    EXPECT_EQ(q.pull_data(out, 4), 0);
    EXPECT_EQ(q.drop_leading_zeros(), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(q.queued(), 0);
}

TEST(FailClean, FillWithoutHandlerSuppliesWhatIsQueued)
{
    demux_buffer q;
    q.set_autofill_mode(1);
    unsigned char bytes[2] = {9, 8}, out[4] = {};
    ASSERT_EQ(q.push_data(bytes, 2), 2);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int32_t got = q.pull_data(out, 4);
    testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, 2);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(out[1], 8);
    EXPECT_NE(err.find("(*autofill_handler)() not valid!"), std::string::npos) << err;
}

// The parser appends to a queue that, against every rule of its callers, is already more than
// half full: the append is refused, and the stream ends instead of the process.
TEST(FailClean, RefusedAppendEndsTheStream)
{
    demux_ac3(nullptr);
    g_ac3demuxQ.clear();
    std::vector<unsigned char> full(demux_buffer::kAcceptLimit, 0x55);
    ASSERT_EQ(g_ac3demuxQ.push_data(full.data(), int32_t(full.size())), demux_buffer::kAcceptLimit);
    unsigned char one = 0x55;
    ASSERT_EQ(g_ac3demuxQ.push_data(&one, 1), 1);

    FILE *file = fopen(shell::fixture("vob_tiny.vob").c_str(), "rb");
    ASSERT_NE(file, nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int32_t rc = demux_ac3(file);
    testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -1) << "the end of the stream, after which the parser has closed the file";
    EXPECT_NE(err.find("Error writing to stream input buffer."), std::string::npos) << err;
    EXPECT_EQ(g_ac3demuxQ.queued(), demux_buffer::kAcceptLimit + 1) << "nothing was stored";
    demux_ac3(nullptr);
    g_ac3demuxQ.clear();
}

}  // namespace
