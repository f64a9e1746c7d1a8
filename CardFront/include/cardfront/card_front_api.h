// Card-front interface: find a card in one raw camera frame, straighten it and hand out its pixels.
// The names in this header are part of the library's interface: do not rename them.
//
// The handle is an opaque pointer to one card aligner. Output pixel buffers are malloc'ed, hold
// rows x columns x channels bytes without padding and belong to the caller, who frees them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include <opencv2/core.hpp>

#include "cardfront/frame_limits.h"

#define CARDFRONT_API __attribute__((visibility("default")))

extern "C" {

// 0; -2 null handle pointer ("handle can not be null." on standard output) or face detector not
// loaded; -3 a card model not loaded. The handle is written whenever handle is not null, also on
// failure; release it with destroyCardHandle.
CARDFRONT_API int createCardHandle(void** handle, const char* modelFolder, const char* text);

// 0; -1 null pointer; -2 the handle variable holds null or a handle that is not live (destroyed
// already). Waits until the calls running on the handle have returned, then sets the variable to
// null.
CARDFRONT_API int destroyCardHandle(void** handle);

// 0 (any type is taken: 0 ID front, 1 ID back, 2 bank card, others find nothing); -1 null or not
// a live handle.
CARDFRONT_API int setCardType(void** handle, int cardType);

// Writes the version text with its terminating zero (15 bytes). 0; -1 null buffer.
CARDFRONT_API int getCardFrontVersion(char* buffer);

// Formats: 0 gray, 1 BGR, 2 BGRA, 3 YUV interleaved, 4 NV21, 5 NV12 (even sizes). Rotation 1, 2,
// 3 turn the frame by 90, 180, 270 degrees; the region (right and bottom inclusive) is in the
// turned frame. Codes: 0; -1 null handle or data; -2 region empty or outside; -3 bad format or
// size; -4 no card edges; -5 no number box; -6 not the expected side; -9 text not clear or no
// portrait. No output buffer is allocated on failure. A handle that is not live gives -1. Calls on
// one handle from several threads run one at a time; different handles run side by side.
// savePath (null or empty: none) gets the turned frame, encoded by its extension and put in place
// whole; that save is best effort: its failure changes neither the code nor the file.
CARDFRONT_API int detectCard(void* handle, const char* data, int width, int height, int format, int left, int top,
                             int right, int bottom, unsigned char** cardPixels, int* cardWidth, int* cardHeight,
                             float* quality, unsigned char** facePixels, int* faceWidth, int* faceHeight, int rotation,
                             const char* savePath);
}

// Exported under its plain name beside the C functions: turns source by angle degrees (positive:
// counter-clockwise as displayed) about its centre onto a canvas that holds the whole turned image.
// source and destination may be the same image; the result never shares memory with source.
// Angles are taken modulo 360; an angle that is not finite (NaN, infinity) gives an empty destination,
// and so does a turned image with a side above kMaxFrameSide (checked before anything is allocated).
CARDFRONT_API void TransformByAngle(cv::Mat& source, float angle, cv::Mat& destination);

namespace cardfront {

enum CardImageFormat {
    kFormatGray = 0,
    kFormatBgr = 1,
    kFormatBgra = 2,
    kFormatYuv = 3,
    kFormatNv21 = 4,
    kFormatNv12 = 5,
};

extern const char kCardFrontVersion[];

// Bytes a frame of that size and format needs, counted in 64 bits; 0 when the format is unknown,
// a size is not above 0 or above kMaxFrameSide, or NV21/NV12 sizes are odd.
uint64_t FrameBytes(int width, int height, int format);

// detectCard on a buffer of known length: a buffer shorter than the frame gives -3. Takes no lock:
// the caller holds the aligner (WithCardHandle for a handle of createCardHandle).
int DetectCardInBuffer(void* handle, const char* data, size_t length, int width, int height, int format, int left,
                       int top, int right, int bottom, unsigned char** cardPixels, int* cardWidth, int* cardHeight,
                       float* quality, unsigned char** facePixels, int* faceWidth, int* faceHeight, int rotation,
                       const char* savePath);

// JPEG of rows x columns BGR pixels at the quality; on success a malloc'ed copy of the bytes in
// *out and their count in *outSize. False (nothing stored) when encoding fails.
bool EncodeBgrToJpeg(const unsigned char* pixels, int rows, int columns, int quality, size_t* outSize,
                     unsigned char** out);

// fn(handle) while the handle made by createCardHandle is held: under its call lock, with
// destroyCardHandle waiting for the return. absent when the handle (or the id's handle) is not live.
int WithCardHandle(void* handle, const std::function<int(void*)>& fn, int absent);
int WithCardHandleId(int64_t id, const std::function<int(void*)>& fn, int absent);

// Script-side handles: ids of live card aligners, never reused. 0 is never an id. Destroying a
// handle forgets its ids.
int64_t RegisterCardHandle(void* handle);
// The handle of a live id, or null.
void* FindCardHandle(int64_t id);
// Forgets the id and gives its handle back (null for an unknown id).
void* TakeCardHandle(int64_t id);

} // namespace cardfront
