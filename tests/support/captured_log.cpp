/*
 * Captures what the agent's logger writes by attaching a sink that copies each record's level name
 * and message into a store shared with the owning CapturedLog. The constructor adds that sink to
 * the logger and the destructor takes it out again, while the readers copy the lines under the
 * store's mutex and count over the copy. ScopedLogDirectory points the process-wide logger at a
 * directory, and on destruction strips its sinks and resets its level and flush policy.
 */
#include "captured_log.h"

#include <algorithm>

#include <spdlog/sinks/base_sink.h>

#include "logger.h"

namespace orvix::test {

// Held through shared_ptr by both the CapturedLog and its sink, so the store lives as long as
// either of them.
struct CapturedLog::Store {
    mutable std::mutex mutex;
    std::vector<LogLine> lines;
};

namespace {

class StoreSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit StoreSink(std::shared_ptr<CapturedLog::Store> store) : store_(std::move(store)) {}

protected:
    // Only the payload is kept, without timestamp or logger name, so the counts compare against
    // the message text as logged. base_sink already serialises calls here; the store's own mutex
    // guards against lines() and clear() on the test thread.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        LogLine line;
        const auto levelName = spdlog::level::to_string_view(msg.level);
        line.level.assign(levelName.data(), levelName.size());
        line.text.assign(msg.payload.data(), msg.payload.size());
        std::lock_guard<std::mutex> lock(store_->mutex);
        store_->lines.push_back(std::move(line));
    }
    // Nothing is buffered, so there is nothing to flush.
    void flush_() override {}

private:
    std::shared_ptr<CapturedLog::Store> store_;
};

}  // namespace

// store_ is declared before sink_, so it is built first and the sink receives a live store.
CapturedLog::CapturedLog() : store_(std::make_shared<Store>()), sink_(std::make_shared<StoreSink>(store_)) {
    velmora::Engine::Logging::log().sinks().push_back(sink_);
}

CapturedLog::~CapturedLog() {
    auto& sinks = velmora::Engine::Logging::log().sinks();
    // Erase-remove by pointer equality drops only this instance's sink and leaves the others
    // attached.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
}

// Returns a copy, so callers iterate without holding the lock while the logger keeps writing.
std::vector<LogLine> CapturedLog::lines() const {
    std::lock_guard<std::mutex> lock(store_->mutex);
    return store_->lines;
}

// Exact match: "started" does not count a line reading "started twice".
size_t CapturedLog::count(const std::string& text) const {
    const auto all = lines();
    return static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [&](const LogLine& line) { return line.text == text; }));
}

size_t CapturedLog::count(const std::string& level, const std::string& text) const {
    const auto all = lines();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const LogLine& line) {
        return line.level == level && line.text == text;
    }));
}

// An empty fragment matches every line, since find("") returns 0.
size_t CapturedLog::countContaining(const std::string& fragment) const {
    const auto all = lines();
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const LogLine& line) {
        return line.text.find(fragment) != std::string::npos;
    }));
}

ScopedLogDirectory::ScopedLogDirectory(const std::string& directory) {
    velmora::Engine::Logging::Logger::GetInstance().Initialize(directory);
}

ScopedLogDirectory::~ScopedLogDirectory() {
    // The logger cannot be taken back to the one before Initialize; without its
    // sinks, at the level and flush policy spdlog starts with, it behaves the same.
    auto& logger = velmora::Engine::Logging::log();
    logger.sinks().clear();
    logger.set_level(spdlog::level::info);
    logger.flush_on(spdlog::level::off);
}

void CapturedLog::clear() {
    std::lock_guard<std::mutex> lock(store_->mutex);
    store_->lines.clear();
}

}  // namespace orvix::test
