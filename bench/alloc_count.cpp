/*
 * Replaces the C allocator and operator new and delete in the program that links it, so that
 * allocations can be counted per thread. Allocating entry points pass through Note() and then
 * forward to glibc's own __libc_ functions; the freeing ones forward without counting. The switch
 * and the counter are thread-local, so StartCounting() and StopCounting() must run on the thread
 * whose allocations are wanted, and no lock is needed.
 */
#include "alloc_count.h"

#include <errno.h>

#include <cstddef>
#include <new>

extern "C" {
// glibc exports its allocator under these names too, so the malloc family below can forward to it
// without calling itself.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* pointer);
}

namespace {
thread_local bool tCounting = false;
thread_local long tAllocations = 0;

inline void Note() {
    if (tCounting) {
        ++tAllocations;
    }
}

void* Allocate(std::size_t size) {
    Note();
    // operator new must give a non-null pointer even for zero bytes, so 0 becomes 1. Going
    // straight to __libc_malloc keeps one new at one count; malloc would call Note() again.
    return __libc_malloc(size == 0 ? 1 : size);
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
    Note();
    return __libc_memalign(static_cast<std::size_t>(alignment), size == 0 ? 1 : size);
}
}  // namespace

extern "C" {
void* malloc(std::size_t size) {
    Note();
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    Note();
    return __libc_calloc(count, size);
}
// Adds one per call, even when the block is resized in place.
void* realloc(void* pointer, std::size_t size) {
    Note();
    return __libc_realloc(pointer, size);
}
void free(void* pointer) {
    __libc_free(pointer);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    Note();
    return __libc_memalign(alignment, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
    Note();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    Note();
    void* pointer = __libc_memalign(alignment, size);
    // Failure is reported by the return value alone, and *out stays untouched.
    if (pointer == nullptr) {
        return ENOMEM;
    }
    *out = pointer;
    return 0;
}
}

void* operator new(std::size_t size) {
    void* pointer = Allocate(size);
    if (pointer == nullptr) {
        throw std::bad_alloc();
    }
    return pointer;
}
void* operator new[](std::size_t size) {
    // Counted once, inside the single-object form, which also does the throwing.
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    void* pointer = AllocateAligned(size, alignment);
    if (pointer == nullptr) {
        throw std::bad_alloc();
    }
    return pointer;
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return operator new(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return AllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return AllocateAligned(size, alignment);
}
void operator delete(void* pointer) noexcept {
    __libc_free(pointer);
}
void operator delete[](void* pointer) noexcept {
    __libc_free(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
    __libc_free(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
    __libc_free(pointer);
}
void operator delete(void* pointer, const std::nothrow_t&) noexcept {
    __libc_free(pointer);
}
void operator delete[](void* pointer, const std::nothrow_t&) noexcept {
    __libc_free(pointer);
}
void operator delete(void* pointer, std::align_val_t) noexcept {
    // glibc frees aligned and ordinary blocks alike, so the aligned forms need no separate path.
    __libc_free(pointer);
}
void operator delete[](void* pointer, std::align_val_t) noexcept {
    __libc_free(pointer);
}
void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept {
    __libc_free(pointer);
}
void operator delete[](void* pointer, std::size_t, std::align_val_t) noexcept {
    __libc_free(pointer);
}

namespace tq::bench {

void StartCounting() {
    tAllocations = 0;
    tCounting = true;
}

long StopCounting() {
    tCounting = false;
    // The total survives the stop: a second call without StartCounting() returns the same number.
    return tAllocations;
}

}  // namespace tq::bench
