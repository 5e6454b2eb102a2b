#pragma once
// The record layout every producer_run test uses, written down a second time
// on the consumer's side: the channel schema text is built here by hand, so a
// producer that hashes another text (or lays records out differently) is
// refused by the broker or caught by the record checks.
//
// Slot ("aligned"): seq uint64 @0, t_ns uint64 @8, samples float32[16] @16,
// label string(16) @80; 96 bytes. Flexzone: run_id uint64 @0, gain float64 @8,
// note string(16) @16; 32 bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace quorvane::test::run {

inline constexpr std::size_t kSampleCount = 16;
inline constexpr std::size_t kLabelLength = 16;
inline constexpr std::size_t kNoteLength = 16;

struct Record {
    uint64_t seq;
    uint64_t t_ns;
    float samples[kSampleCount];
    char label[kLabelLength];
};
static_assert(sizeof(Record) == 96);

struct Flexzone {
    uint64_t run_id;
    double gain;
    char note[kNoteLength];
};
static_assert(sizeof(Flexzone) == 32);

// What the standard script writes into record `seq` and into the flexzone.
inline float sample_value(uint64_t seq, std::size_t i) {
    return static_cast<float>(seq % 4096) + static_cast<float>(i) * 0.25f;
}
inline std::string label_of(uint64_t seq) { return "r" + std::to_string(seq); }
inline constexpr uint64_t kRunId = 4242;
inline constexpr double kGain = 1.5;
inline constexpr const char *kNote = "flex-ok";

// The schemas as producer.json carries them.
inline constexpr const char *kSlotSchemaJson =
    R"({"fields": [{"name": "seq", "type": "uint64"}, {"name": "t_ns", "type": "uint64"},)"
    R"( {"name": "samples", "type": "float32", "count": 16}, {"name": "label", "type": "string", "length": 16}]})";
inline constexpr const char *kFlexzoneSchemaJson =
    R"({"fields": [{"name": "run_id", "type": "uint64"}, {"name": "gain", "type": "float64"},)"
    R"( {"name": "note", "type": "string", "length": 16}]})";

// name:type:count:length per field, "|" between fields, "slot:" and "|fz:" before the layouts.
inline constexpr const char *kChannelSchemaText =
    "slot:seq:uint64:1:0|t_ns:uint64:1:0|samples:float32:16:0|label:string:1:16"
    "|fz:run_id:uint64:1:0|gain:float64:1:0|note:string:1:16";

// Checks one record against what the standard script writes for its seq.
inline bool record_payload_ok(const Record &r) {
    for (std::size_t i = 0; i < kSampleCount; ++i)
        if (r.samples[i] != sample_value(r.seq, i)) return false;
    char expected[kLabelLength] = {};
    const std::string label = label_of(r.seq);
    std::memcpy(expected, label.data(), std::min(label.size(), kLabelLength));
    return std::memcmp(r.label, expected, kLabelLength) == 0 && r.t_ns != 0;
}

inline bool flexzone_ok(const Flexzone &f) {
    char expected[kNoteLength] = {};
    std::memcpy(expected, kNote, std::strlen(kNote));
    return f.run_id == kRunId && f.gain == kGain && std::memcmp(f.note, expected, kNoteLength) == 0;
}

} // namespace quorvane::test::run
