#include "zorvel_talk/vec.hpp"

#include <array>
#include <bit>
#include <mutex>
#include <new>

namespace zorvel_talk::vec {
namespace {

// Freed blocks are kept for reuse by size class (powers of two), a bounded
// number of each. Blocks are taken on the socket thread and freed wherever
// their last owner goes (usually the thread that consumes the arrays): through
// the pool, neither side ever waits on the allocator's lock of the other, and
// a stream of stores keeps reusing warm memory instead of faulting in fresh
// pages. The pool never waits either: when its lock is busy, the block comes
// from (or goes back to) the allocator.
constexpr std::size_t MIN_CLASS = 8;  // 256 bytes
constexpr std::size_t MAX_CLASS = 26; // 64 MiB
constexpr std::size_t CLASS_BLOCKS = 64;
constexpr std::size_t POOL_BYTES = 32 * 1024 * 1024;

std::size_t size_class(std::size_t bytes) {
    if (bytes > (std::size_t{1} << MAX_CLASS))
        return MAX_CLASS + 1; // not pooled
    return bytes <= (std::size_t{1} << MIN_CLASS) ? MIN_CLASS : static_cast<std::size_t>(std::bit_width(bytes - 1));
}

struct Pool {
    std::mutex mutex;
    std::array<std::vector<std::byte*>, MAX_CLASS + 1> blocks;
    std::size_t bytes = 0;

    Pool() {
        for (std::size_t c = MIN_CLASS; c <= MAX_CLASS; ++c)
            blocks[c].reserve(CLASS_BLOCKS);
    }
    std::byte* take(std::size_t c) {
        std::unique_lock lock(mutex, std::try_to_lock);
        if (!lock || blocks[c].empty())
            return nullptr;
        std::byte* p = blocks[c].back();
        blocks[c].pop_back();
        bytes -= std::size_t{1} << c;
        return p;
    }
    bool keep(std::byte* p, std::size_t c) {
        std::unique_lock lock(mutex, std::try_to_lock);
        if (!lock || blocks[c].size() >= CLASS_BLOCKS || bytes + (std::size_t{1} << c) > POOL_BYTES)
            return false;
        blocks[c].push_back(p);
        bytes += std::size_t{1} << c;
        return true;
    }
};
Pool& pool() {
    static auto* p = new Pool; // never destroyed: blocks may be freed on any thread, up to the process's end
    return *p;
}

} // namespace

std::byte* pooled_allocate(std::size_t bytes) {
    if (bytes > SIZE_MAX - Buffer::ALIGN)
        throw std::bad_alloc();
    const std::size_t c = size_class(bytes);
    std::byte* p = c <= MAX_CLASS ? pool().take(c) : nullptr;
    if (!p) // a pooled block is the whole class, so any block of the class serves
        p = static_cast<std::byte*>(std::aligned_alloc(
            Buffer::ALIGN,
            c <= MAX_CLASS ? std::size_t{1} << c : (bytes + Buffer::ALIGN - 1) / Buffer::ALIGN * Buffer::ALIGN));
    if (!p)
        throw std::bad_alloc();
    return p;
}

std::size_t pooled_capacity(std::size_t bytes) {
    const std::size_t c = size_class(bytes);
    return c <= MAX_CLASS ? std::size_t{1} << c : bytes;
}

void pooled_free(std::byte* p, std::size_t bytes) noexcept {
    if (!p)
        return;
    const std::size_t c = size_class(bytes);
    if (c > MAX_CLASS || !pool().keep(p, c))
        std::free(p);
}

Result<Dims, std::string> Dims::new_(std::span<const std::uint64_t> shape) {
    Dims d;
    std::size_t nonzero = 0;
    for (std::uint64_t s : shape)
        if (s != 0 && nonzero++ < MAX)
            d.sizes_[d.n_++] = s;
    if (nonzero == 0)
        return err(std::string("Tensor cannot have 0 dimensions"));
    if (nonzero > MAX)
        return err(std::string("Tensor cannot have more than 7 dimensions"));
    return d;
}

Result<std::uint64_t, std::string> Dims::per_element() const {
    std::uint64_t n = 1;
    for (std::uint64_t s : sizes())
        if (__builtin_mul_overflow(n, s, &n))
            return err(std::string("Tensor element size overflows 64 bits"));
    return n;
}

Result<Tensor, std::string> Tensor::new_(Dims dims, TypedVec data) {
    auto per = dims.per_element();
    if (!per)
        return per.take_error();
    if (data.len() % *per != 0)
        return err("Length is not a multiple of expected entries per element: " + std::to_string(data.len()) + " % " +
                   std::to_string(*per));
    Tensor t;
    t.data_ = std::move(data);
    t.dims_ = std::move(dims);
    t.per_element_ = *per;
    return t;
}

} // namespace zorvel_talk::vec
