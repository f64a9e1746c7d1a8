// mnnrun --check MANIFEST.json: the fixture manifest's cases against their references.
#pragma once

#include <string>

namespace mnnrun {

// Runs every case of the manifest with the given thread count and prints one line per output;
// the exit status (0 all pass, 1 a case fails or the model does not load, 2 a bad manifest).
int checkManifest(const std::string& manifestPath, int threads);

} // namespace mnnrun
