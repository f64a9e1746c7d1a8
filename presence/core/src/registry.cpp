/*
 * Tracks which detector pointers are live and how many calls are running on each, so that a
 * release can wait for them to finish. Add puts in an entry, each Lease raises the count of a live
 * handle and its destructor lowers it again. RemoveAndWait erases the entry, moves a nonzero count
 * into leaving, and blocks until the last lease on that handle drops the count to zero, erases it
 * and notifies. One mutex in the never-destroyed table guards both maps.
 */
#include "registry.h"

namespace qmFaceDetTrack {
namespace registry {
namespace {

struct Table {
    std::mutex mutex;
    std::condition_variable released;
    std::unordered_map<const void*, Entry> live;
    // Handles removed from the table whose calls have not all returned yet.
    std::unordered_map<const void*, int> leaving;
};

Table& table() {
    static Table* t = new Table; // never destroyed: calls may run during process exit
    return *t;
}

} // namespace

void Add(FaceDetTrack_Impl* det) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Adding a pointer again resets its count to zero and gives it a new call mutex.
    t.live[det] = Entry{};
}

bool Contains(const void* handle) {
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.live.count(handle) != 0;
}

bool RemoveAndWait(FaceDetTrack_Impl* det) {
    Table& t = table();
    std::unique_lock<std::mutex> lock(t.mutex);
    auto it = t.live.find(det);
    if (it == t.live.end()) return false;
    const int in_flight = it->second.in_flight;
    t.live.erase(it);
    if (in_flight > 0) {
        t.leaving[det] = in_flight;
        // The wait releases the mutex so that lease destructors can run, and the predicate covers
        // spurious wakeups.
        t.released.wait(lock, [&] { return t.leaving.count(det) == 0; });
    }
    return true;
}

Lease::Lease(const void* handle) {
    if (handle == nullptr) return;
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.live.find(handle);
    if (it == t.live.end()) return;
    ++it->second.in_flight;
    call_mutex_ = it->second.call_mutex;
    det_ = static_cast<FaceDetTrack_Impl*>(const_cast<void*>(handle));
}

Lease::~Lease() {
    if (det_ == nullptr) return;
    Table& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.live.find(det_);
    if (it != t.live.end()) {
        --it->second.in_flight;
        return;
    }
    auto gone = t.leaving.find(det_);
    // Only the lease that drops the count to zero wakes the waiting releaser.
    if (gone != t.leaving.end() && --gone->second == 0) {
        t.leaving.erase(gone);
        t.released.notify_all();
    }
}

} // namespace registry
} // namespace qmFaceDetTrack
