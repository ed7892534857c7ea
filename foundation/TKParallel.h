#pragma once
// Work on many independent items spread over a few threads.

#include <functional>

namespace TKParallel {

// Runs work(i) for every i in [0, count) on up to eight threads, the calling one among
// them, and returns when all are done. Small counts stay on the calling thread. The calls
// run in no given order; each must touch only its own item.
void forEach(int count, const std::function<void(int)>& work);

} // namespace TKParallel
