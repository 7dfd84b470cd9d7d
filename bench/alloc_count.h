#pragma once
// Heap allocations made by the calling thread while counting is on. Linking
// alloc_count.cpp replaces the program's allocator: every allocation goes
// through it (operator new and the C allocator), and the ones made by the
// thread that counts are counted; the simulator's own thread never is.

namespace tq::bench {

// Starts counting on the calling thread, from zero.
void StartCounting();
// Stops counting and returns the allocations since StartCounting().
long StopCounting();

}  // namespace tq::bench
