// Transactions: with no idle exit to hold off, they are a process-wide count.

#include "Platform/XPC/xpc.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<long> openTransactions{0};

} // namespace

void xpc_transaction_begin() {
    openTransactions.fetch_add(1, std::memory_order_relaxed);
}

void xpc_transaction_end() {
    if (openTransactions.fetch_sub(1, std::memory_order_relaxed) <= 0) {
        std::fputs("xpc_transaction_end without a matching xpc_transaction_begin\n", stderr);
        std::abort();
    }
}

long CVPlatformXPC::transactionCount() {
    return openTransactions.load(std::memory_order_relaxed);
}
