// Replaces the global operator new of the test binary to count allocations, so that tests can
// assert that a code path allocates nothing at all.
#include <atomic>
#include <cstdlib>
#include <new>

std::atomic<long long> g_newCalls{0};

void* operator new(std::size_t n) {
    g_newCalls.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    return operator new(n);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
