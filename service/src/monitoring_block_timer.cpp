/*
 * Measures how long a named block of the worker's iteration took and logs it, with an extra
 * warning for slow blocks.
 */
#include "monitoring_block_timer.h"

#include "logger.h"

namespace velmora::Engine::Sync {
namespace {

constexpr long long kSlowBlockMs = 7000;

}  // namespace

BlockTimer::BlockTimer(const char* name, bool always)
    : name_(name), always_(always), started_(std::chrono::steady_clock::now()) {}

void BlockTimer::report() const {
    // Integer division truncates: 1.9 ms reports 1 and 0.8 ms reports 0, which is logged only when
    // always_ is set.
    const long long ms =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started_)
            .count() /
        1000000;
    if (always_ || ms >= 1) {
        Logging::log().info("{} block took {} ms", name_, ms);
    }
    // Strictly greater: exactly 7000 ms gives no warning.
    if (ms > kSlowBlockMs) {
        Logging::log().warn("Slow run in {} ({} ms)!", name_, ms);
    }
}

}  // namespace velmora::Engine::Sync
