#pragma once

// The timing line of one named block of the monitoring worker's iteration.

#include <chrono>

namespace velmora::Engine::Sync {

// Times one block on the steady clock in whole milliseconds and, when the block
// went on to the rest of the iteration, writes its timing line (and a slow-run
// warning above 7000 ms).
class BlockTimer {
public:
    // `always`: the timing line is written even for a block that took under 1 ms.
    BlockTimer(const char* name, bool always);

    void report() const;

private:
    const char* name_;
    bool always_;
    std::chrono::steady_clock::time_point started_;
};

}  // namespace velmora::Engine::Sync
