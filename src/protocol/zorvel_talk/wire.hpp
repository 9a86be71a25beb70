/*
 * Encodes and decodes values in a fixed-width binary form chosen at compile time from each type.
 * encoded_size, write and read walk the same ladder of cases in the same order: custom types
 * first, then booleans, numbers, text, byte lists, enums, optionals, vectors, maps, variants and
 * described records. The three must stay in step, or encode's reservation is wrong and decode
 * cannot read back what write produced. Reading goes through a Reader that holds the cursor and
 * the recorded error. Every built-in read returns false right after recording it, and decode then
 * moves that error out.
 */
#pragma once
// The binary encoding: fixed-width little-endian, driven by each record's
// description. Decoding never reads past its input, ignores trailing bytes
// and never reserves more than 1 MiB on the word of a stated count.
#include "zorvel_talk/debug.hpp"
#include "zorvel_talk/describe.hpp"
#include "zorvel_talk/result.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace zorvel_talk::wire {

// Fixed-width values are copied with memcpy in host byte order, which matches the encoding only on
// a little-endian host.
static_assert(std::endian::native == std::endian::little, "the encoding is little-endian; so is every supported host");

// One decoding failure; only the field noted beside a kind carries meaning for it, and the rest
// keep their defaults.
struct WireError {
    enum class Kind {
        Eof,       // the input ends inside a fixed-width item
        EofCustom, // a text or buffer announces more bytes than remain
        InvalidUtf8Encoding,
        InvalidBoolEncoding,
        InvalidTagEncoding,
        Custom,
        InvalidCharEncoding,
        DeserializeAnyNotSupported,
        SizeLimit,
        SequenceMustHaveLength,
    };
    Kind kind = Kind::Eof;
    std::string message;                   // Custom
    std::uint64_t valid_up_to = 0;         // InvalidUtf8Encoding
    std::optional<std::uint8_t> error_len; // InvalidUtf8Encoding
    std::uint8_t value = 0;                // InvalidBool/TagEncoding

    static WireError of(Kind k) {
        WireError e;
        e.kind = k;
        return e;
    }
    static WireError with_byte(Kind k, std::uint8_t b) {
        WireError e = of(k);
        e.value = b;
        return e;
    }
    static WireError custom(std::string message) {
        WireError e = of(Kind::Custom);
        e.message = std::move(message);
        return e;
    }
    static WireError bad_variant(std::uint64_t index, std::size_t count);
};
void debug_render(std::string& out, const WireError& e);

// The reserve limit for a list or map whose count comes from the input.
inline constexpr std::size_t MAX_RESERVE_BYTES = 1u << 20;

class Reader {
  public:
    // The reader borrows the bytes, so they must outlive it and every view that length_prefixed
    // hands out.
    Reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
    explicit Reader(std::span<const std::uint8_t> s) : Reader(s.data(), s.size()) {}

    std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
    const std::uint8_t* position() const { return p_; }
    // There is no bounds check, so callers pass at most remaining().
    void skip(std::size_t n) { p_ += n; }

    // Records the error and returns false, so a read can end with return r.fail(...); a later
    // failure replaces the earlier one.
    bool fail(WireError e) {
        error_ = std::move(e);
        return false;
    }
    bool fail(WireError::Kind k) { return fail(WireError::of(k)); }
    const std::optional<WireError>& error() const { return error_; }
    // Only valid after a failure recorded an error; it moves that error out.
    WireError take_error() { return std::move(*error_); }

    // memcpy tolerates unaligned input; on a short input the cursor stays where it was.
    template <class T> bool fixed(T& out) {
        if (remaining() < sizeof(T))
            return fail(WireError::Kind::Eof);
        std::memcpy(&out, p_, sizeof(T));
        p_ += sizeof(T);
        return true;
    }
    // A u64 length followed by that many bytes, handed out as a view.
    bool length_prefixed(std::span<const std::uint8_t>& out) {
        std::uint64_t n = 0;
        if (!fixed(n))
            return false;
        // The length is compared before anything is used, so a stated length larger than the input
        // fails with EofCustom instead of reading past the end.
        if (remaining() < n)
            return fail(WireError::Kind::EofCustom);
        // The view points into the input; nothing is copied.
        out = {p_, static_cast<std::size_t>(n)};
        p_ += n;
        return true;
    }

  private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::optional<WireError> error_;
};

using Bytes = std::vector<std::uint8_t>;

// Checks UTF-8; on failure, describes it as the error rendering needs.
bool check_utf8(std::span<const std::uint8_t> bytes, WireError& error);
// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

