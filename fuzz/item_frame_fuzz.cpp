// The item frame decoder on arbitrary messages. The first byte picks the
// schema, the rest is the message. Properties: no crash and no access outside
// the message or the item (the message sits in a buffer of its exact size),
// and an accepted frame re-encoded from its item decodes to the same item.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hub/endpoints/item_frame.hpp"

namespace {

using quorvane::hub::ZmqSchemaField;
namespace wd = quorvane::hub::wire_detail;

struct Schema {
    std::vector<ZmqSchemaField> fields;
    const char *packing;
};

const std::vector<Schema> &schemas() {
    static const std::vector<Schema> all = [] {
        const std::vector<ZmqSchemaField> scalars{
            {"bool", 1, 0},   {"int8", 1, 0},   {"uint8", 1, 0},   {"int16", 1, 0},   {"uint16", 1, 0}, {"int32", 1, 0},
            {"uint32", 1, 0}, {"int64", 1, 0},  {"uint64", 1, 0},  {"float32", 1, 0}, {"float64", 1, 0},
        };
        const std::vector<ZmqSchemaField> blobs{
            {"string", 1, 5}, {"bytes", 1, 3}, {"uint8", 4, 0}, {"float32", 3, 0}, {"int64", 2, 0}, {"bool", 2, 0},
        };
        std::vector<ZmqSchemaField> many;
        for (int i = 0; i < 17; ++i) many.push_back(i % 3 == 0 ? ZmqSchemaField{"int16", 1, 0} : ZmqSchemaField{"uint8", 1, 0});
        return std::vector<Schema>{
            {{{"uint8", 1, 0}, {"float64", 1, 0}, {"string", 1, 2}}, "aligned"},
            {{{"uint8", 1, 0}, {"float64", 1, 0}}, "aligned"},
            {scalars, "aligned"},
            {scalars, "packed"},
            {blobs, "aligned"},
            {blobs, "packed"},
            {many, "aligned"},
            {{{"bytes", 1, 300}, {"int8", 1, 0}}, "aligned"},
        };
    }();
    return all;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const Schema &schema = schemas()[data[0] % schemas().size()];
    const wd::FieldLayout layout = wd::compute_field_layout(schema.fields, schema.packing);

    std::vector<uint8_t> message(data + 1, data + size); // exact size: overreads are caught
    std::vector<uint8_t> item(layout.item_size);
    const wd::DecodedFrame d =
        wd::decode_frame(message.data(), message.size(), layout.fields, item.data(), item.size());
    if (!d.accepted()) return 0;
    if (!d.has_tag || !d.has_seq) std::abort();

    msgpack::sbuffer again;
    wd::encode_frame(again, d.tag, d.seq, layout.fields, item.data());
    std::vector<uint8_t> item2(layout.item_size);
    const wd::DecodedFrame d2 = wd::decode_frame(again.data(), again.size(), layout.fields, item2.data(), item2.size());
    if (!d2.accepted() || d2.seq != d.seq || d2.tag != d.tag) std::abort();
    // A "bool" byte decodes to 0 or 1 and stays so: the items agree byte for byte.
    if (item2 != item) std::abort();
    return 0;
}
