#include "faceanalyze/AnalyzeRegistry.h"

#include "faceanalyze/AnalyzeAge.h"

namespace qmFaceAnalyze {

namespace {

template <typename T>
std::unique_ptr<AnalyzeBase> Make() {
    return std::unique_ptr<AnalyzeBase>(new T());
}

}  // namespace

const std::vector<ModuleRow>& ModuleTable() {
    static const std::vector<ModuleRow> rows = {
        {"age", 0x1, SLOT_AGE, &Make<AnalyzeAge>, "age"},
        {"ageGroup", 0x1, SLOT_AGE_GROUP, &Make<AnalyzeAgeGroup>, "age_group scores.age_group"},
    };
    return rows;
}

const ModuleRow* FindModule(const std::string& name) {
    for (const ModuleRow& row : ModuleTable()) {
        if (name == row.name) return &row;
    }
    return nullptr;
}

}  // namespace qmFaceAnalyze
