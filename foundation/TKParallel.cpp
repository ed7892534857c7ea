#include "TKParallel.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace TKParallel {

void forEach(int count, const std::function<void(int)>& work)
{
    // A thread for every eight items at least: starting one costs about what a few items do.
    const int threads = std::clamp(int(std::thread::hardware_concurrency()), 1, 8);
    const int helpers = std::max(0, std::min(threads, (count + 7) / 8) - 1);
    std::atomic<int> next{0};
    auto run = [&] {
        for (int i = next++; i < count; i = next++)
            work(i);
    };
    std::vector<std::thread> pool;
    pool.reserve(size_t(helpers));
    for (int t = 0; t < helpers; ++t)
        pool.emplace_back(run);
    run();
    for (std::thread& t : pool)
        t.join();
}

} // namespace TKParallel
