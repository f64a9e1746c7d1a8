// Writer of "LDOM" liveness model packs, with knobs for broken packs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace livenesskit {

struct PackRecord {
    std::string name;
    std::vector<uint8_t> data;
    std::string framework = "MNN";
    std::string version = "1.0";
};

struct PackSpec {
    std::string magic = "LDOM";
    std::string file_version = "v1";
    std::vector<PackRecord> records;
    int count = -1;           // model count written; -1: the number of records
    long long truncate = -1;  // cut the bytes to this length; -1: keep all
    int oversize_record = -1; // record whose data size is written this much too large
    uint64_t oversize_by = 0;
};

// Pack bytes. Texts longer than their fixed fields are cut (the tool refuses them first).
std::vector<uint8_t> PackBytes(const PackSpec& spec);
bool WritePack(const std::string& path, const PackSpec& spec);

// Packs of models by name ("eye", "mouth", ...).
PackSpec MakePack(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& models);

// The packs livenessmodels writes: "hi" (opticalflow 0.881, prepareflow 0.8), "lo" (0.119, 0.3),
// "hi_face", "lo_face" (plus the tint "face"); eye and mouth are meters.
PackSpec StandardPack(bool high, bool face);
// The same five names on models of realistic cost (eye, mouth, face at 56x56, the face feature
// of 128 values; the flow networks at 64x64).
PackSpec CostlyPack();

} // namespace livenesskit
