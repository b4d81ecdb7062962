#pragma once

// The monitoring client's access token: authentication at the token endpoint with
// the client-credentials grant, renewal before the announced lifetime ends, and the
// state the connection check reads. The token lock guards the token's fields; it is
// taken inside the loop lock, never together with the handler lock, and the
// configuration lock is never taken under it.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

namespace velmora::Engine::Sync {

struct MonitoringRun;
struct TokenAnswer;

class MonitoringToken {
public:
    // Authenticates with the run's client secret over the run's service client.
    explicit MonitoringToken(const MonitoringRun& run);
    MonitoringToken(const MonitoringToken&) = delete;
    MonitoringToken& operator=(const MonitoringToken&) = delete;

    bool authenticate();
    bool refreshIfNeeded();
    // The service answered 401: the refused token is no longer used and the next
    // check renews it or authenticates afresh.
    void drop();
    // A token belongs to the service it came from: a new service client starts
    // without one.
    void forget();
    // Whether an access token is held. Never waits for the token lock.
    bool held() const { return has_token_; }

private:
    // Token state update from one accepted answer; the token lock is held.
    void install(const TokenAnswer& answer);

    const MonitoringRun& run_;
    std::mutex mutex_;
    std::string access_token_;
    std::atomic<bool> has_token_{false};  // read by the connection check without the lock
    long long expires_in_ = 0;
    long long refresh_expires_in_ = 0;
    std::string refresh_token_;
    std::string token_type_ = "Bearer";
    std::string session_state_;
    std::string scope_;
    std::chrono::system_clock::time_point expiry_;
};

}  // namespace velmora::Engine::Sync
