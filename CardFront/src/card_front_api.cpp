#include "cardfront/card_front_api.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "cardfront/CardAlignment.h"
#include "cardfront/QmCardDetectMNN.h"
#include "cardfront/card_quality.h"
#include "platform_files/image_file.h"

namespace cardfront {

const char kCardFrontVersion[] = "8.0.1.20240130";

namespace {

struct FreeDeleter {
    void operator()(unsigned char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char, FreeDeleter>;

// Packed copy of the image's rows, one-channel images as BGR; null for an empty image.
Buffer CopyPixels(const cv::Mat& source) {
    if (source.empty()) return Buffer();
    cv::Mat image = source;
    if (source.channels() == 1) cv::cvtColor(source, image, cv::COLOR_GRAY2BGR);
    const size_t rowBytes = static_cast<size_t>(image.cols) * image.elemSize();
    Buffer out(static_cast<unsigned char*>(std::malloc(rowBytes * static_cast<size_t>(image.rows))));
    if (!out) throw std::bad_alloc();
    for (int y = 0; y < image.rows; ++y)
        std::memcpy(out.get() + rowBytes * static_cast<size_t>(y), image.ptr(y), rowBytes);
    return out;
}

// The frame as an image: formats 0 and 1 wrap the buffer (never written), the others convert
// into a new image. -3 for an unknown format or bad sizes.
int WrapFrame(const char* data, int width, int height, int format, cv::Mat& image) {
    if (FrameBytes(width, height, format) == 0) return -3;
    void* p = const_cast<char*>(data);
    switch (format) {
        case kFormatGray:
            image = cv::Mat(height, width, CV_8UC1, p);
            break;
        case kFormatBgr:
            image = cv::Mat(height, width, CV_8UC3, p);
            break;
        case kFormatBgra:
            cv::cvtColor(cv::Mat(height, width, CV_8UC4, p), image, cv::COLOR_BGRA2BGR);
            break;
        case kFormatYuv:
            cv::cvtColor(cv::Mat(height, width, CV_8UC3, p), image, cv::COLOR_YUV2BGR);
            break;
        case kFormatNv21:
            cv::cvtColor(cv::Mat(height * 3 / 2, width, CV_8UC1, p), image, cv::COLOR_YUV2BGR_NV21);
            break;
        case kFormatNv12:
            cv::cvtColor(cv::Mat(height * 3 / 2, width, CV_8UC1, p), image, cv::COLOR_YUV2BGR_NV12);
            break;
        default:
            return -3;
    }
    return image.data != nullptr && !image.empty() ? 0 : -3;
}

// Best effort: the image encoded by the path's extension and put in place of path whole. The
// path is never printed; a failure (full disk, device node, no encoder) changes nothing.
void SaveFrame(const char* path, const cv::Mat& image) {
    std::string error;
    platform_files::ReplaceImage(path, image, error);
}

// Clarity of a view of the card; 0 for a view under one pixel.
float BankHalfClarity(const cv::Mat& card, const cv::Rect& half) {
    const cv::Rect r = half & cv::Rect(0, 0, card.cols, card.rows);
    if (r.width < 1 || r.height < 1) return 0.f;
    return GetBankCardClarity(card(r));
}

float Clarity(const CardAlignment& align, int type, const cv::Mat& card) {
    if (card.empty()) return 0.f;
    switch (type) {
        case 0:
            return GetIdCardFrontClarity(card);
        case 1:
            return GetIdCardBackClarity(card);
        case 2: {
            const cv::Rect box = align.numberBox();
            const int half = box.width / 2;
            return std::min(BankHalfClarity(card, cv::Rect(box.x, box.y, half, box.height)),
                            BankHalfClarity(card, cv::Rect(box.x + half, box.y, half, box.height)));
        }
        default:
            return 0.f;
    }
}

int Detect(void* handle, const char* data, size_t length, int width, int height, int format, int left, int top,
           int right, int bottom, unsigned char** cardPixels, int* cardWidth, int* cardHeight, float* quality,
           unsigned char** facePixels, int* faceWidth, int* faceHeight, int rotation, const char* savePath) {
    if (handle == nullptr || data == nullptr) return -1;
    const uint64_t need = FrameBytes(width, height, format);
    if (need == 0 || need > length) return -3;

    cv::Mat image;
    const int built = WrapFrame(data, width, height, format, image);
    if (built != 0) return built;
    if (rotation >= 1 && rotation <= 3) {
        cv::Mat turned; // a new image: the caller's buffer is never written
        ::TransformByAngle(image, static_cast<float>(rotation * 90), turned);
        if (turned.empty()) return -3;
        image = turned;
    }
    if (savePath != nullptr && savePath[0] != '\0') SaveFrame(savePath, image);

    if (top >= bottom || left >= right || left < 0 || top < 0 || right >= image.cols || bottom >= image.rows) return -2;
    if (quality != nullptr) *quality = 0.f;

    CardAlignment& align = *static_cast<CardAlignment*>(handle);
    const int type = align.cardType();
    cv::Mat card;
    const int code = align.detectCard(image, card, left, top, right, bottom);
    if (code != 0) return code;

    Buffer face;
    cv::Mat portrait;
    if (type == 0 && facePixels != nullptr && faceWidth != nullptr && faceHeight != nullptr) {
        if (align.detectIdFace(card, portrait) != 0 || portrait.empty()) return -9;
        face = CopyPixels(portrait);
    }
    const float score = quality != nullptr ? Clarity(align, type, card) : 0.f;
    Buffer cardCopy;
    if (cardPixels != nullptr) cardCopy = CopyPixels(card);

    // Nothing is handed out before here, so a failure above leaves no buffer behind.
    if (quality != nullptr) *quality = score;
    if (face) {
        *facePixels = face.release();
        *faceWidth = portrait.cols;
        *faceHeight = portrait.rows;
    }
    if (cardPixels != nullptr) *cardPixels = cardCopy.release();
    if (cardWidth != nullptr) *cardWidth = card.cols;
    if (cardHeight != nullptr) *cardHeight = card.rows;
    return 0;
}

// Live handles made by createCardHandle, each with its call lock and the count of calls holding it;
// script ids map onto handles. One mutex guards both tables.
struct LiveHandle {
    std::mutex call;
    int leases = 0;
};

std::mutex gHandlesMutex;
std::condition_variable gLeaseEnded;
std::map<void*, std::shared_ptr<LiveHandle>> gLive;
std::map<int64_t, void*> gHandles;
int64_t gLastId = 0;

// Holds a live handle for one call: destroyCardHandle waits until no lease holds it.
class Lease {
public:
    // Caller holds gHandlesMutex.
    explicit Lease(void* handle) {
        const auto it = gLive.find(handle);
        if (it == gLive.end()) return;
        state_ = it->second;
        ++state_->leases;
        handle_ = handle;
    }
    ~Lease() {
        if (!state_) return;
        std::lock_guard<std::mutex> lock(gHandlesMutex);
        --state_->leases;
        gLeaseEnded.notify_all();
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // fn(handle) under the handle's call lock, or absent for a handle that is not live.
    int Run(const std::function<int(void*)>& fn, int absent) {
        if (!state_) return absent;
        std::lock_guard<std::mutex> call(state_->call);
        return fn(handle_);
    }

private:
    std::shared_ptr<LiveHandle> state_;
    void* handle_ = nullptr;
};

std::unique_ptr<Lease> LeaseOf(void* handle) {
    std::lock_guard<std::mutex> lock(gHandlesMutex);
    return std::make_unique<Lease>(handle);
}

std::unique_ptr<Lease> LeaseOfId(int64_t id) {
    std::lock_guard<std::mutex> lock(gHandlesMutex);
    const auto it = gHandles.find(id);
    return std::make_unique<Lease>(it != gHandles.end() ? it->second : nullptr);
}

void AddLive(void* handle) {
    std::lock_guard<std::mutex> lock(gHandlesMutex);
    gLive[handle] = std::make_shared<LiveHandle>();
}

// Takes the handle out of the live table (false when it was not live), forgets its script ids and
// waits until no call holds it.
bool RemoveLive(void* handle) {
    std::unique_lock<std::mutex> lock(gHandlesMutex);
    const auto it = gLive.find(handle);
    if (it == gLive.end()) return false;
    const std::shared_ptr<LiveHandle> state = it->second;
    gLive.erase(it);
    for (auto id = gHandles.begin(); id != gHandles.end();) {
        id = id->second == handle ? gHandles.erase(id) : std::next(id);
    }
    gLeaseEnded.wait(lock, [&] { return state->leases == 0; });
    return true;
}

} // namespace

uint64_t FrameBytes(int width, int height, int format) {
    if (width <= 0 || height <= 0 || width > kMaxFrameSide || height > kMaxFrameSide) return 0;
    const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    switch (format) {
        case kFormatGray:
            return pixels;
        case kFormatBgr:
        case kFormatYuv:
            return pixels * 3;
        case kFormatBgra:
            return pixels * 4;
        case kFormatNv21:
        case kFormatNv12:
            // The converter needs whole 2 x 2 chroma blocks, and the rows must fit an int.
            if (width % 2 != 0 || height % 2 != 0) return 0;
            if (static_cast<uint64_t>(height) * 3 / 2 > static_cast<uint64_t>(std::numeric_limits<int>::max()))
                return 0;
            return pixels * 3 / 2;
        default:
            return 0;
    }
}

int DetectCardInBuffer(void* handle, const char* data, size_t length, int width, int height, int format, int left,
                       int top, int right, int bottom, unsigned char** cardPixels, int* cardWidth, int* cardHeight,
                       float* quality, unsigned char** facePixels, int* faceWidth, int* faceHeight, int rotation,
                       const char* savePath) {
    try {
        return Detect(handle, data, length, width, height, format, left, top, right, bottom, cardPixels, cardWidth,
                      cardHeight, quality, facePixels, faceWidth, faceHeight, rotation, savePath);
    } catch (...) {
        return -1;
    }
}

bool EncodeBgrToJpeg(const unsigned char* pixels, int rows, int columns, int quality, size_t* outSize,
                     unsigned char** out) {
    if (pixels == nullptr || rows <= 0 || columns <= 0 || outSize == nullptr || out == nullptr) return false;
    try {
        const cv::Mat image(rows, columns, CV_8UC3, const_cast<unsigned char*>(pixels));
        std::vector<unsigned char> bytes;
        if (!cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, quality}) || bytes.empty()) return false;
        unsigned char* copy = static_cast<unsigned char*>(std::malloc(bytes.size()));
        if (copy == nullptr) return false;
        std::memcpy(copy, bytes.data(), bytes.size());
        *out = copy;
        *outSize = bytes.size();
        return true;
    } catch (...) {
        return false;
    }
}

int64_t RegisterCardHandle(void* handle) {
    if (handle == nullptr) return 0;
    std::lock_guard<std::mutex> lock(gHandlesMutex);
    gHandles[++gLastId] = handle;
    return gLastId;
}

void* FindCardHandle(int64_t id) {
    std::lock_guard<std::mutex> lock(gHandlesMutex);
    const auto it = gHandles.find(id);
    return it != gHandles.end() ? it->second : nullptr;
}

void* TakeCardHandle(int64_t id) {
    std::lock_guard<std::mutex> lock(gHandlesMutex);
    const auto it = gHandles.find(id);
    if (it == gHandles.end()) return nullptr;
    void* handle = it->second;
    gHandles.erase(it);
    return handle;
}

int WithCardHandle(void* handle, const std::function<int(void*)>& fn, int absent) {
    if (handle == nullptr) return absent;
    return LeaseOf(handle)->Run(fn, absent);
}

int WithCardHandleId(int64_t id, const std::function<int(void*)>& fn, int absent) {
    return LeaseOfId(id)->Run(fn, absent);
}

} // namespace cardfront

void TransformByAngle(cv::Mat& source, float angle, cv::Mat& destination) {
    try {
        // The canvas holds sides adding up to at least the source's: a source whose sides add up
        // to more than twice the frame bound cannot fit, and is refused before its canvas is sized.
        const int64_t sides = static_cast<int64_t>(source.cols) + source.rows;
        if (source.empty() || !std::isfinite(angle) || sides > 2 * int64_t{cardfront::kMaxFrameSide}) {
            destination.release();
            return;
        }
        cv::Size canvas;
        const cv::Mat M = qmocr_yolo_mnn::TurnMatrix(source.size(), angle, false, canvas);
        if (canvas.width > cardfront::kMaxFrameSide || canvas.height > cardfront::kMaxFrameSide) {
            destination.release();
            return;
        }
        cv::Mat turned; // never the memory of either argument
        cv::warpAffine(source, turned, M, canvas, cv::INTER_LINEAR | cv::WARP_FILL_OUTLIERS, cv::BORDER_CONSTANT,
                       cv::Scalar::all(0));
        destination = turned;
    } catch (...) {
        destination.release();
    }
}

extern "C" {

int createCardHandle(void** handle, const char* modelFolder, const char* text) {
    if (handle == nullptr) {
        std::printf("handle can not be null.\n");
        std::fflush(stdout);
        return -2;
    }
    try {
        *handle = nullptr;
        std::unique_ptr<cardfront::CardAlignment> align(new cardfront::CardAlignment());
        const int code = align->InitFromFile(modelFolder, text);
        cardfront::AddLive(align.get());
        *handle = align.release();
        return code;
    } catch (...) {
        return -1;
    }
}

int destroyCardHandle(void** handle) {
    if (handle == nullptr) return -1;
    if (*handle == nullptr) return -2;
    // Waits for the calls running on the handle; a handle that is not live (destroyed already) is
    // never touched.
    if (!cardfront::RemoveLive(*handle)) return -2;
    delete static_cast<cardfront::CardAlignment*>(*handle);
    *handle = nullptr;
    return 0;
}

int setCardType(void** handle, int cardType) {
    if (handle == nullptr || *handle == nullptr) return -1;
    return cardfront::WithCardHandle(
        *handle,
        [cardType](void* live) {
            static_cast<cardfront::CardAlignment*>(live)->setCardType(cardType);
            return 0;
        },
        -1);
}

int getCardFrontVersion(char* buffer) {
    if (buffer == nullptr) return -1;
    std::memcpy(buffer, cardfront::kCardFrontVersion, sizeof(cardfront::kCardFrontVersion));
    return 0;
}

int detectCard(void* handle, const char* data, int width, int height, int format, int left, int top, int right,
               int bottom, unsigned char** cardPixels, int* cardWidth, int* cardHeight, float* quality,
               unsigned char** facePixels, int* faceWidth, int* faceHeight, int rotation, const char* savePath) {
    // Frame arguments are answered before the handle is looked up. The caller vouches for the
    // buffer's length.
    if (handle == nullptr || data == nullptr) return -1;
    if (cardfront::FrameBytes(width, height, format) == 0) return -3;
    return cardfront::WithCardHandle(
        handle,
        [&](void* live) {
            return cardfront::DetectCardInBuffer(live, data, std::numeric_limits<size_t>::max(), width, height, format,
                                                 left, top, right, bottom, cardPixels, cardWidth, cardHeight, quality,
                                                 facePixels, faceWidth, faceHeight, rotation, savePath);
        },
        -1);
}

} // extern "C"
