// The methods of the "glyphscan" script module and the module state they share.
// The names in this header are part of the library's interface: do not rename them.
//
// Every method reads its arguments by position, returns a script value (or nothing) and lets no
// exception out. Node-API references are weak (napi_weak.h), so native programs load the library
// too. The card-front methods live beside the card-front interface; the rest in
// glyphscan_napi.cpp, which also holds the method table and the module registration.
#pragma once

#include "napi_support/napi_weak.h"

#include <cstdint>

namespace glyphscan {

// Card front: handles are ids of live card aligners.
napi_value qmCreateCardHandle(napi_env env, napi_callback_info info);
napi_value qmSetCardType(napi_env env, napi_callback_info info);
napi_value qmDetectCard(napi_env env, napi_callback_info info);
napi_value qmGetCardFrontVersion(napi_env env, napi_callback_info info);
napi_value qmDestroyCardHandle(napi_env env, napi_callback_info info);

// Bank and ID recognizers, last error, capture quality, NV21 to JPEG.
napi_value qmInitBankCardRecognizer(napi_env env, napi_callback_info info);
napi_value qmBankCardRecognize(napi_env env, napi_callback_info info);
napi_value qmReleaseBankCardRecognizer(napi_env env, napi_callback_info info);
napi_value qmInitIdCardRecognizer(napi_env env, napi_callback_info info);
napi_value qmIdCardRecognize(napi_env env, napi_callback_info info);
napi_value qmReleaseIdCardRecognizer(napi_env env, napi_callback_info info);
napi_value qmGetLastErrorCode(napi_env env, napi_callback_info info);
napi_value qmClearLastErrorCode(napi_env env, napi_callback_info info);
napi_value qmGetBankCardOcrVersion(napi_env env, napi_callback_info info);
napi_value qmGetIdCardOcrVersion(napi_env env, napi_callback_info info);
napi_value qmSetCaptureImgQuality(napi_env env, napi_callback_info info);
napi_value qmNV21ToJPG(napi_env env, napi_callback_info info);

// Module state: the last error code (0 at load) and the JPEG quality of the card image (100 at
// load). Atomic: script threads of one process (node workers) share them.
int32_t LastErrorCode();
void SetLastErrorCode(int32_t code);
int32_t CaptureQuality();

} // namespace glyphscan
