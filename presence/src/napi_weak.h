// The Node-API entry points libpresence uses, declared weak: inside node they resolve to the
// runtime; a native program links and runs without them (the module is then not registered).
#pragma once

#include <node_api.h>

#pragma weak napi_module_register
#pragma weak napi_create_double
#pragma weak napi_create_int32
#pragma weak napi_create_int64
#pragma weak napi_create_object
#pragma weak napi_create_string_utf8
#pragma weak napi_define_properties
#pragma weak napi_get_arraybuffer_info
#pragma weak napi_get_cb_info
#pragma weak napi_get_undefined
#pragma weak napi_get_value_bool
#pragma weak napi_get_value_double
#pragma weak napi_get_value_int32
#pragma weak napi_get_value_int64
#pragma weak napi_get_value_string_utf8
#pragma weak napi_set_named_property
