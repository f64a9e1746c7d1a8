// The attribute modules by container record name: option bit, manager slot and factory.
#pragma once

#include "faceanalyze/AnalyzeBase.h"

#include <memory>
#include <string>
#include <vector>

namespace qmFaceAnalyze {

// One slot per module class in the manager.
enum ModuleSlot : int {
    SLOT_AGE = 0,
    SLOT_AGE_GROUP,
    SLOT_GLASS,
    SLOT_GLASS_SUNGLASS,
    SLOT_GLASS_BLACKFRAME,
    SLOT_PROCEDURE_MASK,
    SLOT_HAT,
    SLOT_GENDER,
    SLOT_EMOTION,
    SLOT_FACE_CONFIDENCE,
    SLOT_OCCLUSION,
    SLOT_POSE,
    SLOT_SKIN,
    SLOT_EYES_OPEN,
    SLOT_MOUTH_OPEN,
    SLOT_CLARITY,
    SLOT_PHOTO_QUALITY,
    SLOT_GLASS_MASK_OCCLUSION,
    SLOT_LANDMARK,
    SLOT_KEYPOINTS,
    SLOT_LANDMARK_OCCLUSION,
    SLOT_FILTER,
    SLOT_MOTION_BLUR,
    SLOT_BRIGHTNESS,
    SLOT_COUNT
};

struct ModuleRow {
    const char* name; // container record name
    int bit;          // option bit
    int slot;
    std::unique_ptr<AnalyzeBase> (*create)();
    const char* fields; // record fields the module writes, blank-separated
};

// The rows in the order a record name is tested.
const std::vector<ModuleRow>& ModuleTable();
// The row of a record name (exact match), or null.
const ModuleRow* FindModule(const std::string& name);
// The brightness module: no network, no record; created by its option bit.
const ModuleRow& BrightnessRow();
// A container row or "brightness".
const ModuleRow* FindMember(const std::string& name);

} // namespace qmFaceAnalyze
