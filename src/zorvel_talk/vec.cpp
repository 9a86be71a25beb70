#include "zorvel_talk/vec.hpp"

#include <mutex>
#include <new>

namespace zorvel_talk::vec {
namespace {

// Blocks of at least POOLED bytes are kept for reuse, up to a few of them.
constexpr std::size_t POOLED = 64 * 1024;
constexpr std::size_t POOL_BLOCKS = 8;
constexpr std::size_t POOL_BYTES = 16 * 1024 * 1024;

struct Pool {
    std::mutex mutex;
    std::vector<std::pair<std::byte*, std::size_t>> blocks; // memory, capacity
    std::size_t bytes = 0;

    // A kept block of `capacity` to at most twice that, or null.
    std::byte* take(std::size_t& capacity) {
        std::lock_guard lock(mutex);
        for (auto it = blocks.begin(); it != blocks.end(); ++it) {
            if (it->second >= capacity && it->second / 2 <= capacity) {
                std::byte* p = it->first;
                capacity = it->second;
                bytes -= capacity;
                blocks.erase(it);
                return p;
            }
        }
        return nullptr;
    }
    bool keep(std::byte* p, std::size_t capacity) {
        std::lock_guard lock(mutex);
        if (blocks.size() >= POOL_BLOCKS || bytes + capacity > POOL_BYTES)
            return false;
        blocks.emplace_back(p, capacity);
        bytes += capacity;
        return true;
    }
};
Pool& pool() {
    static auto* p = new Pool; // never destroyed: blocks may be freed on any thread, up to the process's end
    return *p;
}

} // namespace

Buffer::Buffer(std::size_t bytes) {
    std::size_t capacity = ((bytes == 0 ? 1 : bytes) + ALIGN - 1) / ALIGN * ALIGN;
    std::byte* p = capacity >= POOLED ? pool().take(capacity) : nullptr;
    if (!p)
        p = static_cast<std::byte*>(std::aligned_alloc(ALIGN, capacity));
    if (!p)
        throw std::bad_alloc();
    p_ = std::unique_ptr<std::byte, BufferRelease>(p, BufferRelease{capacity});
}

void BufferRelease::operator()(std::byte* p) const {
    if (capacity < POOLED || !pool().keep(p, capacity))
        std::free(p);
}

Result<Dims, std::string> Dims::new_(std::span<const std::uint64_t> shape) {
    Dims d;
    for (std::uint64_t s : shape)
        if (s != 0)
            d.sizes_.push_back(s);
    if (d.sizes_.empty())
        return err(std::string("Tensor cannot have 0 dimensions"));
    if (d.sizes_.size() > MAX)
        return err(std::string("Tensor cannot have more than 7 dimensions"));
    return d;
}

Result<std::uint64_t, std::string> Dims::per_element() const {
    std::uint64_t n = 1;
    for (std::uint64_t s : sizes_)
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
