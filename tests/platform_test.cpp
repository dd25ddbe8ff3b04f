// The kernel and storage stand-ins, as far as the plug-in relies on them: counting semaphores
// whose waits fail once deleted, suspended threads joined with wait_for_thread, and the
// MIME type kept in a file's "user.mime_type" attribute.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/xattr.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/kernel.h"
#include "platform/message.h"
#include "platform/storage.h"
#include "support/plugin_host.h"

namespace {

// Pins down the kernel and storage behaviour the plug-in builds on, one call sequence at a time.
// The semaphore tests follow the count through takes, timeouts, sleeping waiters and deletion; the
// thread tests pass a ThreadProbe to a spawned thread and read it back after the join. The MIME
// tests check type strings and their settings in memory, while the NodeInfo fixture works on a
// real file in a fresh folder and needs a file system with user attributes.
TEST(Semaphore, CountsAcquiresAndReleases)
{
    sem_id sem = create_sem(2, "count");
    ASSERT_GE(sem, B_OK);
    EXPECT_EQ(acquire_sem(sem), B_OK);
    EXPECT_EQ(acquire_sem(sem), B_OK);
    EXPECT_EQ(acquire_sem_etc(sem, 1, B_RELATIVE_TIMEOUT, 50), B_TIMED_OUT);
    // The count is 0 here, so releasing three and then taking two leaves 1.
    EXPECT_EQ(release_sem_etc(sem, 3, 0), B_OK);
    EXPECT_EQ(acquire_sem_etc(sem, 2, B_RELATIVE_TIMEOUT, 50), B_OK);
    int32 count = -1;
    EXPECT_EQ(get_sem_count(sem, &count), B_OK);
    EXPECT_EQ(count, 1);
    // Two are wanted and one is there: the wait takes all or nothing, so the one must still be
    // there after the timeout.
    EXPECT_EQ(acquire_sem_etc(sem, 2, B_RELATIVE_TIMEOUT, 50), B_TIMED_OUT);
    EXPECT_EQ(get_sem_count(sem, &count), B_OK);
    EXPECT_EQ(count, 1);  // the timed-out wait asks for nothing any more

    // A waiter asleep for three shows as 1 - 3; once released it has taken them.
    std::thread waiter([sem] { EXPECT_EQ(acquire_sem_etc(sem, 3, 0, 0), B_OK); });
    // Polls until the waiter has gone to sleep, which moves the count from 1 to -2; releasing
    // earlier would not test a sleeping waiter.
    while (get_sem_count(sem, &count) == B_OK && count == 1)
        snooze(1000);
    EXPECT_EQ(count, -2);
    // Two more complete the three the waiter wants: -2 + 2 = 0, with nothing left over.
    EXPECT_EQ(release_sem_etc(sem, 2, 0), B_OK);
    waiter.join();
    EXPECT_EQ(get_sem_count(sem, &count), B_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(delete_sem(sem), B_OK);

    EXPECT_EQ(create_sem(-1, "negative"), B_BAD_VALUE);
}

TEST(Semaphore, ReleaseWakesAWaiter)
{
    sem_id sem = create_sem(0, "handoff");
    // The pause lets the main thread fall asleep first. If it comes late, the release is kept in
    // the count and the acquire still succeeds.
    std::thread giver([sem] {
        snooze(20000);
        release_sem(sem);
    });
    EXPECT_EQ(acquire_sem(sem), B_OK);
    giver.join();
    delete_sem(sem);
}

TEST(Semaphore, DeleteFailsWaitsInProgressAndLater)
{
    sem_id sem = create_sem(0, "doomed");
    // Starts as B_OK, so the error expected below can only come from the waiter's own call.
    std::atomic<status_t> result(B_OK);
    std::thread waiter([&] { result = acquire_sem(sem); });
    // The delete must find the waiter asleep on the semaphore, not on its way there.
    int32 count = 0;
    while (get_sem_count(sem, &count) == B_OK && count == 0)
        snooze(1000);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(delete_sem(sem), B_OK);
    waiter.join();
    EXPECT_EQ(result.load(), B_BAD_SEM_ID);

    EXPECT_EQ(acquire_sem(sem), B_BAD_SEM_ID);
    EXPECT_EQ(acquire_sem_etc(sem, 1, B_RELATIVE_TIMEOUT, 50), B_BAD_SEM_ID);
    EXPECT_EQ(release_sem(sem), B_BAD_SEM_ID);
    EXPECT_EQ(delete_sem(sem), B_BAD_SEM_ID);
    // Identifiers are not reused, so the stale one stays dead.
    sem_id next = create_sem(1, "next");
    EXPECT_NE(next, sem);
    EXPECT_EQ(acquire_sem(sem), B_BAD_SEM_ID);
    delete_sem(next);
    EXPECT_EQ(acquire_sem(B_BAD_VALUE), B_BAD_SEM_ID);
}

// The flag is atomic because the test reads it while the thread may be running; the name is read
// only after the join. Sixteen bytes hold a Linux thread name, 15 characters and the NUL, which
// "Ru3vidodeThread" fills exactly.
struct ThreadProbe {
    std::atomic<bool> ran{false};
    char name[16] = {};
};

status_t probe_thread(void *data)
{
    ThreadProbe *probe = static_cast<ThreadProbe *>(data);
    pthread_getname_np(pthread_self(), probe->name, sizeof probe->name);
    probe->ran = true;
    return 42;
}

TEST(Thread, StartsSuspendedAndIsJoined)
{
    ThreadProbe probe;
    thread_id t = spawn_thread(probe_thread, "Ru3vidodeThread", 80, &probe);
    ASSERT_GE(t, B_OK);
    // Gives a thread that wrongly started at once the time to set the flag.
    snooze(20000);
    EXPECT_FALSE(probe.ran);
    EXPECT_EQ(resume_thread(t), B_OK);
    // A thread can be resumed only out of its initial suspension; a second resume is refused.
    EXPECT_EQ(resume_thread(t), B_BAD_THREAD_STATE);
    status_t exitValue = 0;
    EXPECT_EQ(wait_for_thread(t, &exitValue), B_OK);
    EXPECT_TRUE(probe.ran);
    EXPECT_EQ(exitValue, 42);
    EXPECT_STREQ(probe.name, "Ru3vidodeThread");
    // The join uses up the identifier, so waiting or resuming afterwards finds no such thread.
    EXPECT_EQ(wait_for_thread(t, &exitValue), B_BAD_THREAD_ID);
    EXPECT_EQ(resume_thread(t), B_BAD_THREAD_ID);
}

TEST(Thread, WaitStartsAThreadNeverResumed)
{
    ThreadProbe probe;
    thread_id t = spawn_thread(probe_thread, "never resumed", B_NORMAL_PRIORITY, &probe);
    ASSERT_GE(t, B_OK);
    // Without this implied start the wait would never end. It also accepts a null pointer when the
    // exit value is not wanted.
    EXPECT_EQ(wait_for_thread(t, nullptr), B_OK);
    EXPECT_TRUE(probe.ran);
    EXPECT_EQ(spawn_thread(nullptr, "none", B_NORMAL_PRIORITY, nullptr), B_BAD_VALUE);
}

TEST(Snooze, SleepsAtLeastTheTimeAsked)
{
    bigtime_t start = system_time();
    snooze(30000);
    // Only the lower bound is checked, since a busy system may wake the thread much later.
    EXPECT_GE(system_time() - start, 30000);
}

TEST(MimeType, ValidityOfTypeStrings)
{
    struct Case {
        const char *type;
        bool valid;
    } cases[] = {
        {"audio/x-ac3", true},
        {"audio/ac3", true},
        {"audio", true},
        {"application/vnd.tambry+x", true},
        {"", false},
        {"audio/", false},
        {"/ac3", false},
        {"audio/x/ac3", false},
        {"audio/x ac3", false},
        {"audio/x;ac3", false},
        {"audio/\x7f", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(BMimeType::IsValid(c.type), c.valid) << c.type;
    // A string of B_MIME_TYPE_LENGTH characters leaves no room for its NUL in a buffer of that
    // size, so it is too long.
    EXPECT_FALSE(BMimeType::IsValid(std::string(B_MIME_TYPE_LENGTH, 'a').c_str()));
    EXPECT_FALSE(BMimeType::IsValid(nullptr));

    BMimeType bad("not a type");
    EXPECT_FALSE(bad.IsValid());
    EXPECT_EQ(bad.Type(), nullptr);
    // An object built from an invalid string stays unset, and its setters report that instead of
    // storing anything.
    EXPECT_EQ(bad.SetLongDescription("x"), B_NO_INIT);
}

TEST(MimeType, KeepsExtensionsAndDescription)
{
    BMimeType type;
    ASSERT_EQ(type.SetTo("audio/x-ac3"), B_OK);
    BMessage in;
    in.AddString("extensions", "ac3");
    // The leading dot is removed on storing: ".a52" comes back as "a52" at index 1, in the order
    // given.
    in.AddString("extensions", ".a52");
    in.AddString("other", "ignored");
    EXPECT_EQ(type.SetFileExtensions(&in), B_OK);
    EXPECT_EQ(type.SetLongDescription("Dolby AC3 File"), B_OK);

    BMessage out;
    ASSERT_EQ(type.GetFileExtensions(&out), B_OK);
    const char *ext = nullptr;
    ASSERT_EQ(out.FindString("extensions", 0, &ext), B_OK);
    EXPECT_STREQ(ext, "ac3");
    ASSERT_EQ(out.FindString("extensions", 1, &ext), B_OK);
    EXPECT_STREQ(ext, "a52");
    // Exactly two extensions are kept, so index 2 marks the end of the list.
    EXPECT_EQ(out.FindString("extensions", 2, &ext), B_NAME_NOT_FOUND);
    EXPECT_STREQ(type.LongDescription(), "Dolby AC3 File");
    EXPECT_EQ(BMessage(0x53686F57).what, 0x53686F57u);
}

class NodeInfo : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = shell::make_temp_dir("node");
        ASSERT_FALSE(dir.empty());
        path = dir + "/stream";
        ASSERT_TRUE(shell::write_file(path, {1, 2, 3}));
    }

    // Skips the test where the file system keeps no user attributes.
    bool store_attribute(const char *value, size_t size)
    {
        if (setxattr(path.c_str(), "user.mime_type", value, size, 0) == 0)
            return true;
        // These two errors mean that attributes are not supported or not permitted here, which is
        // a reason to skip. Others are recorded as failures.
        if (errno == ENOTSUP || errno == EPERM)
            return false;
        ADD_FAILURE() << "setxattr: " << strerror(errno);
        return false;
    }

    std::string dir, path;
};

TEST_F(NodeInfo, ReadsTheMimeAttribute)
{
    BNode node(path.c_str());
    ASSERT_EQ(node.InitCheck(), B_OK);
    BNodeInfo info(&node);
    char type[B_MIME_TYPE_LENGTH];
    // A file without the attribute has no type, which is reported as a missing entry.
    EXPECT_EQ(info.GetType(type), B_ENTRY_NOT_FOUND);

    // Size 9 is the text without a NUL, so GetType has to end the string itself.
    if (!store_attribute("audio/ac3", 9))
        GTEST_SKIP() << "the file system keeps no user attributes";
    ASSERT_EQ(info.GetType(type), B_OK);
    EXPECT_STREQ(type, "audio/ac3");

    // Some tools store the terminating NUL as well.
    ASSERT_TRUE(store_attribute("audio/x-ac3", 12));
    // The 12 bytes are 11 characters and the NUL, and must read the same as the unterminated form.
    ASSERT_EQ(info.GetType(type), B_OK);
    EXPECT_STREQ(type, "audio/x-ac3");

    // Longer than any type: treated as none rather than cut.
    std::string huge(B_MIME_TYPE_LENGTH + 10, 'a');
    ASSERT_TRUE(store_attribute(huge.c_str(), huge.size()));
    EXPECT_EQ(info.GetType(type), B_ENTRY_NOT_FOUND);

    // Setting a type replaces the overlong value, so the file has a readable type again.
    EXPECT_EQ(info.SetType("audio/mpeg"), B_OK);
    ASSERT_EQ(info.GetType(type), B_OK);
    EXPECT_STREQ(type, "audio/mpeg");
    EXPECT_EQ(info.SetType("no type"), B_BAD_VALUE);
}

TEST_F(NodeInfo, MissingFileHasNoType)
{
    BNode node((dir + "/missing").c_str());
    EXPECT_EQ(node.InitCheck(), B_ENTRY_NOT_FOUND);
    // The info object is built on a node that failed to open; asking it for a type must give an
    // error.
    BNodeInfo info(&node);
    char type[B_MIME_TYPE_LENGTH];
    EXPECT_NE(info.GetType(type), B_OK);
    BNode empty("");
    EXPECT_NE(empty.InitCheck(), B_OK);
}

}  // namespace
