// Reader of the "LDOM" liveness model pack.
// The names in this header are part of the library's interface: do not rename them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qmActLiveness {

struct ModelInfo {
    std::string name;
    std::vector<uint8_t> data; // one Marlin model file
    std::string framework;     // informative
    std::string version;       // informative

    ModelInfo() = default;
    ModelInfo(const ModelInfo&) = default;
    ModelInfo(ModelInfo&&) = default;
    ModelInfo& operator=(const ModelInfo&) = default;
    ModelInfo& operator=(ModelInfo&&) = default;
};

using ModelMap = std::map<std::string, ModelInfo>;

struct DeserializedResult {
    std::string file_version;
    ModelMap models; // by name; a later record of a name replaces an earlier one
};

class ModelArchiver {
public:
    // Reads the pack at path. A pack that cannot be opened, has another magic, ends inside a record
    // or has a length past its end gives the empty result.
    static DeserializedResult deserialize(const std::string& path);

    // The same on bytes in memory. names (optional) receives the record names in file order,
    // fault (optional) the reason a pack was refused: "bad magic", "truncated at byte B" or
    // "size S beyond the N bytes left" (empty when it was read).
    static DeserializedResult deserialize(const uint8_t* data, size_t size, std::vector<std::string>* names = nullptr,
                                          std::string* fault = nullptr);
};

// The pack inventory on standard output: "File Version: V", then one
// "Model: N | Framework: F | Version: V | Data Size: S bytes" line per model in name order.
void PrintInventory(const DeserializedResult& result);

} // namespace qmActLiveness
