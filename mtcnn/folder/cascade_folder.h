// Writing detector model folders: the "param" file and one Marlin model file per stage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform_files/files.h"

namespace cascadefolder {

struct Stage {
    std::vector<uint8_t> model; // the engine model bytes
    float threshold = 0.5f;
    int batch = 0; // 0: no batch key (the detector then uses 512)
};

struct Folder {
    std::vector<Stage> stages; // first: proposal; last: output; others: refinement
    float stride = 2.0f;
    int cellsize = 12;
    bool have_keypnt = false;
    bool have_angle = false;
    bool have_mask = false;
    bool have_confidence = false;
};

// The text of the "param" file of folder.
std::string ParamText(const Folder& folder);

// Marlin model file bytes: a field-list box, a cipher-parameter box, the parameter box (no mean,
// scale 1, the given input dimensions) and the engine model. False when the boxes cannot be built.
bool MarlinFileBytes(const std::vector<uint8_t>& model, int channels, int height, int width, std::vector<uint8_t>& out);

// A regular file of at most the engine's model limit; directories and device nodes are refused.
bool ReadFileBytes(const std::string& path, std::vector<uint8_t>& out);
// Replaces path whole (temporary file and rename); a failure leaves path as it was.
bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// What the detector's loader takes: 2 to kMaxStages stages, a threshold from 0 to 1, a batch of 0
// (none) to kMaxBatch, a stride from 1 to kMaxStride, a cell size from 1 to kMaxCellSize.
constexpr size_t kMaxStages = 16;
constexpr int kMaxBatch = 4096;
constexpr float kMaxStride = 256.f;
constexpr int kMaxCellSize = 1024;

// Whether folder lies within those bounds; false with error set.
bool CheckFolder(const Folder& folder, std::string& error);

// The folder's files, "param" last, each name after prefix; false with error set for a folder
// outside the bounds above or a model that cannot be wrapped.
bool FolderFilesOf(const Folder& folder, const std::string& prefix, platform_files::FolderFiles& files,
                   std::string& error);

// Creates dir when needed and writes "param" and net1.mnn ... netN.mnn, all or nothing: the
// files are written beside dir first and moved in with "param" last. A folder outside the bounds
// above is refused before anything is written. On failure error says why.
bool WriteFolder(const std::string& dir, const Folder& folder, std::string& error);

} // namespace cascadefolder
