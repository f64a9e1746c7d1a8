/*
 * Builds a detector model folder in memory and writes it out. ParamText renders the cascade
 * settings as "key value" lines. MarlinFileBytes puts three length-prefixed TLV boxes in front of
 * each stage's engine model. CheckFolder enforces the loader's bounds, and FolderFilesOf runs that
 * check, then lists the stage files followed by "param". WriteFolder hands that list to
 * platform_files::ReplaceFolder. The read and write helpers delegate to platform_files and drop
 * its error text.
 */
#include "cascade_folder.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <locale>
#include <sstream>

#include "platform_files/files.h"
#include "platform_numtext/numtext.h"
#include "tlv_box.h"

namespace cascadefolder {

namespace {

// Each box is stored as a 4-byte big-endian length followed by the packed bytes. For example, a
// 300-byte box is preceded by 00 00 01 2C.
void AppendStored(const tlv::TlvBox& box, std::vector<uint8_t>& out) {
    unsigned int n = box.getPackedBytes();
    out.push_back(static_cast<uint8_t>(n >> 24));
    out.push_back(static_cast<uint8_t>(n >> 16));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), box.getPackedBuffer(), box.getPackedBuffer() + n);
}

std::string FloatText(float v) {
    // shortest text that reads back as the same float
    char text[32];
    // Tries 6, 7, 8 and then 9 significant digits and stops at the first text that parses back to
    // exactly v. For example, 2.0f stops at once with "2". If no precision matches, the 9-digit
    // text is kept.
    for (int precision = 6; precision <= 9; ++precision) {
        platform_numtext::FormatTo(text, sizeof(text), "%.*g", precision, v);
        if (platform_numtext::ParseFloat(text, nullptr) == v) break;
    }
    return text;
}

} // namespace

std::string ParamText(const Folder& folder) {
    std::ostringstream out;
    // The classic locale keeps decimal points and digit grouping independent of the process
    // locale.
    out.imbue(std::locale::classic());
    out << "public_param_num 6\n";
    out << "net_param_num 2\n";
    out << "netnum " << folder.stages.size() << "\n";
    out << "stride " << FloatText(folder.stride) << "\n";
    out << "cellsize " << folder.cellsize << "\n";
    out << "have_keypnt " << (folder.have_keypnt ? 1 : 0) << "\n";
    out << "have_angle " << (folder.have_angle ? 1 : 0) << "\n";
    out << "have_mask " << (folder.have_mask ? 1 : 0) << "\n";
    out << "have_confidence " << (folder.have_confidence ? 1 : 0) << "\n";
    // Stage keys are numbered from 1 (net1_threshold, net2_threshold, ...). A batch of 0 writes no
    // batchsize key at all.
    for (size_t i = 0; i < folder.stages.size(); ++i) {
        const Stage& s = folder.stages[i];
        out << "net" << i + 1 << "_threshold " << FloatText(s.threshold) << "\n";
        if (s.batch > 0) out << "net" << i + 1 << "_batchsize " << s.batch << "\n";
    }
    return out.str();
}

