/*
 * Keeps one process-wide multiset of sids under a mutex: a Fetch inserts its sid when built and
 * erases a single copy when destroyed, and onItsWay reports whether any copy remains.
 */
#include "pictures_in_flight.h"

#include <utility>

namespace velmora::Utils {

PicturesInFlight& PicturesInFlight::shared() {
    static PicturesInFlight list;
    return list;
}

PicturesInFlight::Fetch::Fetch(PicturesInFlight& list, std::string sid) : list_(list), sid_(std::move(sid)) {
    std::lock_guard<std::mutex> lock(list_.mutex_);
    list_.sids_.insert(sid_);
}

PicturesInFlight::Fetch::~Fetch() {
    std::lock_guard<std::mutex> lock(list_.mutex_);
    list_.sids_.erase(list_.sids_.find(sid_));
}

bool PicturesInFlight::onItsWay(const std::string& sid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sids_.count(sid) > 0;
}

}  // namespace velmora::Utils