namespace detail {
template <class T> struct is_vector : std::false_type {};
template <class T> struct is_vector<std::vector<T>> : std::true_type {};
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_map : std::false_type {};
template <class K, class V> struct is_map<std::map<K, V>> : std::true_type {};

// Types with their own encoding provide wire_size, wire_write and wire_read (found by ADL).
template <class T>
concept Custom = requires(const T& v, T& m, Bytes& out, Reader& r) {
    { wire_size(v) } -> std::convertible_to<std::size_t>;
    wire_write(out, v);
    { wire_read(r, m) } -> std::same_as<bool>;
};
// bool is left out so it gets its own strict 0 or 1 check instead of a raw byte copy.
template <class T>
concept Fixed = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;
} // namespace detail

// Declared ahead so each case can recurse into the others for nested element types.
template <class T> std::size_t encoded_size(const T& v);
template <class T> void write(Bytes& out, const T& v);
template <class T> bool read(Reader& r, T& out);

template <class T> void write_fixed(Bytes& out, T v) {
    const auto n = out.size();
    out.resize(n + sizeof(T));
    std::memcpy(out.data() + n, &v, sizeof(T));
}

template <class T> std::size_t encoded_size(const T& v) {
    using namespace describe;
    // Must equal what write emits; for example, std::optional<std::string> holding "hi" is 1 tag
    // byte + 8 length bytes + 2 = 11.
    if constexpr (detail::Custom<T>) {
        return wire_size(v);
    } else if constexpr (std::is_same_v<T, bool> || detail::Fixed<T>) {
        return sizeof(T);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
        return 8 + v.size();
    } else if constexpr (DescribedEnum<T>) {
        // An enum takes 4 bytes, its u32 position in the described order, not its underlying
        // value.
        return 4;
    } else if constexpr (detail::is_optional<T>::value) {
        return 1 + (v ? wire::encoded_size(*v) : 0);
    } else if constexpr (detail::is_vector<T>::value) {
        // An 8-byte count comes first, and each item is measured because items may differ in size.
        std::size_t n = 8;
        for (const auto& item : v)
            n += wire::encoded_size(item);
        return n;
    } else if constexpr (detail::is_map<T>::value) {
        std::size_t n = 8;
        for (const auto& [k, val] : v)
            n += wire::encoded_size(k) + wire::encoded_size(val);
        return n;
    } else if constexpr (Variant<T>) {
        return 4 + std::visit([](const auto& alt) { return wire::encoded_size(alt); }, v);
    } else if constexpr (Described<T>) {
        // A described record has no header: its members are encoded back to back in described
        // order.
        std::size_t n = 0;
        for_each_member<T>([&](const char*, auto m) { n += wire::encoded_size(v.*m); });
        return n;
    } else {
        static_assert(sizeof(T) == 0, "no encoding for this type");
    }
}

