/*
 * Routes every form of operator new and delete shown here through malloc and free, keeping counts
 * on the way. All forms share Allocate and Release, so the live count balances whichever pair a
 * caller uses. Only the nothrow path looks at the fail position that FailNthNothrowAllocation
 * sets. The counters are plain globals without locking, so they are exact only while one thread
 * allocates.
 */
#include "alloc_control.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

long g_allocations = 0;
long g_live = 0;
int g_nothrowAllocations = 0;
int g_failAt = 0;  // value of g_nothrowAllocations whose allocation fails; 0 for none

void* Allocate(std::size_t size) {
    // malloc(0) may return null, which would pass for a failed allocation.
    void* p = std::malloc(size != 0 ? size : 1);
    if (p != nullptr) {
        ++g_live;
    }
    return p;
}

void Release(void* p) noexcept {
    if (p != nullptr) {
        --g_live;
        std::free(p);
    }
}

void* AllocateNothrow(std::size_t size) noexcept {
    ++g_allocations;
    ++g_nothrowAllocations;
    // Equality makes just one allocation fail. It is counted as a call but never as live.
    if (g_failAt != 0 && g_nothrowAllocations == g_failAt) {
        return nullptr;
    }
    return Allocate(size);
}

void* AllocateOrThrow(std::size_t size) {
    ++g_allocations;
    void* p = Allocate(size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

}  // namespace

namespace tq::test {

long AllocationCount() {
    return g_allocations;
}

long LiveAllocations() {
    return g_live;
}

FailNthNothrowAllocation::FailNthNothrowAllocation(int n) : start_(g_nothrowAllocations) {
    // After 10 nothrow allocations, n = 3 makes the 13th fail.
    g_failAt = n > 0 ? start_ + n : 0;
}

FailNthNothrowAllocation::~FailNthNothrowAllocation() {
    g_failAt = 0;
}

int FailNthNothrowAllocation::NothrowAllocationsSeen() const {
    return g_nothrowAllocations - start_;
}

}  // namespace tq::test

void* operator new(std::size_t size) {
    return AllocateOrThrow(size);
}
void* operator new[](std::size_t size) {
    return AllocateOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return AllocateNothrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return AllocateNothrow(size);
}
void operator delete(void* p) noexcept {
    Release(p);
}
void operator delete[](void* p) noexcept {
    Release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    Release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    Release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    Release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    Release(p);
}
