/*
 * Parses a model archive. The layout is a 4-byte magic, an 8-byte padded file version and a 2-byte
 * model count. Each model then has a 1-byte-length name, an 8-byte data size with its data, a
 * 2-byte-length framework and an 8-byte padded version, all little-endian. Any truncation or
 * oversized length empties the whole result and reports a fault message. A repeated model name
 * replaces the earlier map entry, while the name list keeps both. PrintInventory writes the parsed
 * listing to stdout.
 */
#include "liveness/ModelArchiver.h"

#include <cstdio>
#include <cstdint>
#include <new>

#include "platform_files/files.h"

namespace qmActLiveness {

namespace {

constexpr uint32_t kMagic = 0x4D4F444Cu; // "LDOM" read little-endian

// Bounds-checked little-endian reader; the first fault stops every later read.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool ok() const { return fault_.empty(); }
    const std::string& fault() const { return fault_; }
    size_t left() const { return size_ - pos_; }

    // Reads `bytes` bytes little-endian. For example, bytes 0x02 0x01 with bytes=2 give 0x0102 =
    // 258. After a fault it returns 0 without moving.
    uint64_t uint(size_t bytes) {
        if (!need(bytes)) return 0;
        uint64_t v = 0;
        for (size_t i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(data_[pos_ + i]) << (8 * i);
        pos_ += bytes;
        return v;
    }

    // Returns an empty string once a fault is set, leaving the position unchanged.
    std::string text(size_t bytes) {
        if (!need(bytes)) return std::string();
        std::string s(reinterpret_cast<const char*>(data_ + pos_), bytes);
        pos_ += bytes;
        return s;
    }

    // Fixed-width zero-padded text: what precedes the first zero byte.
    std::string paddedText(size_t bytes) {
        std::string s = text(bytes);
        size_t zero = s.find('\0');
        if (zero != std::string::npos) s.resize(zero);
        return s;
    }

    // The 64-bit count is compared with the bytes left before it is narrowed to size_t. An 8-byte
    // size larger than the buffer therefore becomes a fault rather than a wrapped pointer.
    bool bytes(uint64_t count, std::vector<uint8_t>& out) {
        if (!ok()) return false;
        if (count > left()) {
            fault_ = "size " + std::to_string(count) + " beyond the " + std::to_string(left()) + " bytes left";
            return false;
        }
        out.assign(data_ + pos_, data_ + pos_ + count);
        pos_ += static_cast<size_t>(count);
        return true;
    }

    void fail(const std::string& why) {
        // Keeps the first fault; later calls cannot overwrite it.
        if (ok()) fault_ = why;
    }

private:
    bool need(size_t bytes) {
        if (!ok()) return false;
        if (bytes > left()) {
            fault_ = "truncated at byte " + std::to_string(pos_);
            return false;
        }
        return true;
    }

    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    std::string fault_;
};

} // namespace

DeserializedResult ModelArchiver::deserialize(const uint8_t* data, size_t size, std::vector<std::string>* names,
                                              std::string* fault) {
    DeserializedResult result;
    if (names != nullptr) names->clear();
    if (fault != nullptr) fault->clear();
    Reader in(data, size);
    // A buffer under 4 bytes or a wrong magic reports "bad magic" and returns an empty result.
    if (size < 4 || in.uint(4) != kMagic) {
        if (fault != nullptr) *fault = "bad magic";
        return result;
    }
    result.file_version = in.paddedText(8);
    const uint64_t count = in.uint(2);
    std::vector<std::string> order;
    // Stops at the first fault. The names and data already read are thrown away below.
    for (uint64_t i = 0; i < count && in.ok(); ++i) {
        ModelInfo info;
        info.name = in.text(static_cast<size_t>(in.uint(1)));
        const uint64_t data_size = in.uint(8);
        in.bytes(data_size, info.data);
        info.framework = in.text(static_cast<size_t>(in.uint(2)));
        info.version = in.paddedText(8);
        // An entry is added only when all of its fields were read completely.
        if (!in.ok()) break;
        order.push_back(info.name);
        std::string key = info.name;
        result.models[key] = std::move(info);
    }
    if (!in.ok()) {
        if (fault != nullptr) *fault = in.fault();
        // A fresh result is returned, so even the file version already read is dropped.
        return DeserializedResult();
    }
    if (names != nullptr) *names = std::move(order);
    return result;
}

DeserializedResult ModelArchiver::deserialize(const std::string& path) {
    try {
        // Opened without waiting: a FIFO or a device is refused at once.
        std::vector<uint8_t> bytes;
        std::string error;
        // The read error text is discarded. Any failure, including a file over SIZE_MAX/2 bytes,
        // reads as an empty result.
        if (!platform_files::ReadRegularFile(path, bytes, error, SIZE_MAX / 2)) return DeserializedResult();
        return deserialize(bytes.data(), bytes.size());
    } catch (const std::bad_alloc&) {
        return DeserializedResult();
    }
}

void PrintInventory(const DeserializedResult& result) {
    std::string text = "File Version: " + result.file_version + "\n";
    // Lists models in map order, not the order they appear in the file.
    for (const auto& entry : result.models) {
        const ModelInfo& m = entry.second;
        text += "Model: " + entry.first + " | Framework: " + m.framework + " | Version: " + m.version +
                " | Data Size: " + std::to_string(m.data.size()) + " bytes\n";
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace qmActLiveness
