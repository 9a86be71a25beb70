#pragma once
// Column values of a data store: typed vectors, tensor shapes, tensors, columns.
#include "zorvel_talk/result.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace zorvel_talk::vec {

// Element types in wire-tag order.
enum class ElemType : std::uint8_t { I64, U64, F64, I32, U32, F32, U8, I16, U16 };
inline constexpr std::size_t ELEM_TYPES = 9;

constexpr std::size_t width(ElemType t) {
    constexpr std::size_t widths[ELEM_TYPES] = {8, 8, 8, 4, 4, 4, 1, 2, 2};
    return widths[static_cast<std::size_t>(t)];
}

// An owned, 64-byte aligned block of memory.
class Buffer {
  public:
    static constexpr std::size_t ALIGN = 64;
    Buffer() = default;
    explicit Buffer(std::size_t bytes)
        : p_(static_cast<std::byte*>(std::aligned_alloc(ALIGN, round_up(bytes == 0 ? 1 : bytes)))) {
        if (!p_)
            throw std::bad_alloc();
    }
    std::byte* data() const { return p_.get(); }
    // Hands the memory over; free it with std::free.
    std::byte* release() { return p_.release(); }

  private:
    static std::size_t round_up(std::size_t n) { return (n + ALIGN - 1) / ALIGN * ALIGN; }
    struct Free {
        void operator()(std::byte* p) const { std::free(p); }
    };
    std::unique_ptr<std::byte, Free> p_;
};

// A block that hands out aligned regions: the values of all columns of one
// decoded store live in one allocation.
class Arena {
  public:
    Arena() = default;
    explicit Arena(std::size_t capacity) : buf_(capacity), capacity_(capacity) {}
    // An 8-byte aligned region of `bytes`, or null when the arena is full.
    std::byte* take(std::size_t bytes) {
        const std::size_t at = (used_ + 7) & ~std::size_t{7};
        if (!buf_.data() || at > capacity_ || bytes > capacity_ - at)
            return nullptr;
        used_ = at + bytes;
        return buf_.data() + at;
    }
    Buffer& buffer() { return buf_; }

  private:
    Buffer buf_;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
};

// Values of one element type, in one buffer of that type: its own, or a region
// of the arena of the store it was decoded in.
class TypedVec {
  public:
    TypedVec() = default;
    TypedVec(ElemType type, std::uint64_t len)
        : type_(type), len_(len), buf_(static_cast<std::size_t>(len) * width(type)), data_(buf_.data()) {}
    // Values in memory owned by someone else (a store's arena).
    static TypedVec view(ElemType type, std::uint64_t len, std::byte* data) {
        TypedVec v;
        v.type_ = type;
        v.len_ = len;
        v.data_ = data;
        return v;
    }
    template <class T> static TypedVec of(ElemType type, std::span<const T> values) {
        TypedVec v(type, values.size());
        std::memcpy(v.data(), values.data(), values.size_bytes());
        return v;
    }

    ElemType type() const { return type_; }
    std::uint64_t len() const { return len_; }
    std::size_t bytes() const { return static_cast<std::size_t>(len_) * width(type_); }
    std::byte* data() const { return data_; }
    template <class T> std::span<const T> as() const {
        return {reinterpret_cast<const T*>(data_), static_cast<std::size_t>(len_)};
    }
    // Whether the values are in a buffer of the vector's own.
    bool owns() const { return buf_.data() != nullptr; }
    Buffer& buffer() { return buf_; }

  private:
    ElemType type_ = ElemType::U8;
    std::uint64_t len_ = 0;
    Buffer buf_;
    std::byte* data_ = nullptr;
};

// The shape of one tensor element: 1 to 7 sizes, none zero.
class Dims {
  public:
    static constexpr std::size_t MAX = 7;
    // Zeros stand for absent dimensions and are left out.
    static Result<Dims, std::string> new_(std::span<const std::uint64_t> shape);
    const std::vector<std::uint64_t>& sizes() const { return sizes_; }
    // The product of the sizes; refused when it does not fit 64 bits.
    Result<std::uint64_t, std::string> per_element() const;

  private:
    std::vector<std::uint64_t> sizes_;
};

class Tensor {
  public:
    static Result<Tensor, std::string> new_(Dims dims, TypedVec data);
    const TypedVec& data() const { return data_; }
    TypedVec& data() { return data_; }
    const Dims& dims() const { return dims_; }
    std::uint64_t n_elems() const { return per_element_ == 0 ? 0 : data_.len() / per_element_; }

  private:
    TypedVec data_;
    Dims dims_;
    std::uint64_t per_element_ = 1;
};

using ByteBuffers = std::vector<std::vector<std::uint8_t>>;

// One column of a decoded store: a vector, a tensor, or opaque byte buffers.
using Column = std::variant<TypedVec, Tensor, ByteBuffers>;

} // namespace zorvel_talk::vec
