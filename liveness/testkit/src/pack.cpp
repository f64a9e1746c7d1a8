/*
 * Serializes a PackSpec into the LDOM layout and writes it to a file. Integers are little-endian.
 * PackBytes emits the magic, version and count, then for each record its name, data size, data,
 * framework and version, and applies truncation last, so the cut can fall anywhere, even inside a
 * record. MakePack, StandardPack and CostlyPack build specs from the model builders.
 */
#include "liveness_testkit/pack.h"

#include "platform_files/files.h"

#include "liveness_testkit/models.h"

namespace livenesskit {

namespace {

// Writes the low byte first and keeps only the low `bytes` bytes, so a count of 70000 in 2 bytes
// is written as 4464.
void PutUint(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Fixed 8-byte field: longer text is cut, shorter text is zero-filled.
void PutPadded(std::vector<uint8_t>& out, const std::string& text) {
    for (size_t i = 0; i < 8; ++i) out.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0);
}

} // namespace

std::vector<uint8_t> PackBytes(const PackSpec& spec) {
    // The magic is written raw, with no length or padding, so a magic of another length shifts
    // every later field.
    std::vector<uint8_t> out(spec.magic.begin(), spec.magic.end());
    PutPadded(out, spec.file_version);
    PutUint(out, spec.count >= 0 ? static_cast<uint64_t>(spec.count) : spec.records.size(), 2);
    for (size_t i = 0; i < spec.records.size(); ++i) {
        const PackRecord& r = spec.records[i];
        const std::string name = r.name.substr(0, 255);
        PutUint(out, name.size(), 1);
        out.insert(out.end(), name.begin(), name.end());
        uint64_t size = r.data.size();
        // The default −1 never matches, since i is never negative.
        if (static_cast<int>(i) == spec.oversize_record) size += spec.oversize_by;
        PutUint(out, size, 8);
        out.insert(out.end(), r.data.begin(), r.data.end());
        const std::string framework = r.framework.substr(0, 65535);
        PutUint(out, framework.size(), 2);
        out.insert(out.end(), framework.begin(), framework.end());
        PutPadded(out, r.version);
    }
    if (spec.truncate >= 0 && static_cast<size_t>(spec.truncate) < out.size())
        out.resize(static_cast<size_t>(spec.truncate));
    return out;
}

bool WritePack(const std::string& path, const PackSpec& spec) {
    std::string error;
    // The error text from ReplaceFile is dropped; only success or failure is returned.
    return platform_files::ReplaceFile(path, PackBytes(spec), error);
}

PackSpec MakePack(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& models) {
    PackSpec spec;
    for (const auto& m : models) {
        PackRecord r;
        r.name = m.first;
        r.data = m.second;
        spec.records.push_back(std::move(r));
    }
    return spec;
}

PackSpec StandardPack(bool high, bool face) {
    // The flow logits (0, 2) and (0, −2) soft-max to 0.881 and 0.119 for the second class.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> models = {
        {"eye", MeterModel()},
        {"mouth", MeterModel()},
        {"opticalflow", high ? ConstantModel({0.0f, 2.0f}) : ConstantModel({0.0f, -2.0f})},
        {"prepareflow", SoftmaxConstantModel(high ? 0.8f : 0.3f)},
    };
    if (face) models.push_back({"face", TintModel()});
    return MakePack(models);
}

PackSpec CostlyPack() {
    return MakePack({
        {"eye", CostlyModel(56, 2)},
        {"mouth", CostlyModel(56, 2)},
        {"opticalflow", CostlyModel(64, 2)},
        {"prepareflow", CostlyModel(64, 2)},
        {"face", CostlyModel(56, 128)},
    });
}

} // namespace livenesskit
