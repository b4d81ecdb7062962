/*
 * Turns the configuration map into the storage limits the agent enforces. Each limit has one table
 * entry with its key, its default and the smallest and largest value accepted. A value that is
 * missing, empty, not an integer or out of range gives the default, not the nearest bound.
 * readStorageLimits looks each entry up by key and scales the images budget from MiB to bytes.
 */
#include "storage_limits.h"

namespace velmora::Utils {

const std::vector<StorageLimitKey>& storageLimitKeys() {
    // The budget is counted in MiB: the configurations table reloads an "int" row
    // as a 32-bit value, and a byte count of a few GiB would not fit.
    static const std::vector<StorageLimitKey> keys = {
        {kImagesFolderBudgetKey, 2048, 1, 1024 * 1024},   {kRecognitionQueueCapKey, 100000, 1, 10000000},
        {kAlertQueueCapKey, 10000, 1, 1000000},           {kLogRetentionDaysKey, 90, 1, 3650},
        {kPictureUploadMaxWaitKey, 86400, 0, 30 * 86400},
    };
    return keys;
}

namespace {

// A string such as "500" is not an integer Var and so gives the default; a recognition queue cap
// of 0 is below its minimum of 1 and gives 100000.
std::int64_t limitValue(const std::unordered_map<std::string, Poco::Dynamic::Var>& config,
                        const StorageLimitKey& limit) {
    auto found = config.find(limit.key);
    if (found == config.end() || found->second.isEmpty() || !found->second.isInteger()) {
        return limit.defaultValue;
    }
    try {
        std::int64_t value = found->second.convert<std::int64_t>();
        return value >= limit.min && value <= limit.max ? value : limit.defaultValue;
    } catch (const std::exception&) {
        return limit.defaultValue;  // an unsigned value beyond the signed range
    }
}

// Matched by text, so any pointer to the same name finds the entry; a name not in the table
// throws.
const StorageLimitKey& storageLimitKey(const char* key) {
    for (const auto& limit : storageLimitKeys()) {
        if (std::string(limit.key) == key) {
            return limit;
        }
    }
    throw std::logic_error(std::string("not a storage limit: ") + key);
}

}  // namespace

StorageLimits readStorageLimits(const std::unordered_map<std::string, Poco::Dynamic::Var>& config) {
    StorageLimits limits{};
    // Cast to 64 bits before scaling: the default 2048 MiB is 2147483648 bytes, past the 32-bit
    // range, and the largest, 1048576 MiB, is 2^40 bytes.
    limits.imagesFolderBudgetBytes =
        static_cast<std::uint64_t>(limitValue(config, storageLimitKey(kImagesFolderBudgetKey))) * 1024 * 1024;
    // The int casts cannot truncate: no maximum in the table for these keys exceeds 10000000.
    limits.recognitionQueueCap =
        static_cast<int>(limitValue(config, storageLimitKey(kRecognitionQueueCapKey)));
    limits.alertQueueCap = static_cast<int>(limitValue(config, storageLimitKey(kAlertQueueCapKey)));
    limits.logRetentionDays = static_cast<int>(limitValue(config, storageLimitKey(kLogRetentionDaysKey)));
    limits.pictureUploadMaxWaitSeconds = limitValue(config, storageLimitKey(kPictureUploadMaxWaitKey));
    return limits;
}

}  // namespace velmora::Utils
