// The window of commands in flight: bounded in count and in expected bytes,
// never empty when a command waits, never wrapped by a size a server names.
#include <gtest/gtest.h>

#include <climits>

#include "net/fetch/PipelineWindow.h"

namespace korvex {
namespace {

TEST(PipelineWindow, StopsAtTheCommandCount) {
    PipelineWindow window(3, 1000);
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(window.Fits(10));
        window.Push(i, 10);
    }
    EXPECT_FALSE(window.Fits(0));
    EXPECT_EQ(window.Pop(), 0u);
    EXPECT_TRUE(window.Fits(10));
}

TEST(PipelineWindow, StopsAtTheExpectedBytesButAlwaysTakesOne) {
    PipelineWindow window(64, 1000);
    EXPECT_TRUE(window.Fits(5000));  // one oversized message still goes
    window.Push(7, 5000);
    EXPECT_FALSE(window.Fits(1));
    EXPECT_EQ(window.Pop(), 7u);
    window.Push(1, 600);
    EXPECT_TRUE(window.Fits(400));
    EXPECT_FALSE(window.Fits(401));
}

TEST(PipelineWindow, HostileSizesNeitherWrapNorGoNegative) {
    PipelineWindow window(64, 1000);
    window.Push(0, -LLONG_MAX);
    EXPECT_TRUE(window.Fits(1000));
    window.Push(1, LLONG_MAX);
    EXPECT_TRUE(window.Fits(0));
    EXPECT_FALSE(window.Fits(1));
    EXPECT_EQ(window.Pop(), 0u);
    EXPECT_EQ(window.Pop(), 1u);
    EXPECT_TRUE(window.Empty());
}

TEST(PipelineWindow, RemovesAnAnswerThatCameOutOfOrder) {
    PipelineWindow window(3, 1000);
    window.Push(4, 400);
    window.Push(5, 500);
    window.Push(6, 100);
    EXPECT_FALSE(window.Fits(1));
    EXPECT_TRUE(window.Remove(5));
    EXPECT_FALSE(window.Remove(5));
    EXPECT_EQ(window.Items(), (std::vector<size_t>{4, 6}));
    EXPECT_TRUE(window.Fits(500));
    EXPECT_FALSE(window.Fits(501));
}

}  // namespace
}  // namespace korvex
