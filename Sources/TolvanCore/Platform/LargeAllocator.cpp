#include "Platform/LargeAllocator.hpp"

#include <cstdint>

#include <sys/mman.h>

namespace tolvan::largememory {
namespace {

constexpr std::size_t hugePage = std::size_t{2} << 20;

std::size_t roundedUp(std::size_t bytes) noexcept { return (bytes + hugePage - 1) & ~(hugePage - 1); }

} // namespace

void* allocate(std::size_t bytes) {
    const std::size_t size = roundedUp(bytes);
    if (size < bytes || size + hugePage < size)
        throw std::bad_alloc();
    // Mapped with a huge page of slack, then cut to a huge-page boundary:
    // only an aligned range can be backed by huge pages.
    void* mapped = ::mmap(nullptr, size + hugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + hugePage - 1) & ~(std::uintptr_t{hugePage} - 1);
    if (aligned > start)
        ::munmap(mapped, aligned - start);
    if (const std::uintptr_t end = start + size + hugePage; end > aligned + size)
        ::munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
    // Without huge pages (switched off, or none free) the range is ordinary
    // memory: the advice is an optimisation only.
    ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void deallocate(void* pointer, std::size_t bytes) noexcept {
    if (pointer)
        ::munmap(pointer, roundedUp(bytes));
}

} // namespace tolvan::largememory
