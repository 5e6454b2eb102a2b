#pragma once
// In-process loop metrics of one data block writer or reader: how long its
// loop waits for slots, how long an iteration takes, how often it overruns
// its period. Kept per handle in the process, never in shared memory.
#include <cstdint>

namespace quorvane::hub {

enum class LoopPolicy : uint8_t {
    MaxRate = 0,   // no period, no overrun counted
    FixedRate = 1, // an iteration longer than the period counts as an overrun
};

struct ContextMetrics {
    uint64_t context_start_time = 0; // steady clock ns of the first acquisition
    uint64_t context_elapsed_us = 0;
    uint64_t last_slot_wait_us = 0;
    uint64_t last_iteration_us = 0; // acquisition to acquisition
    uint64_t max_iteration_us = 0;
    uint64_t iteration_count = 0;
    uint64_t loop_overrun_count = 0;
    uint64_t last_slot_work_us = 0; // acquisition to release of the last handle
    uint64_t period_ms = 0;
};

} // namespace quorvane::hub
