// Fuzz target: the liveness model pack reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "liveness/ModelArchiver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> names;
    std::string fault;
    qmActLiveness::DeserializedResult r = qmActLiveness::ModelArchiver::deserialize(data, size, &names, &fault);
    size_t held = 0;
    for (const auto& m : r.models) held += m.second.data.size();
    // A read pack never holds more model bytes than it had, and a refused one holds nothing.
    if (held > size || (!fault.empty() && !r.models.empty()) || r.models.size() > names.size()) std::abort();
    return 0;
}
