// Counts every heap allocation of the process: operator new is replaced
// here, and a shared library's calls to it come here too. Include it in one
// source file of a binary (a test, a bench); read the count before and after
// the calls to be counted, with nothing else between.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace usbdaq::counted {
inline std::size_t g_allocations = 0;

inline void* allocate(std::size_t size) {
    ++g_allocations;
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace usbdaq::counted

void* operator new(std::size_t size) { return usbdaq::counted::allocate(size); }
void* operator new[](std::size_t size) { return usbdaq::counted::allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
