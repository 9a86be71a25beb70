// Decodes arbitrary bytes as a data store against a few fixed field lists.
#include "zorvel_talk/store/annotated_store.hpp"

using namespace zorvel_talk;

// Builds a list of n Number fields whose URNs differ only in the trailing index, f0 to f(n-1).
static std::shared_ptr<const store::FieldList> fields(std::size_t n) {
    auto out = std::make_shared<store::FieldList>();
    for (std::size_t i = 0; i < n; ++i)
        out->push_back({FieldUrn{ZorvelUrn{"urn:zorvel.net/field/d/m/f" + std::to_string(i)}}, "f", "",
                        transport::field::Number{}});
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built once for all runs, so the same bytes are decoded against zero, one, two and eight
    // fields.
    static const std::shared_ptr<const store::FieldList> lists[] = {fields(0), fields(1), fields(2), fields(8)};
    for (const auto& f : lists) {
        auto s = store::AnnotatedDataStore::deserialize({data, size}, f);
        // A failed decode just moves on to the next field list.
        if (s)
            for (auto& c : s->columns)
                if (auto* t = std::get_if<vec::Tensor>(&c))
                    (void)t->n_elems();
    }
    return 0;
}
