// Parses arbitrary text as INI; what a successful load writes must load again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/inifile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using qmFaceDetTrack::inifile::IniFile;
    std::string text(reinterpret_cast<const char*>(data), size);
    IniFile ini;
    int ret = ini.LoadFromString(text);
    // Saving, listing sections and the typed getters run even after a failed load, so the partial
    // state that a failed parse leaves behind is exercised too.
    std::string saved = ini.SaveToString();
    std::vector<std::string> names;
    ini.GetSections(names);
    for (const std::string& name : names) {
        std::string v;
        ini.GetStringValue(name, "version", v);
        double d = 0;
        ini.GetDoubleValue(name, "perfmonLevel", d);
    }
    // Only a successful load must round trip: its saved text must load again, save to identical
    // text and keep the same section count.
    if (ret == 0) {
        IniFile again;
        if (again.LoadFromString(saved) != 0) std::abort();
        if (again.SaveToString() != saved) std::abort();
        if (again.GetSectionNum() != ini.GetSectionNum()) std::abort();
    }
    return 0;
}
