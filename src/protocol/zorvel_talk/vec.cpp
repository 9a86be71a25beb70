#include "zorvel_talk/vec.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <mutex>
#include <new>
#include <optional>

namespace zorvel_talk::vec {
namespace {

// Freed blocks are kept for reuse by size class (powers of two). Blocks are
// taken on the socket thread and freed wherever their last owner goes (usually
// the thread that consumes the arrays): through the pool, neither side ever
// waits on the allocator's lock of the other, and a stream of stores keeps
// reusing warm memory instead of faulting in fresh pages.
//
// Each thread keeps a small cache of each of the smaller classes and trades
// half of it at a time with a process-wide pool, so the thread that frees and
// the thread that allocates meet at the pool's lock once per batch, not once
// per block. The pool never waits: when its lock is busy, a block comes from
// (or goes back to) the allocator.
constexpr std::size_t MIN_CLASS = 8;           // 256 bytes
constexpr std::size_t MAX_CLASS = 26;          // 64 MiB
constexpr std::size_t CLASS_BLOCKS = 64;       // the pool keeps this many blocks of a class,
constexpr std::size_t CLASS_BYTES = 2 << 20;   // or as many as fit in this,
constexpr std::size_t POOL_BYTES = 32 << 20;   // and no more than this in all
constexpr std::size_t CACHED_MAX_CLASS = 14;   // 16 KiB: larger blocks always go through the pool
constexpr std::size_t CACHE_BLOCKS = 64;       // a thread caches this many blocks of a class,
constexpr std::size_t CACHE_BYTES = 128 << 10; // or as many as fit in this (at least 2)

std::size_t size_class(std::size_t bytes) {
    if (bytes > (std::size_t{1} << MAX_CLASS))
        return MAX_CLASS + 1; // not pooled
    return bytes <= (std::size_t{1} << MIN_CLASS) ? MIN_CLASS : static_cast<std::size_t>(std::bit_width(bytes - 1));
}
constexpr std::size_t pool_limit(std::size_t c) {
    return std::max(CLASS_BLOCKS, CLASS_BYTES >> c);
}
constexpr std::size_t cache_limit(std::size_t c) {
    return std::clamp(CACHE_BYTES >> c, std::size_t{2}, CACHE_BLOCKS);
}

struct Pool {
    std::mutex mutex;
    std::array<std::vector<std::byte*>, MAX_CLASS + 1> blocks;
    std::size_t bytes = 0;

    Pool() {
        for (std::size_t c = MIN_CLASS; c <= MAX_CLASS; ++c)
            blocks[c].reserve(pool_limit(c));
    }
    // Moves up to `n` blocks of class `c` to `out`; how many it moved.
    std::size_t take(std::size_t c, std::byte** out, std::size_t n) {
        std::unique_lock lock(mutex, std::try_to_lock);
        if (!lock)
            return 0;
        auto& v = blocks[c];
        n = std::min(n, v.size());
        std::copy(v.end() - static_cast<std::ptrdiff_t>(n), v.end(), out);
        v.resize(v.size() - n);
        bytes -= n << c;
        return n;
    }
    // Keeps the first of the `n` blocks at `in` that fit; how many it kept, or
    // nothing when the lock is busy.
    std::optional<std::size_t> keep(std::size_t c, std::byte* const* in, std::size_t n) {
        std::unique_lock lock(mutex, std::try_to_lock);
        if (!lock)
            return std::nullopt;
        auto& v = blocks[c];
        n = std::min({n, pool_limit(c) - v.size(), (POOL_BYTES - bytes) >> c});
        v.insert(v.end(), in, in + n);
        bytes += n << c;
        return n;
    }
};
Pool& pool() {
    static auto* p = new Pool; // never destroyed: blocks may be freed on any thread, up to the process's end
    return *p;
}

// Hands the blocks the pool does not keep back to the allocator; false when the
// pool's lock was busy (then nothing moved).
bool give_back(std::size_t c, std::byte* const* in, std::size_t n) {
    const auto kept = pool().keep(c, in, n);
    if (!kept)
        return false;
    for (std::size_t i = *kept; i < n; ++i)
        std::free(in[i]);
    return true;
}

// Once a thread's cache is gone (at its exit), its blocks go through the pool.
thread_local bool t_cache_gone = false;

struct Cache {
    static constexpr std::size_t CLASSES = CACHED_MAX_CLASS - MIN_CLASS + 1;
    std::array<std::array<std::byte*, CACHE_BLOCKS>, CLASSES> blocks_{};
    std::array<std::size_t, CLASSES> count_{};

