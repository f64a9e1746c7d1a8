// The shared argument helpers, built into libpresence with weak Node-API references.
#include "napi_weak.h"

#include "../../platform/napi/src/napi_args.cpp"
