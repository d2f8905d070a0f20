#include "Platform/FSKit/Host/KernelMountReadBuffers.hpp"

#include <gtest/gtest.h>

namespace {

using FSKit::KernelMountReadBuffers;

TEST(KernelMountReadBuffers, ABufferGivenBackServesTheNextReadThatFits)
{
    KernelMountReadBuffers buffers;
    auto first = buffers.take(4096);
    ASSERT_GE(first->length(), 4096u);
    const auto* kept = first.get();
    buffers.give(std::move(first));

    auto next = buffers.take(4000);
    EXPECT_EQ(next.get(), kept);
    auto larger = buffers.take(kept->length() + 1);
    EXPECT_GE(larger->length(), kept->length() + 1);
}

TEST(KernelMountReadBuffers, ABufferSomeoneStillHoldsIsNotHandedOutAgain)
{
    KernelMountReadBuffers buffers;
    auto buffer = buffers.take(100);
    const auto keptByVolume = buffer;
    buffers.give(std::move(buffer));
    EXPECT_NE(buffers.take(100).get(), keptByVolume.get());
}

// The volume's task may let go of the buffer just after its reply, when the read has given it
// back already: it serves a later read once the volume is done with it.
TEST(KernelMountReadBuffers, ABufferGivenBackWhileHeldServesOnceLetGo)
{
    KernelMountReadBuffers buffers;
    auto buffer = buffers.take(100);
    auto keptByVolume = buffer;
    const auto* kept = buffer.get();
    buffers.give(std::move(buffer));
    auto meanwhile = buffers.take(100);
    EXPECT_NE(meanwhile.get(), kept);
    keptByVolume.reset();
    EXPECT_EQ(buffers.take(100).get(), kept);
}

} // namespace