template <class T> void write(Bytes& out, const T& v) {
    using namespace describe;
    if constexpr (detail::Custom<T>) {
        wire_write(out, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        out.push_back(v ? 1 : 0);
    } else if constexpr (detail::Fixed<T>) {
        write_fixed(out, v);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
        write_fixed<std::uint64_t>(out, v.size());
        out.insert(out.end(), v.begin(), v.end());
    } else if constexpr (DescribedEnum<T>) {
        // enum_index is the position in the described list, so reordering the enumerators changes
        // the encoding.
        write_fixed(out, static_cast<std::uint32_t>(enum_index(v)));
    } else if constexpr (detail::is_optional<T>::value) {
        out.push_back(v ? 1 : 0);
        if (v)
            wire::write(out, *v);
    } else if constexpr (detail::is_vector<T>::value) {
        write_fixed<std::uint64_t>(out, v.size());
        for (const auto& item : v)
            wire::write(out, item);
    } else if constexpr (detail::is_map<T>::value) {
        write_fixed<std::uint64_t>(out, v.size());
        for (const auto& [k, val] : v) {
            wire::write(out, k);
            wire::write(out, val);
        }
    } else if constexpr (Variant<T>) {
        // The index is variant::index(), so reordering the alternatives changes the encoding.
        write_fixed(out, static_cast<std::uint32_t>(v.index()));
        std::visit([&](const auto& alt) { wire::write(out, alt); }, v);
    } else if constexpr (Described<T>) {
        for_each_member<T>([&](const char*, auto m) { wire::write(out, v.*m); });
    } else {
        static_assert(sizeof(T) == 0, "no encoding for this type");
    }
}

template <class T> bool read(Reader& r, T& out) {
    using namespace describe;
    if constexpr (detail::Custom<T>) {
        return wire_read(r, out);
    } else if constexpr (std::is_same_v<T, bool>) {
        std::uint8_t b = 0;
        if (!r.fixed(b))
            return false;
        // Only 0 and 1 are accepted; 2, for example, fails with InvalidBoolEncoding carrying 2.
        if (b > 1)
            return r.fail(WireError::with_byte(WireError::Kind::InvalidBoolEncoding, b));
        out = b == 1;
        return true;
    } else if constexpr (detail::Fixed<T>) {
        return r.fixed(out);
    } else if constexpr (std::is_same_v<T, std::string>) {
        std::span<const std::uint8_t> bytes;
        if (!r.length_prefixed(bytes))
            return false;
        WireError e;
        // Text is validated before it is copied, so out is untouched on bad UTF-8.
        if (!check_utf8(bytes, e))
            return r.fail(std::move(e));
        out.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return true;
    } else if constexpr (std::is_same_v<T, Bytes>) {
        // A byte list is read byte by byte: a short input is a plain end of input.
        std::uint64_t n = 0;
        if (!r.fixed(n))
            return false;
        // Unlike text, a short byte list consumes the rest of the input and reports Eof, not
        // EofCustom.
        if (r.remaining() < n) {
            r.skip(r.remaining());
            return r.fail(WireError::Kind::Eof);
        }
        out.assign(r.position(), r.position() + n);
        r.skip(n);
        return true;
    } else if constexpr (DescribedEnum<T>) {
        std::uint32_t index = 0;
        if (!r.fixed(index))
            return false;
        // Out-of-range enum indices get the same message as a bad variant index.
        if (index >= enum_count<T>)
            return r.fail(WireError::bad_variant(index, enum_count<T>));
        out = enum_at<T>(index);
        return true;
    } else if constexpr (detail::is_optional<T>::value) {
        std::uint8_t tag = 0;
        if (!r.fixed(tag))
            return false;
        if (tag == 0) {
            out.reset();
            return true;
        }
        if (tag != 1)
            return r.fail(WireError::with_byte(WireError::Kind::InvalidTagEncoding, tag));
        return wire::read(r, out.emplace());
    } else if constexpr (detail::is_vector<T>::value) {
        using Item = typename T::value_type;
        std::uint64_t n = 0;
        if (!r.fixed(n))
            return false;
        out.clear();
        // The reservation is capped in bytes, not items: for 8-byte items at most 131072 are
        // reserved up front. A larger stated count only grows the vector as items actually arrive,
        // so a false count ends in Eof rather than a huge allocation.
        out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, MAX_RESERVE_BYTES / sizeof(Item))));
        // Each item is default-constructed in place, then read into; on failure the vector keeps
        // the items read so far plus that partial one.
        for (std::uint64_t i = 0; i < n; ++i)
            if (!wire::read(r, out.emplace_back()))
                return false;
        return true;
    } else if constexpr (detail::is_map<T>::value) {
        std::uint64_t n = 0;
        if (!r.fixed(n))
            return false;
        out.clear();
        for (std::uint64_t i = 0; i < n; ++i) {
            typename T::key_type k;
            typename T::mapped_type v;
            // Key and value go into fresh locals, so a failure leaves out holding only the entries
            // completed before it.
            if (!wire::read(r, k) || !wire::read(r, v))
                return false;
            out.insert_or_assign(std::move(k),
                                 std::move(v)); // a repeated key replaces the earlier one
        }
        return true;
    } else if constexpr (Variant<T>) {
        std::uint32_t index = 0;
        if (!r.fixed(index))
            return false;
        constexpr std::size_t N = std::variant_size_v<T>;
        if (index >= N)
            return r.fail(WireError::bad_variant(index, N));
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            bool ok = false;
            (void)((index == I && (ok = wire::read(r, out.template emplace<I>()), true)) || ...);
            return ok;
        }
        (std::make_index_sequence<N>{});
    } else if constexpr (Described<T>) {
        bool ok = true;
        // ok && short-circuits, so once a member fails the later members are not read and the
        // cursor stays at the failure.
        for_each_member<T>([&](const char*, auto m) { ok = ok && wire::read(r, out.*m); });
        return ok;
    } else {
        static_assert(sizeof(T) == 0, "no encoding for this type");
    }
}

// The encoding of `v`, reserved once at its exact size.
template <class T> Bytes encode(const T& v) {
    Bytes out;
    // With an exact reservation, write never reallocates as long as encoded_size and write agree.
    out.reserve(wire::encoded_size(v));
    wire::write(out, v);
    return out;
}

// Decodes one T from the start of `input`; trailing bytes are ignored.
template <class T> Result<T, WireError> decode(std::span<const std::uint8_t> input) {
    Reader r(input);
    // out starts value-initialized, and bytes after the first complete T are never examined.
    T out{};
    // take_error relies on every false return having recorded an error through fail.
    if (!wire::read(r, out))
        return err(r.take_error());
    return out;
}

} // namespace zorvel_talk::wire
