/*
 * Lists the analysis modules by name, with a mask bit, a result slot, a factory and a
 * space-separated text field. FindModule searches that list by name. Brightness is kept out of the
 * list and is found only by name through FindMember.
 */
#include "faceanalyze/AnalyzeRegistry.h"

#include "faceanalyze/AnalyzeAge.h"
#include "faceanalyze/AnalyzeAttributes.h"

namespace qmFaceAnalyze {

namespace {

// Each row stores a pointer to one instantiation, giving a fresh object of that type as an
// AnalyzeBase.
template <typename T>
std::unique_ptr<AnalyzeBase> Make() {
    return std::unique_ptr<AnalyzeBase>(new T());
}

} // namespace

const std::vector<ModuleRow>& ModuleTable() {
    // The table is built once, on first use. Some bits are shared: 0x1 by the two age rows, and
    // 0x2 by the three glass rows.
    static const std::vector<ModuleRow> rows = {
        {"age", 0x1, SLOT_AGE, &Make<AnalyzeAge>, "age"},
        {"ageGroup", 0x1, SLOT_AGE_GROUP, &Make<AnalyzeAgeGroup>, "age_group scores.age_group"},
        {"glass", 0x2, SLOT_GLASS, &Make<AnalyzeGlass>, "glass scores.glass scores.sunglass"},
        {"glassSunglass", 0x2, SLOT_GLASS_SUNGLASS, &Make<AnalyzeGlassSunglass>, "glass scores.sunglass"},
        {"glassBlackframe", 0x2, SLOT_GLASS_BLACKFRAME, &Make<AnalyzeGlassBlackframe>, "glass scores.glass"},
        {"procedureMask", 0x40, SLOT_PROCEDURE_MASK, &Make<AnalyzeProceduremask>,
         "procedure_mask scores.procedure_mask"},
        {"hat", 0x10, SLOT_HAT, &Make<AnalyzeHat>, "hat scores.hat"},
        {"gender", 0x4, SLOT_GENDER, &Make<AnalyzeGender>, "gender scores.gender"},
        {"emotion", 0x8, SLOT_EMOTION, &Make<AnalyzeEmotion>, "emotion scores.emotion"},
        {"faceconfidence", 0x80, SLOT_FACE_CONFIDENCE, &Make<AnalyzeFaceConfidence>, "face_confidence"},
        {"occlusion", 0x100, SLOT_OCCLUSION, &Make<AnalyzeOcclusion>, "occlusion"},
        {"pose", 0x800, SLOT_POSE, &Make<AnalyzePose>, "pose"},
        {"skin", 0x1000, SLOT_SKIN, &Make<AnalyzeSkin>, "skin"},
        {"eyesopen", 0x2000, SLOT_EYES_OPEN, &Make<AnalyzeEyesOpen>, "eyes_open"},
        {"mouthopen", 0x4000, SLOT_MOUTH_OPEN, &Make<AnalyzeMouthOpen>, "mouth_open"},
        {"clarity", 0x200, SLOT_CLARITY, &Make<AnalyzeClarity>, "clarity"},
        {"photoquality", 0x8000, SLOT_PHOTO_QUALITY, &Make<AnalyzePhotoQuality>, "photo_quality"},
        {"glassMaskOcclusion", 0x200000, SLOT_GLASS_MASK_OCCLUSION, &Make<AnalyzeGlassMaskOcclusion>,
         "glass_mask_occlusion mask_flag scores.glass_mask_occlusion scores.mask scores.occlusion"},
        {"landmark", 0x10000, SLOT_LANDMARK, &Make<AnalyzeLandmark>, "landmark"},
        {"keypoints", 0x80000, SLOT_KEYPOINTS, &Make<AnalyzeKeyPoints>, "keypoints_vec"},
        {"landmarkOcc", 0x20000, SLOT_LANDMARK_OCCLUSION, &Make<AnalyzeLandmarkOcclusion>, "landmark_occlusion"},
        {"filter", 0x40000, SLOT_FILTER, &Make<AnalyzeFaceFilter>, "filter"},
        {"motionBlur", 0x100000, SLOT_MOTION_BLUR, &Make<AnalyzeMotionBlur>, "motion_blur"},
    };
    // Rows live as long as the program, so the pointers returned by FindModule stay valid.
    return rows;
}

const ModuleRow& BrightnessRow() {
    // Bit 0x400 is not used by any row in ModuleTable.
    static const ModuleRow row = {"brightness", 0x400, SLOT_BRIGHTNESS, &Make<AnalyzeBrightness>, "brightness"};
    return row;
}

const ModuleRow* FindMember(const std::string& name) {
    // The brightness name is matched first; any other name goes to the table, and a name in
    // neither gives nullptr.
    return name == BrightnessRow().name ? &BrightnessRow() : FindModule(name);
}

const ModuleRow* FindModule(const std::string& name) {
    // A linear scan that returns the first row with that exact name; nullptr means no row matched.
    for (const ModuleRow& row : ModuleTable()) {
        if (name == row.name) return &row;
    }
    return nullptr;
}

} // namespace qmFaceAnalyze
