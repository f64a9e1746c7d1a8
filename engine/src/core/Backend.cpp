// Registry of backend creators by forward type.
#include "core/Backend.hpp"

#include <map>
#include <mutex>

namespace MNN {

// A function-local static, so the map is built on first use, even when a static initializer in
// another file calls in first; every access goes through gCreatorMutex.
static std::map<MNNForwardType, const BackendCreator*>& creators() {
    static std::map<MNNForwardType, const BackendCreator*> gCreators;
    return gCreators;
}
static std::mutex gCreatorMutex;

const BackendCreator* MNNGetExtraBackendCreator(MNNForwardType type) {
    std::lock_guard<std::mutex> lock(gCreatorMutex);
    auto& map = creators();
    auto iter = map.find(type);
    return iter == map.end() ? nullptr : iter->second;
}

bool MNNInsertExtraBackendCreator(MNNForwardType type, const BackendCreator* creator) {
    std::lock_guard<std::mutex> lock(gCreatorMutex);
    auto& map = creators();
    // A second creator for a type that is already registered is refused and the first one stays;
    // the map stores the pointer as given and never deletes it.
    if (map.find(type) != map.end()) return false;
    map.insert(std::make_pair(type, creator));
    return true;
}

} // namespace MNN
