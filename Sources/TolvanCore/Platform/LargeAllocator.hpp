#pragma once

// Room for the large arrays of a reconciliation run (an index's entries and
// tables), each mapped on its own, in huge pages where the system allows
// them, and unmapped as soon as it is freed. Every 4 KB page touched for the
// first time is a page fault, and on a virtual machine a fault can cost more
// than the work done in the page; a huge page is one fault for 2 MB. Smaller
// arrays, and every array of a sanitizer build (which must see them), come
// from the heap.

#include <cstddef>
#include <limits>
#include <memory>
#include <new>

namespace tolvan {
namespace largememory {

// Arrays from this size on are mapped on their own.
inline constexpr std::size_t threshold = std::size_t{2} << 20;

// std::bad_alloc when the system has no room.
void* allocate(std::size_t bytes);
void deallocate(void* pointer, std::size_t bytes) noexcept;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool mapsArrays = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
inline constexpr bool mapsArrays = false;
#else
inline constexpr bool mapsArrays = true;
#endif
#else
inline constexpr bool mapsArrays = true;
#endif

} // namespace largememory

template <typename T> struct LargeAllocator {
    using value_type = T;

    LargeAllocator() = default;
    template <typename U> LargeAllocator(const LargeAllocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (!mapped(count))
            return std::allocator<T>().allocate(count);
        static_assert(alignof(T) <= 4096, "mapped arrays are page-aligned");
        return static_cast<T*>(largememory::allocate(count * sizeof(T)));
    }
    void deallocate(T* pointer, std::size_t count) noexcept {
        if (!mapped(count))
            std::allocator<T>().deallocate(pointer, count);
        else
            largememory::deallocate(pointer, count * sizeof(T));
    }

    friend bool operator==(const LargeAllocator&, const LargeAllocator&) noexcept { return true; }

private:
    static bool mapped(std::size_t count) noexcept {
        return largememory::mapsArrays && count >= largememory::threshold / sizeof(T) &&
               count <= std::numeric_limits<std::size_t>::max() / sizeof(T);
    }
};

} // namespace tolvan
