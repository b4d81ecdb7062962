#pragma once

// The pictures a result feedback is still fetching from the module. The sale is
// committed to the queue before its picture is asked for (a slow camera must not
// hold the configuration lock), so for a moment the cloud worker can find the
// entry but not yet its picture file. It asks here whether the picture is still on
// its way, and waits for it, rather than send the sale without it for good.

#include <mutex>
#include <set>
#include <string>

namespace velmora::Utils {

class PicturesInFlight {
public:
    // The one list of the process: the routes fetch, the cloud worker asks.
    static PicturesInFlight& shared();

    // While a Fetch lives, the picture of its sid counts as on its way.
    class Fetch {
    public:
        Fetch(PicturesInFlight& list, std::string sid);
        ~Fetch();
        Fetch(const Fetch&) = delete;
        Fetch& operator=(const Fetch&) = delete;

    private:
        PicturesInFlight& list_;
        std::string sid_;
    };

    bool onItsWay(const std::string& sid) const;

private:
    mutable std::mutex mutex_;
    // A multiset: the same sid sent twice at once is on its way until both are done.
    std::multiset<std::string> sids_;
};

}  // namespace velmora::Utils
