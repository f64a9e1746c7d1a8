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
#include <sstream>

#include "platform_files/files.h"
#include "tlv_box.h"

namespace cascadefolder {

namespace {

mode_t CurrentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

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
    for (int precision = 6; precision <= 9; ++precision) {
        std::snprintf(text, sizeof(text), "%.*g", precision, v);
        if (std::strtof(text, nullptr) == v) break;
    }
    return text;
}

} // namespace

std::string ParamText(const Folder& folder) {
    std::ostringstream out;
    out << "public_param_num 6\n";
    out << "net_param_num 2\n";
    out << "netnum " << folder.stages.size() << "\n";
    out << "stride " << FloatText(folder.stride) << "\n";
    out << "cellsize " << folder.cellsize << "\n";
    out << "have_keypnt " << (folder.have_keypnt ? 1 : 0) << "\n";
    out << "have_angle " << (folder.have_angle ? 1 : 0) << "\n";
    out << "have_mask " << (folder.have_mask ? 1 : 0) << "\n";
    out << "have_confidence " << (folder.have_confidence ? 1 : 0) << "\n";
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
    if (model.empty() || model.size() > 0x7fff0000u) return false;
    tlv::TlvBox first;
    bool ok = first.putStartValue(0, 0) && first.putSymbolValue(1, tlv::TLV_TYPE_STRING, "MNN") &&
              first.putSymbolValue(101, tlv::TLV_TYPE_STRING, "engine") && first.putEndValue(255, 255) && first.pack();
    if (ok) AppendStored(first, out);
    tlv::TlvBox second;
    ok = ok && tlv::putTlvBoxCipher(second, 0) && second.pack();
    if (ok) AppendStored(second, out);
    tlv::TlvBox param;
    ok = ok && param.putStartValue(0, 0);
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
    if (!ok) {
        out.clear();
        return false;
    }
    out.insert(out.end(), model.begin(), model.end());
    return true;
}

bool ReadFileBytes(const std::string& path, std::vector<uint8_t>& out) {
    std::string error;
    return platform_files::ReadRegularFile(path, out, error);
}

bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::string error;
    return platform_files::ReplaceFile(path, bytes, error);
}

bool WriteFolder(const std::string& dir, const Folder& folder, std::string& error) {
    namespace fs = std::filesystem;
    // Everything is built in memory, written into a fresh folder beside dir and moved into
    // place with "param" last, so a failure never leaves model files without their "param".
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    for (size_t i = 0; i < folder.stages.size(); ++i) {
        std::vector<uint8_t> bytes;
        if (!MarlinFileBytes(folder.stages[i].model, 0, 0, 0, bytes)) {
            error = "cannot wrap the model of stage " + std::to_string(i + 1);
            return false;
        }
        files.emplace_back("net" + std::to_string(i + 1) + ".mnn", std::move(bytes));
    }
    const std::string text = ParamText(folder);
    files.emplace_back("param", std::vector<uint8_t>(text.begin(), text.end()));

    std::error_code ec;
    const fs::path target(dir);
    const bool existed = fs::exists(target, ec);
    if (existed && !fs::is_directory(target, ec)) {
        error = dir + " exists and is not a folder";
        return false;
    }
    const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
    fs::create_directories(parent, ec);
    std::string temp = (target.has_filename() ? target : target.parent_path()).string() + ".tmpXXXXXX";
    if (ec || ::mkdtemp(&temp[0]) == nullptr) {
        error = "cannot create " + dir + ": " + (ec ? ec.message() : std::string(std::strerror(errno)));
        return false;
    }
    auto fail = [&](const std::string& why) {
        fs::remove_all(temp, ec);
        error = why;
        return false;
    };
    for (const auto& f : files) {
        std::string why;
        if (!platform_files::ReplaceFile(temp + "/" + f.first, f.second, why)) return fail(why);
    }
    if (!existed) {
        ::chmod(temp.c_str(), 0777 & ~CurrentUmask());
        if (::rename(temp.c_str(), dir.c_str()) != 0) return fail("cannot create " + dir + ": " + std::strerror(errno));
        return true;
    }
    for (const auto& f : files) {
        if (::rename((temp + "/" + f.first).c_str(), (dir + "/" + f.first).c_str()) != 0) {
            return fail("cannot write " + dir + "/" + f.first + ": " + std::strerror(errno));
        }
    }
    fs::remove_all(temp, ec);
    return true;
}

} // namespace cascadefolder
