// The argument helpers with weak Node-API references, for libraries that native programs load too.
#include "napi_support/napi_weak.h"

#include "napi_args.cpp"
