// The Node-API entry points a script module library uses, declared weak: inside node they resolve
// to the runtime; a native program links and runs the library without them (its module is then
// not registered, since napi_module_register is null).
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
#pragma weak napi_get_dataview_info
#pragma weak napi_get_typedarray_info
#pragma weak napi_is_arraybuffer
#pragma weak napi_is_dataview
#pragma weak napi_is_typedarray
#pragma weak napi_get_cb_info
#pragma weak napi_get_undefined
#pragma weak napi_get_value_bool
#pragma weak napi_get_value_double
#pragma weak napi_get_value_int32
#pragma weak napi_get_value_int64
#pragma weak napi_get_value_string_utf8
#pragma weak napi_set_named_property
#pragma weak napi_typeof
