// Keeps the codec entry points visible when a library built with hidden
// visibility links the codec archive and re-exports them.
#pragma once

#if defined(_WIN32)
#define QM_CODECS_EXPORT
#else
#define QM_CODECS_EXPORT __attribute__((visibility("default")))
#endif