bool MarlinFileBytes(const std::vector<uint8_t>& model, int channels, int height, int width,
                     std::vector<uint8_t>& out) {
    out.clear();
    // The upper bound keeps the size within the int32 "modelSize" field.
    if (model.empty() || model.size() > 0x7fff0000u) return false;
    tlv::TlvBox first;
    // First box: a start marker, two string fields and an end marker. Because of the && chain,
    // nothing is stored once any step fails.
    bool ok = first.putStartValue(0, 0) && first.putSymbolValue(1, tlv::TLV_TYPE_STRING, "MNN") &&
              first.putSymbolValue(101, tlv::TLV_TYPE_STRING, "engine") && first.putEndValue(255, 255) && first.pack();
    if (ok) AppendStored(first, out);
    tlv::TlvBox second;
    ok = ok && tlv::putTlvBoxCipher(second, 0) && second.pack();
    if (ok) AppendStored(second, out);
    tlv::TlvBox param;
    ok = ok && param.putStartValue(0, 0);
    // The tag keeps counting across both loops. Integer values take tags 1 to 5 and their names
    // 101 to 105. The float values continue at tags 6 to 9, with names at 106 to 109.
    const char* int_names[] = {"modelSize", "input_channel", "input_h", "input_w", "mean_type"};
    const int int_values[] = {static_cast<int>(model.size()), channels, height, width, 0};
    unsigned char tag = 1;
    for (int i = 0; i < 5; ++i, ++tag) {
        ok = ok && param.putNumbericalValue<int>(tag, tlv::TLV_TYPE_INT32, int_values[i]) &&
             param.putSymbolValue(static_cast<unsigned char>(tag + 100), tlv::TLV_TYPE_STRING, int_names[i]);
    }
    const char* float_names[] = {"mean_value_b", "mean_value_g", "mean_value_r", "scale_value"};
    const float float_values[] = {0.0f, 0.0f, 0.0f, 1.0f};
    for (int i = 0; i < 4; ++i, ++tag) {
        ok = ok && param.putNumbericalValue<float>(tag, tlv::TLV_TYPE_FLOAT, float_values[i]) &&
             param.putSymbolValue(static_cast<unsigned char>(tag + 100), tlv::TLV_TYPE_STRING, float_names[i]);
    }
    ok = ok && param.putEndValue(255, 255) && param.pack();
    if (ok) AppendStored(param, out);
    // On failure the output is cleared, so no partial prefix of boxes reaches the caller.
    if (!ok) {
        out.clear();
        return false;
    }
    // The engine model follows the three boxes unchanged.
    out.insert(out.end(), model.begin(), model.end());
    return true;
}

// The error text from platform_files is discarded, so callers only learn success or failure.
bool ReadFileBytes(const std::string& path, std::vector<uint8_t>& out) {
    std::string error;
    return platform_files::ReadRegularFile(path, out, error);
}

bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::string error;
    return platform_files::ReplaceFile(path, bytes, error);
}

bool CheckFolder(const Folder& folder, std::string& error) {
    if (folder.stages.size() < 2 || folder.stages.size() > kMaxStages) {
        error = "a detector folder has 2 to " + std::to_string(kMaxStages) + " stages";
        return false;
    }
    // The negated range tests also reject NaN, because every comparison with NaN is false.
    if (!(folder.stride >= 1.f && folder.stride <= kMaxStride) || folder.cellsize < 1 ||
        folder.cellsize > kMaxCellSize) {
        error =
            "the stride is 1 to " + FloatText(kMaxStride) + " and the cell size 1 to " + std::to_string(kMaxCellSize);
        return false;
    }
    for (const Stage& s : folder.stages) {
        // A batch of 0 passes here, meaning no batch key. The same negated form rejects a NaN
        // threshold.
        if (!(s.threshold >= 0.f && s.threshold <= 1.f) || s.batch < 0 || s.batch > kMaxBatch) {
            error = "a stage threshold is 0 to 1 and a batch 1 to " + std::to_string(kMaxBatch);
            return false;
        }
    }
    return true;
}

// Entries are appended, so anything already in files stays ahead of them. Every stage model is
// wrapped with input dimensions 0, 0, 0.
bool FolderFilesOf(const Folder& folder, const std::string& prefix, platform_files::FolderFiles& files,
                   std::string& error) {
    if (!CheckFolder(folder, error)) return false;
    for (size_t i = 0; i < folder.stages.size(); ++i) {
        std::vector<uint8_t> bytes;
        if (!MarlinFileBytes(folder.stages[i].model, 0, 0, 0, bytes)) {
            error = "cannot wrap the model of stage " + std::to_string(i + 1);
            return false;
        }
        files.emplace_back(prefix + "net" + std::to_string(i + 1) + ".mnn", std::move(bytes));
    }
    const std::string text = ParamText(folder);
    files.emplace_back(prefix + "param", std::vector<uint8_t>(text.begin(), text.end()));
    return true;
}

bool WriteFolder(const std::string& dir, const Folder& folder, std::string& error) {
    // Built in memory and written all or nothing, "param" last, so a failure never leaves model
    // files without their "param".
    platform_files::FolderFiles files;
    return FolderFilesOf(folder, "", files, error) && platform_files::ReplaceFolder(dir, files, error);
}

} // namespace cascadefolder
