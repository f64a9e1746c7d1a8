// The Node-API entry points libpresence uses, declared weak (the list is shared with the other
// script module libraries): inside node they resolve to the runtime; a native program links and
// runs without them (the module is then not registered).
#pragma once

#include "napi_support/napi_weak.h"
