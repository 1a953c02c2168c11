#include "core/common/thread_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace trovalen {
namespace {

// Every thread has ended when the group goes, on an early exit too; a thread's exception is
// thrown again where the group is waited for, and only once.
TEST(ThreadGroup, JoinsEveryThreadAndRethrowsTheFirstFailure) {
    std::atomic<int> ran{0};
    {
        ThreadGroup group;
        for (int i = 0; i < 4; ++i) {
            group.start([&] { ++ran; });
        }
    }
    EXPECT_EQ(ran.load(), 4);

    ThreadGroup group;
    group.start([] { throw std::runtime_error("listing failed"); });
    group.start([&] { ++ran; });
    group.join();
    EXPECT_EQ(ran.load(), 5);
    EXPECT_THROW(
        {
            try {
                group.rethrow();
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "listing failed");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_NO_THROW(group.rethrow());
}

}  // namespace
}  // namespace trovalen
