// Work split into parts that run side by side: the calling thread takes
// parts too, and a few helper threads kept for the whole process take the
// others, so a large piece of work (converting a large result's rows) ends
// sooner without a thread made and joined for each call.
#pragma once

#include <cstddef>
#include <functional>

namespace rz {

// How many threads may work on one call at most, the caller's included.
std::size_t parallel_width();

// Runs part(0) ... part(parts - 1), each exactly once, on the calling
// thread and the helper threads, and returns when all have ended. Parts
// must not depend on each other's order. The caller runs whatever part no
// helper has begun, so a call never waits for a helper busy elsewhere. The
// first exception a part throws is thrown here once every part has ended.
void run_parts(std::size_t parts, const std::function<void(std::size_t)>& part);

// Runs `job` on a helper thread, nobody waiting for it (on the calling
// thread at once where there are no helpers): work whose end nothing
// needs, such as freeing a large result. It must not throw.
void run_later(std::function<void()> job);

}  // namespace rz
