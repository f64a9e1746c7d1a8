// The card-front methods of the "glyphscan" module: script handles are ids of live card aligners,
// detection results become one object with base64 images.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "cardfront/CardAlignment.h"
#include "cardfront/card_front_api.h"
#include "codecs/base64.h"
#include "glyphscan_methods.h"
#include "napi_support/napi_args.h"

namespace glyphscan {
namespace {

// Buffers handed out by the card-front calls are released with std::free through Buffer.
struct FreeDeleter {
    void operator()(unsigned char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char, FreeDeleter>;

// Base64 of the JPEG of rows x columns BGR pixels; "" when encoding fails.
std::string JpegText(const unsigned char* pixels, int rows, int columns, int quality) {
    // After a successful encode, owned frees the JPEG on every return path; callers pass height as
    // rows and width as columns.
    unsigned char* jpeg = nullptr;
    size_t size = 0;
    if (!cardfront::EncodeBgrToJpeg(pixels, rows, columns, quality, &size, &jpeg)) return std::string();
    const Buffer owned(jpeg);
    return base64_encode(owned.get(), size);
}

struct Detection {
    // Stays -1 until a detection runs; a null buffer or a zero size means no image.
    int code = -1;
    Buffer card, face;
    int cardWidth = 0, cardHeight = 0, faceWidth = 0, faceHeight = 0;
    float quality = 0.f;
};

void SetInt(napi_env env, napi_value object, const char* name, int32_t value) {
    napi_set_named_property(env, object, name, napi_support::MakeInt32(env, value));
}

void SetText(napi_env env, napi_value object, const char* name, const std::string& text) {
    napi_set_named_property(env, object, name, napi_support::MakeString(env, text));
}

// Images appear only for code 0 with a buffer and positive sizes. The card is given as raw pixels
// in base64 (width × height × 3 bytes, so 640×400 gives 768000) and as a JPEG at the capture
// quality; the face is a JPEG at 100. Sizes, code and score are always set, and an object that
// cannot be made gives undefined.
napi_value DetectionObject(napi_env env, const Detection& d) {
    napi_value object = nullptr;
    if (napi_create_object(env, &object) != napi_ok) return napi_support::Undefined(env);
    if (d.code == 0 && d.card && d.cardWidth > 0 && d.cardHeight > 0) {
        const size_t bytes = static_cast<size_t>(d.cardWidth) * static_cast<size_t>(d.cardHeight) * 3;
        SetText(env, object, "cardBgrData", base64_encode(d.card.get(), bytes));
        SetText(env, object, "cardImageData", JpegText(d.card.get(), d.cardHeight, d.cardWidth, CaptureQuality()));
    }
    if (d.code == 0 && d.face && d.faceWidth > 0 && d.faceHeight > 0)
        SetText(env, object, "faceImageData", JpegText(d.face.get(), d.faceHeight, d.faceWidth, 100));
    SetInt(env, object, "errorCode", d.code);
    SetInt(env, object, "cardImageWidth", d.cardWidth);
    SetInt(env, object, "cardImageHeight", d.cardHeight);
    napi_set_named_property(env, object, "qualityScore", napi_support::MakeDouble(env, d.quality));
    SetInt(env, object, "faceImageWidth", d.faceWidth);
    SetInt(env, object, "faceImageHeight", d.faceHeight);
    return object;
}

} // namespace

// Arguments are a model folder, a text, and two strings that are read but not used. A nonzero
// create code gives id 0 after destroying any partial handle. After registering, the local pointer
// is cleared so the catch cannot destroy what the registry now holds. An exception gives id 0 and
// last error -1.
napi_value qmCreateCardHandle(napi_env env, napi_callback_info info) {
    napi_value argv[4];
    napi_support::GetArgs(env, info, argv, 4);
    void* handle = nullptr;
    try {
        const std::string folder = napi_support::ToUtf8(env, argv[0]);
        const std::string text = napi_support::ToUtf8(env, argv[1]);
        napi_support::ToUtf8(env, argv[2]); // read, not used
        napi_support::ToUtf8(env, argv[3]);
        const int code = createCardHandle(&handle, folder.c_str(), text.c_str());
        SetLastErrorCode(code);
        if (code != 0) {
            if (handle != nullptr) destroyCardHandle(&handle);
            return napi_support::MakeInt64(env, 0);
        }
        const int64_t id = cardfront::RegisterCardHandle(handle);
        handle = nullptr;
        return napi_support::MakeInt64(env, id);
    } catch (...) {
        if (handle != nullptr) destroyCardHandle(&handle);
        SetLastErrorCode(-1);
        return napi_support::MakeInt64(env, 0);
    }
}

napi_value qmSetCardType(napi_env env, napi_callback_info info) {
    napi_value argv[2];
    napi_support::GetArgs(env, info, argv, 2);
    const int64_t id = napi_support::ToInt64(env, argv[0]);
    const int32_t asked = napi_support::ToInt32(env, argv[1]);
    // Any request other than 1 or 2 sets type 0.
    const int type = asked == 2 ? 2 : asked == 1 ? 1 : 0;
    const int code = cardfront::WithCardHandleId(
        id, [type](void* handle) { return static_cast<cardfront::CardAlignment*>(handle)->setCardType(type); }, -1);
    return napi_support::MakeInt32(env, code);
}

// Arguments are an id, the frame bytes, eight integers (the first seven precede the output
// pointers, the last follows them) and a save path, which is passed as null when empty. A frame
// without data keeps code -1.
napi_value qmDetectCard(napi_env env, napi_callback_info info) {
    napi_value argv[11];
    napi_support::GetArgs(env, info, argv, 11);
    Detection d;
    try {
        const int64_t id = napi_support::ToInt64(env, argv[0]);
        const napi_support::ArrayBufferView frame = napi_support::ToBytes(env, argv[1]);
        int32_t n[8];
        for (int k = 0; k < 8; ++k) n[k] = napi_support::ToInt32(env, argv[2 + k]);
        const std::string savePath = napi_support::ToUtf8(env, argv[10]);
        if (frame.data != nullptr) {
            // Holds the handle for the call: a destroy from another thread waits for it.
            unsigned char* card = nullptr;
            unsigned char* face = nullptr;
            d.code = cardfront::WithCardHandleId(
                id,
                [&](void* handle) {
                    return cardfront::DetectCardInBuffer(handle, static_cast<const char*>(frame.data), frame.length,
                                                         n[0], n[1], n[2], n[3], n[4], n[5], n[6], &card, &d.cardWidth,
                                                         &d.cardHeight, &d.quality, &face, &d.faceWidth, &d.faceHeight,
                                                         n[7], savePath.empty() ? nullptr : savePath.c_str());
                },
                -1);
            // Adopted right away so the buffers are freed whatever happens next.
            d.card.reset(card);
            d.face.reset(face);
        }
        if (d.code != 0) { // a failure reports no sizes and no images
            const int code = d.code;
            d = Detection();
            d.code = code;
        }
        return DetectionObject(env, d);
    } catch (...) {
        try {
            return DetectionObject(env, Detection{});
        } catch (...) {
            return nullptr;
        }
    }
}

napi_value qmGetCardFrontVersion(napi_env env, napi_callback_info) {
    // Zero-filled so the result is "" when nothing is written.
    char version[16] = {};
    getCardFrontVersion(version);
    return napi_support::MakeString(env, version);
}

napi_value qmDestroyCardHandle(napi_env env, napi_callback_info info) {
    napi_value argv[1];
    napi_support::GetArgs(env, info, argv, 1);
    // TakeCardHandle removes the id from the registry first. An unknown id sets last error -2;
    // otherwise the last error is the destroy code.
    void* handle = cardfront::TakeCardHandle(napi_support::ToInt64(env, argv[0]));
    SetLastErrorCode(handle != nullptr ? destroyCardHandle(&handle) : -2);
    return napi_support::Undefined(env);
}

} // namespace glyphscan
