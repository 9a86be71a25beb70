#include "zorvel_talk/vec.hpp"

namespace zorvel_talk::vec {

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
