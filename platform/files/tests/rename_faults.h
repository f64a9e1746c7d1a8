// The test program's own renames, links, lstats, locks and mkdirs (files_test.cpp), which fail or
// call a hook on purpose; shared by the tests of platform_files_test.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>

namespace rename_faults {
extern std::set<std::string> blocked; // a rename from or to one of these fails with EPERM
extern int failFrom;                  // from this call on (counted from 1) every rename fails; 0: none
extern int calls;
extern bool noExchange;  // the file system cannot exchange two names
extern bool noNoReplace; // ... nor rename without replacing
extern bool allThreads;  // otherwise only renames of threads that set mine
extern thread_local bool mine;
extern std::function<void(const char*)> before;      // called with the target before each counted rename
extern std::function<void(const char*)> after;       // ... and after each one made
extern std::function<void(const char*)> beforeMkdir; // called with the path before each mkdir
extern std::function<void(const char*)> afterMkdir;  // ... and after each one that made a folder
extern std::function<void(const char*)> beforeLink;  // called with the target before each link
extern std::function<void()> beforeLock;             // called before each exclusive flock
extern std::string lastFrom;                         // the source of the rename being made
extern std::set<std::string> unseen;                 // an lstat of one of these fails with EIO
extern std::atomic<long> lstats;                     // lstat calls made
extern std::map<std::string, int> unlinkable;        // a link to one of these fails with this errno

void Reset();
} // namespace rename_faults
