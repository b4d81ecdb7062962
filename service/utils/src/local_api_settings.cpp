/*
 * Turns the agent's configuration map into the local API's settings: three body-size limits, bind
 * address, allowed browser origins and access token, each falling back to its default when absent
 * or unusable. The address, origin and token checks report a problem as false or as a message
 * instead of throwing.
 */
#include "local_api_settings.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <Poco/Exception.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetworkInterface.h>

#include "config_readers.h"

namespace velmora::Utils {

const std::vector<BodyLimitKey>& bodyLimitKeys() {
    // Built once on first use and then shared; each row is a byte limit with its default and the
    // inclusive range that limitValue accepts, capped at the signed 32-bit maximum.
    static const std::vector<BodyLimitKey> keys = {
        {kMaxJsonBodyKey, 1024 * 1024, 1024, 2147483647},
        {kMaxUploadKey, 512LL * 1024 * 1024, 1024, 2147483647},
        {kUploadBudgetKey, 1024LL * 1024 * 1024, 1024 * 1024, 2147483647},
    };
    return keys;
}

namespace {

using Config = std::unordered_map<std::string, Poco::Dynamic::Var>;

std::uint64_t limitValue(const Config& config, const BodyLimitKey& limit) {
    auto found = config.find(limit.key);
    // Anything but a plain integer gets the default, and booleans are turned away by their own
    // check. A value outside the range gets the default too, not the nearer bound: a value below
    // limit.min yields limit.defaultValue, not limit.min.
    if (found == config.end() || found->second.isEmpty() || !found->second.isInteger() ||
        found->second.isBoolean()) {
        return static_cast<std::uint64_t>(limit.defaultValue);
    }
    try {
        const std::int64_t value = found->second.convert<std::int64_t>();
        return static_cast<std::uint64_t>(value >= limit.min && value <= limit.max ? value
                                                                                   : limit.defaultValue);
    } catch (const std::exception&) {
        return static_cast<std::uint64_t>(limit.defaultValue);  // an unsigned value beyond the signed range
    }
}

// Searches the table by key text; an unknown key is a programming error and throws logic_error.
const BodyLimitKey& bodyLimitKey(const char* key) {
    for (const auto& limit : bodyLimitKeys()) {
        if (std::string(limit.key) == key) {
            return limit;
        }
    }
    throw std::logic_error(std::string("not a body limit: ") + key);
}

}  // namespace

bool isBindableAddress(const std::string& text) {
    Poco::Net::IPAddress address;
    return !text.empty() && Poco::Net::IPAddress::tryParse(text, address);
}

std::vector<Poco::Net::IPAddress> addressesOfThisHost() {
    std::vector<Poco::Net::IPAddress> addresses;
    try {
        // Both filters are off, so interfaces that are down or have no IP address are listed too,
        // and an address stays recognised while its link is down.
        for (const auto& [index, interface] : Poco::Net::NetworkInterface::map(false, false)) {
            for (const auto& entry : interface.addressList()) {
                addresses.push_back(entry.get<Poco::Net::NetworkInterface::IP_ADDRESS>());
            }
        }
    } catch (const Poco::Exception&) {
        // No list of interfaces: only the addresses every computer has.
    }
    return addresses;
}

bool isAddressOfThisHost(const std::string& text, const std::vector<Poco::Net::IPAddress>& addresses) {
    Poco::Net::IPAddress address;
    if (text.empty() || !Poco::Net::IPAddress::tryParse(text, address)) {
        return false;
    }
    // The wildcard and loopback addresses are accepted without looking at the interface list, so
    // they still pass when that list could not be read.
    if (address.isWildcard() || address.isLoopback()) {
        return true;
    }
    return std::find(addresses.begin(), addresses.end(), address) != addresses.end();
}

bool isAddressOfThisHost(const std::string& text) {
    return isAddressOfThisHost(text, addressesOfThisHost());
}

std::vector<std::string> splitOriginList(const std::string& text) {
    std::vector<std::string> origins;
    std::string current;
    // The appended comma flushes the last piece. Runs of separators make no empty entries, so "a,
    // ,b" gives two origins.
    for (char c : text + ",") {
        if (c == ',' || c == ' ' || c == '\t') {
            if (!current.empty()) {
                origins.push_back(current);
            }
            current.clear();
        } else {
            current += c;
        }
    }
    return origins;
}

std::string originProblem(const std::string& origin) {
    std::string rest;
    for (const char* scheme : {"http://", "https://"}) {
        if (origin.rfind(scheme, 0) == 0) {
            rest = origin.substr(std::string(scheme).size());
        }
    }
    if (rest.empty()) {
        return "expected an origin such as http://host:port, got \"" + origin + "\"";
    }
    // Browsers send the origin without a path or a trailing slash, so an entry
    // with one would never match.
    for (unsigned char c : rest) {
        if (!std::isalnum(c) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']') {
            return "an origin is scheme, host and port only, got \"" + origin + "\"";
        }
    }
    return {};
}

std::string tokenProblem(const std::string& token) {
    for (unsigned char c : token) {
        // Refuses control bytes, the space, DEL and every non-ASCII byte; an empty token passes
        // this check.
        if (c <= ' ' || c > '~') {
            return "a token is printable ASCII without blanks";
        }
    }
    return {};
}

LocalApiSettings readLocalApiSettings(const Config& config) {
    LocalApiSettings settings{};
    settings.maxJsonBodyBytes = limitValue(config, bodyLimitKey(kMaxJsonBodyKey));
    settings.maxUploadBytes = limitValue(config, bodyLimitKey(kMaxUploadKey));
    settings.uploadBudgetBytes = limitValue(config, bodyLimitKey(kUploadBudgetKey));
    settings.bindAddress = kDefaultBindAddress;
    auto bind = config.find(kBindAddressKey);
    // A value that is not a string, or not an IP literal, silently keeps the default.
    if (bind != config.end() && bind->second.isString() && isBindableAddress(bind->second.toString())) {
        settings.bindAddress = bind->second.toString();
    }
    auto origins = config.find(kAllowedOriginsKey);
    if (origins != config.end() && origins->second.isString()) {
        settings.allowedOrigins = splitOriginList(origins->second.extract<std::string>());
    }
    // Any value at all asks for a token: a value the agent cannot read never opens the API.
    auto token = config.find(kApiTokenKey);
    if (token != config.end() && !token->second.isEmpty()) {
        settings.token = token->second.convert<std::string>();
    }
    return settings;
}

bool readMonitoringTlsVerify(const Config& config) {
    if (config.find(kMonitoringTlsVerifyKey) == config.end()) {
        return false;
    }
    // readConfigBool gets a one-entry copy, and any exception counts as false, so a malformed flag
    // turns verification off instead of raising.
    Config copy{{kMonitoringTlsVerifyKey, config.at(kMonitoringTlsVerifyKey)}};
    try {
        return readConfigBool(copy, kMonitoringTlsVerifyKey);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace velmora::Utils
