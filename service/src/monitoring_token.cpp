// Authentication at the token endpoint with the client-credentials grant, renewal
// before the announced lifetime ends, and the token's state for the connection check.
#include "monitoring_token.h"

#include <stdexcept>

#include <boost/json.hpp>

#include "logger.h"
#include "monitoring_documents.h"
#include "monitoring_run.h"

namespace velmora::Engine::Sync {

namespace {

using Logging::log;

// Both authentication and renewal post their form to this path over the run's service client.
const std::string kTokenPath = "/auth/realms/Velmora/protocol/openid-connect/token";
// Renewal falls due this long before the announced lifetime ends.
constexpr long long kRenewalMarginSeconds = 60;

boost::json::object tokenForm(const std::string& clientSecret, const std::string* refreshToken) {
    boost::json::object form;
    form["grant_type"] = "client_credentials";
    // The client id is fixed; only the secret comes from the run. A refresh token, when passed, is
    // added to the same client-credentials form.
    form["client_id"] = "device";
    form["client_secret"] = clientSecret;
    if (refreshToken != nullptr) {
        form["refresh_token"] = *refreshToken;
    }
    return form;
}

}  // namespace

MonitoringToken::MonitoringToken(const MonitoringRun& run) : run_(run) {}

void MonitoringToken::install(const TokenAnswer& answer) {
    access_token_ = answer.access_token;
    expires_in_ = answer.expires_in;
    refresh_expires_in_ = answer.refresh_expires_in;
    refresh_token_ = answer.refresh_token;
    scope_ = answer.scope;
    session_state_ = answer.session_state;
    token_type_ = answer.token_type;
    // For example, expires_in 300 sets the expiry 240 s from now. An announced lifetime of 60 s or
    // less puts the expiry at or before now, so the next check renews at once.
    expiry_ =
        std::chrono::system_clock::now() + std::chrono::seconds(answer.expires_in - kRenewalMarginSeconds);
    run_.client->setAuthToken(access_token_);
    // An answer with an empty access token is still installed, but counts as no token held.
    has_token_ = !access_token_.empty();
}

bool MonitoringToken::authenticate() {
    // A non-200 status is thrown and caught by this same try. Every failure therefore ends in the
    // info line and false, and the caller tries again on its next loop.
    try {
        const auto response = run_.client->PostForm(kTokenPath, tokenForm(run_.client_secret, nullptr));
        if (response.status == 200) {
            if (response.body.empty()) {
                log().error("Empty response from auth server");
                return false;
            }
            const TokenAnswer answer = readTokenAnswer(response.body);
            log().info("Access token received and have size: {}", answer.access_token.size());
            // The lock is taken only to install the answer, not around the request.
            std::lock_guard<std::mutex> lock(mutex_);
            install(answer);
            return true;
        }
        log().warn("Auth error, http response code: {}, reason: {}", response.status, response.reason);
        throw std::runtime_error("Authentication failed: " + response.reason);
    } catch (const std::exception& error) {
        log().info("Failed to auth: {}, try again on the next loop...", Logging::reasonOf(error));
        return false;
    }
}

bool MonitoringToken::refreshIfNeeded() {
    // With no token yet, this authenticates at once, without holding the lock that install inside
    // authenticate takes.
    if (access_token_.empty()) {
        return authenticate();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (std::chrono::system_clock::now() < expiry_) {
        return true;
    }
    if (refresh_token_.empty()) {
        // The client-credentials grant hands out no refresh token: a new token is a
        // new authentication.
        lock.unlock();
        return authenticate();
    }
    // The renewal request is sent while the token lock is held, so a concurrent check waits for
    // it.
    const auto response = run_.client->PostForm(kTokenPath, tokenForm(run_.client_secret, &refresh_token_));
    if (response.status == 200) {
        install(readTokenAnswer(response.body));
        return true;
    }
    log().warn("refresh token fails with http code: {}, reason: {}, try to authenticate() again...",
               response.status, response.reason);
    lock.unlock();
    return authenticate();
}

void MonitoringToken::drop() {
    {
        // Expired at once: the next token check renews it with the refresh token, if
        // there is one, or authenticates afresh.
        std::lock_guard<std::mutex> lock(mutex_);
        has_token_ = false;
        // A default time point lies in the past, so refreshIfNeeded's expiry test fails and it
        // renews. The access token is kept, so that renewal path is taken rather than a first
        // authentication.
        expiry_ = {};
    }
    run_.client->clearAuthToken();
    log().warn("The service refused the access token (401); renewing it at the next iteration;");
}

void MonitoringToken::forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    // With the access token empty, the next refreshIfNeeded authenticates afresh, whatever refresh
    // token is still held.
    access_token_.clear();
    has_token_ = false;
    expiry_ = {};
}

}  // namespace velmora::Engine::Sync
