// Platform log interface (HiLog). Lines go to standard error, one whole line per call.
#ifndef HILOG_LOG_H
#define HILOG_LOG_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    LOG_APP = 0,
} LogType;

typedef enum {
    LOG_DEBUG = 3,
    LOG_INFO = 4,
    LOG_WARN = 5,
    LOG_ERROR = 6,
    LOG_FATAL = 7,
} LogLevel;

// printf-style format; "%{public}d", "%{private}s" and the like print as "%d", "%s".
int OH_LOG_Print(LogType type, LogLevel level, unsigned int domain, const char* tag, const char* fmt, ...);

// True when a line of this level would be printed (HILOG_LEVEL sets the lowest level, default DEBUG).
bool OH_LOG_IsLoggable(unsigned int domain, const char* tag, LogLevel level);

// Test hook: when set, every formatted line is also handed to it (whatever the level setting).
typedef void (*OH_LOG_TestHook)(LogLevel level, unsigned int domain, const char* tag, const char* msg, void* ctx);
void OH_LOG_SetTestHook(OH_LOG_TestHook hook, void* ctx);

#ifndef LOG_DOMAIN
#define LOG_DOMAIN 0
#endif
#ifndef LOG_TAG
#define LOG_TAG NULL
#endif

#define OH_LOG_DEBUG(type, ...) ((void)OH_LOG_Print((type), LOG_DEBUG, LOG_DOMAIN, LOG_TAG, __VA_ARGS__))
#define OH_LOG_INFO(type, ...) ((void)OH_LOG_Print((type), LOG_INFO, LOG_DOMAIN, LOG_TAG, __VA_ARGS__))
#define OH_LOG_WARN(type, ...) ((void)OH_LOG_Print((type), LOG_WARN, LOG_DOMAIN, LOG_TAG, __VA_ARGS__))
#define OH_LOG_ERROR(type, ...) ((void)OH_LOG_Print((type), LOG_ERROR, LOG_DOMAIN, LOG_TAG, __VA_ARGS__))
#define OH_LOG_FATAL(type, ...) ((void)OH_LOG_Print((type), LOG_FATAL, LOG_DOMAIN, LOG_TAG, __VA_ARGS__))

#ifdef __cplusplus
}
#endif

#endif // HILOG_LOG_H