    ~Cache() {
        t_cache_gone = true;
        for (std::size_t c = MIN_CLASS; c <= CACHED_MAX_CLASS; ++c) {
            auto [blocks, n] = of(c);
            if (!give_back(c, blocks.data(), n))
                for (std::size_t i = 0; i < n; ++i)
                    std::free(blocks[i]);
        }
    }
    std::pair<std::array<std::byte*, CACHE_BLOCKS>&, std::size_t&> of(std::size_t c) {
        return {blocks_[c - MIN_CLASS], count_[c - MIN_CLASS]};
    }
    std::byte* take(std::size_t c) {
        auto [blocks, n] = of(c);
        if (n == 0)
            n = pool().take(c, blocks.data(), cache_limit(c) / 2);
        return n ? blocks[--n] : nullptr;
    }
    void keep(std::byte* p, std::size_t c) {
        auto [blocks, n] = of(c);
        const std::size_t limit = cache_limit(c), half = limit / 2;
        if (n == limit) {
            // The older half goes to the pool; with its lock busy, this block goes to the allocator.
            if (!give_back(c, blocks.data(), half)) {
                std::free(p);
                return;
            }
            std::copy(blocks.begin() + half, blocks.begin() + limit, blocks.begin());
            n -= half;
        }
        blocks[n++] = p;
    }
};
Cache* cache(std::size_t c) {
    if (c > CACHED_MAX_CLASS || t_cache_gone)
        return nullptr;
    thread_local Cache cache;
    return &cache;
}

} // namespace

std::byte* pooled_allocate(std::size_t bytes) {
    if (bytes > SIZE_MAX - Buffer::ALIGN)
        throw std::bad_alloc();
    const std::size_t c = size_class(bytes);
    std::byte* p = nullptr;
    if (Cache* k = cache(c))
        p = k->take(c);
    else if (c <= MAX_CLASS)
        pool().take(c, &p, 1);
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
    if (Cache* k = cache(c))
        k->keep(p, c);
    else if (c > MAX_CLASS || !give_back(c, &p, 1))
        std::free(p);
}

Result<Dims, std::string> Dims::new_(std::span<const std::uint64_t> shape) {
    Dims d;
    if (auto why = d.assign(shape))
        return err(std::move(*why));
    return d;
}

std::optional<std::string> Dims::assign(std::span<const std::uint64_t> shape) {
    std::size_t nonzero = 0;
    n_ = 0;
    for (std::uint64_t s : shape)
        if (s != 0 && nonzero++ < MAX)
            sizes_[n_++] = s;
    if (nonzero == 0)
        return "Tensor cannot have 0 dimensions";
    if (nonzero > MAX)
        return "Tensor cannot have more than 7 dimensions";
    return std::nullopt;
}

Result<std::uint64_t, std::string> Dims::per_element() const {
    std::uint64_t n = 1;
    for (std::uint64_t s : sizes())
        if (__builtin_mul_overflow(n, s, &n))
            return err(std::string("Tensor element size overflows 64 bits"));
    return n;
}

Result<Tensor, std::string> Tensor::new_(Dims dims, TypedVec data) {
    Tensor t;
    t.data_ = std::move(data);
    t.dims_ = std::move(dims);
    if (auto why = t.check())
        return err(std::move(*why));
    return t;
}

std::optional<std::string> Tensor::reshape(std::span<const std::uint64_t> shape) {
    if (auto why = dims_.assign(shape))
        return why;
    return check();
}

std::optional<std::string> Tensor::check() {
    auto per = dims_.per_element();
    if (!per)
        return std::move(per.error());
    if (data_.len() % *per != 0)
        return "Length is not a multiple of expected entries per element: " + std::to_string(data_.len()) + " % " +
               std::to_string(*per);
    per_element_ = *per;
    return std::nullopt;
}

} // namespace zorvel_talk::vec
