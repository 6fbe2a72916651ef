// Allocation-failure injection through core's test hook.
#pragma once

#include <cstddef>
#include <functional>

namespace kt {

// While alive, every library allocation goes through a counting allocator;
// fail_at = k makes the k-th allocation (1-based) return null.
class AllocFaults {
public:
    explicit AllocFaults(int fail_at = 0);
    ~AllocFaults();
    AllocFaults(const AllocFaults &) = delete;
    AllocFaults &operator=(const AllocFaults &) = delete;

    int allocations() const { return allocations_; }  // attempts so far
    int live() const { return live_; }                // allocated and not freed
    bool failed() const { return failed_; }           // the injected failure happened
    std::size_t peak_bytes() const { return peak_; }

private:
    static void *hook_alloc(std::size_t size, void *user);
    static void hook_free(void *block, void *user);
    int fail_at_;
    int allocations_ = 0;
    int live_ = 0;
    bool failed_ = false;
    std::size_t bytes_ = 0, peak_ = 0;
};

// Runs `scenario` with the 1st, 2nd, ... allocation failing until a run sees
// no injected failure. After each run `check(k, faults)` may assert (for
// example that nothing is live). Returns the number of allocations of the
// clean run.
int for_each_alloc_failure(const std::function<void()> &scenario,
                           const std::function<void(int k, const AllocFaults &)> &check);

}  // namespace kt
