// Placeholders for the card-front methods until the card-front glue lands.
#include "glyphscan_methods.h"

#include "napi_support/napi_args.h"

namespace glyphscan {

// Each stub ignores its arguments: the handle id is 0, the type setter reports -1, the version is
// empty and the other calls return undefined.
napi_value qmCreateCardHandle(napi_env env, napi_callback_info) { return napi_support::MakeInt64(env, 0); }
napi_value qmSetCardType(napi_env env, napi_callback_info) { return napi_support::MakeInt32(env, -1); }
napi_value qmDetectCard(napi_env env, napi_callback_info) { return napi_support::Undefined(env); }
napi_value qmGetCardFrontVersion(napi_env env, napi_callback_info) { return napi_support::MakeString(env, ""); }
napi_value qmDestroyCardHandle(napi_env env, napi_callback_info) { return napi_support::Undefined(env); }

}  // namespace glyphscan
