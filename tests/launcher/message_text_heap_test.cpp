// The message text, with the C heap wrapped: one allocation of the exact size per append,
// and what memory exhaustion leaves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher/message_text.h"
#include "tests/support/heap_fault.h"

namespace {

TEST(AppendMessage, GrowsByExactlyThePiece) {
    char* text = nullptr;
    heapfault::resetCounts();
    AppendMessage(&text, "ab");
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "ab");  // on a null text: the piece alone
    EXPECT_EQ(heapfault::lastMallocSize(), 3U);

    AppendMessage(&text, "cd");
    EXPECT_STREQ(text, "abcd");
    EXPECT_EQ(heapfault::lastMallocSize(), 5U);  // four characters and the terminator
    EXPECT_EQ(heapfault::mallocCalls(), 2);
    EXPECT_EQ(heapfault::freeCalls(), 1);  // the block of "ab"

    AppendMessage(&text, "");
    EXPECT_STREQ(text, "abcd");
    std::free(text);
}

TEST(AppendMessage, ExhaustionDropsTheTextWithoutLeakingIt) {
    char* text = nullptr;
    AppendMessage(&text, "first ");
    {
        heapfault::ScopedFailure fail(0);
        AppendMessage(&text, "second ");
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(heapfault::freeCalls(), 1);  // the text built so far is released
    }
    // A later append starts a new text with its own piece.
    AppendMessage(&text, "third");
    EXPECT_STREQ(text, "third");
    std::free(text);
}

TEST(AppendHomePage, AppendsTheSentenceWithTheAddressAndABlank) {
    char* text = nullptr;
    AppendMessage(&text, "Install it first. ");
    heapfault::resetCounts();
    AppendHomePage(&text);
    EXPECT_EQ(heapfault::mallocCalls(), 1);  // one piece
    std::string expected =
        std::string("Install it first. The latest Tolvex can be obtained from ") + HomePageAddress +
        " ";
    EXPECT_EQ(text, expected);
    EXPECT_STREQ(HomePageAddress, TOLVEX_HOME_PAGE);
    std::free(text);
}

}  // namespace
