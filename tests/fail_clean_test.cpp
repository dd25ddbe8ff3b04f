// Conditions that the system's own flow does not produce, but that must never end the host's
// process when they happen: a byte queue without memory, a fill with no handler installed. (A
// read wider than 32 bits, an input that cannot be rewound and a refused append are covered
// with the demultiplexer's reader and parser.)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "demux/demux_queue.h"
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
    testing::internal::CaptureStderr();
    EXPECT_EQ(q.push_data(bytes, 4), -2);
    EXPECT_EQ(q.pull_data(out, 4), 0);
    EXPECT_EQ(q.drop_leading_zeros(), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(q.queued(), 0);
}

TEST(FailClean, FillWithoutHandlerSuppliesWhatIsQueued)
{
    demux_buffer q;
    q.set_autofill_mode(1);
    unsigned char bytes[2] = {9, 8}, out[4] = {};
    ASSERT_EQ(q.push_data(bytes, 2), 2);
    testing::internal::CaptureStderr();
    int32_t got = q.pull_data(out, 4);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, 2);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(out[1], 8);
    EXPECT_NE(err.find("(*autofill_handler)() not valid!"), std::string::npos) << err;
}

}  // namespace
