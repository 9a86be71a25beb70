#pragma once
// Column values of a data store: typed vectors, tensor shapes, tensors, columns.
#include "zorvel_talk/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace zorvel_talk::vec {

// Element types in wire-tag order, and the C++ type of each: the one table
// every other per-type table (widths, NumPy type numbers) is derived from.
enum class ElemType : std::uint8_t { I64, U64, F64, I32, U32, F32, U8, I16, U16 };
using ElemTypes = std::tuple<std::int64_t, std::uint64_t, double, std::int32_t, std::uint32_t, float, std::uint8_t,
                             std::int16_t, std::uint16_t>;
inline constexpr std::size_t ELEM_TYPES = std::tuple_size_v<ElemTypes>;
template <std::size_t I> using ElemAt = std::tuple_element_t<I, ElemTypes>;

// A table indexed by element type, each entry made from its C++ type.
template <class T, class Make> constexpr std::array<T, ELEM_TYPES> per_elem_type(Make make) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<T, ELEM_TYPES>{make(std::type_identity<ElemAt<I>>{})...};
    }
    (std::make_index_sequence<ELEM_TYPES>{});
}

constexpr std::size_t width(ElemType t) {
    constexpr auto widths = per_elem_type<std::size_t>([](auto type) { return sizeof(typename decltype(type)::type); });
    return widths[static_cast<std::size_t>(t)];
}

// 64-byte aligned blocks from a small process-wide pool of freed blocks (see
// vec.cpp), for memory that is made on one thread and freed on another.
// Throws std::bad_alloc; `bytes` must be the same at both ends.
std::byte* pooled_allocate(std::size_t bytes);
void pooled_free(std::byte* p, std::size_t bytes) noexcept;
// The bytes a block asked for with `bytes` really holds (the whole of its size class).
std::size_t pooled_capacity(std::size_t bytes);

template <class T> struct PoolAllocator {
    using value_type = T;
    PoolAllocator() = default;
    template <class U> PoolAllocator(const PoolAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return reinterpret_cast<T*>(pooled_allocate(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { pooled_free(reinterpret_cast<std::byte*>(p), n * sizeof(T)); }
    friend bool operator==(PoolAllocator, PoolAllocator) noexcept { return true; }
};

// An owned block of pooled memory.
struct BufferRelease {
    std::size_t bytes;
    void operator()(std::byte* p) const noexcept { pooled_free(p, bytes); }
};
class Buffer {
  public:
    static constexpr std::size_t ALIGN = 64;
    Buffer() = default;
    explicit Buffer(std::size_t bytes) : p_(pooled_allocate(bytes), BufferRelease{bytes}) {}
    std::byte* data() const { return p_.get(); }
    std::size_t size() const { return p_ ? p_.get_deleter().bytes : 0; }

  private:
    std::unique_ptr<std::byte, BufferRelease> p_{nullptr, BufferRelease{0}};
};

// One block that hands out aligned regions: the values of all columns of one
// decoded store live in one allocation, owned by the store (and after the
// conversion by the one Python object that all of the store's arrays share).
class Arena {
  public:
    Arena() = default;
    explicit Arena(std::size_t capacity) : buf_(capacity), capacity_(capacity) {}
    // Owns memory whose values are already in place: nothing more is taken from it.
    explicit Arena(Buffer filled) : buf_(std::move(filled)) {}
    // An 8-byte aligned region of `bytes`, or null when the arena is full.
    std::byte* take(std::size_t bytes) {
        const std::size_t at = (used_ + 7) & ~std::size_t{7};
        if (!buf_.data() || at > capacity_ || bytes > capacity_ - at)
            return nullptr;
        used_ = at + bytes;
        return buf_.data() + at;
    }
    // The memory, for whoever owns the values from now on.
    Buffer take_buffer() && { return std::move(buf_); }

  private:
    Buffer buf_;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
};

// Values of one element type: a view of memory owned elsewhere (the arena of the
// store it was decoded in).
class TypedVec {
  public:
    TypedVec() = default;
    TypedVec(ElemType type, std::uint64_t len, std::byte* data) : type_(type), len_(len), data_(data) {}

    ElemType type() const { return type_; }
    std::uint64_t len() const { return len_; }
    std::size_t bytes() const { return static_cast<std::size_t>(len_) * width(type_); }
    std::byte* data() const { return data_; }
    template <class T> std::span<const T> as() const {
        return {reinterpret_cast<const T*>(data_), static_cast<std::size_t>(len_)};
    }

  private:
    ElemType type_ = ElemType::U8;
    std::uint64_t len_ = 0;
    std::byte* data_ = nullptr;
};

// The shape of one tensor element: 1 to 7 sizes, none zero.
class Dims {
  public:
    static constexpr std::size_t MAX = 7;
    // Zeros stand for absent dimensions and are left out.
    static Result<Dims, std::string> new_(std::span<const std::uint64_t> shape);
    // As new_, in place: the reason when the shape is refused.
    std::optional<std::string> assign(std::span<const std::uint64_t> shape);
    std::span<const std::uint64_t> sizes() const { return {sizes_.data(), n_}; }
    // The product of the sizes; refused when it does not fit 64 bits.
    Result<std::uint64_t, std::string> per_element() const;

  private:
    std::array<std::uint64_t, MAX> sizes_{};
    std::size_t n_ = 0;
};

class Tensor {
  public:
    static Result<Tensor, std::string> new_(Dims dims, TypedVec data);
    // Gives the values this tensor holds the shape `shape` (as Dims::new_ reads
    // it), in place: the reason when the shape or the values' length is refused.
    std::optional<std::string> reshape(std::span<const std::uint64_t> shape);
    const TypedVec& data() const { return data_; }
    TypedVec& data() { return data_; }
    const Dims& dims() const { return dims_; }
    std::uint64_t n_elems() const { return per_element_ == 0 ? 0 : data_.len() / per_element_; }

  private:
    // Checks the values' length against the shape, and notes the element size.
    std::optional<std::string> check();

    TypedVec data_;
    Dims dims_;
    std::uint64_t per_element_ = 1;
};

using ByteBuffers = std::vector<std::vector<std::uint8_t>>;

// One column of a decoded store: a vector, a tensor, or opaque byte buffers.
using Column = std::variant<TypedVec, Tensor, ByteBuffers>;
// The columns of one store: made on the socket thread, freed on another.
using Columns = std::vector<Column, PoolAllocator<Column>>;

} // namespace zorvel_talk::vec
