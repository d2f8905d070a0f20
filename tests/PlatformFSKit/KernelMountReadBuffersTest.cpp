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

} // namespace
