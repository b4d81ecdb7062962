#include "agent_process.h"

#include <atomic>
#include <csignal>
#include <ctime>

#include <unistd.h>

#include <Poco/Net/ServerSocket.h>

namespace orvix::test {

std::string agentBinary() {
    return std::string(ORVIX_BINARY_DIR) + "/orvix-agent";
}

std::string todayLocalDate() {
    char date[11];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(date, sizeof(date), "%Y-%m-%d", &local);
    return date;
}

std::string AgentProcess::defaultConfig(unsigned short modulePort) {
    if (modulePort == 0) {
        modulePort = freePort();
    }
    return R"({"device_ip":"127.0.0.1","device_port":")" + std::to_string(modulePort) + "\"}";
}

namespace {
std::atomic<unsigned short> running_port{AgentProcess::kDefaultPort};
}  // namespace

unsigned short AgentProcess::runningPort() {
    return running_port.load();
}

unsigned short AgentProcess::pickPort() {
    // Below the ephemeral range (32768 and up), which freePort(), the peers and every
    // outgoing connection draw from. Test processes run in parallel start from
    // different places (their pids) and step through the range; a candidate is
    // taken only when it can be bound right now, as the agent binds it.
    constexpr unsigned kFirst = 20000;
    constexpr unsigned kCount = 12000;
    static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 7919u};
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<unsigned short>(kFirst + next.fetch_add(97) % kCount);
        try {
            Poco::Net::ServerSocket probe;
            probe.bind(Poco::Net::SocketAddress("0.0.0.0", port), true, false);
            probe.listen(1);
            return port;
        } catch (const std::exception&) {
            // taken: try the next one
        }
    }
    return freePort();
}

AgentProcess::AgentProcess(const std::string& home, const std::string& configJson,
                           const std::map<std::string, std::string>& env, unsigned short port)
    : home_(home),
      configJson_(configJson),
      env_(env),
      picked_(port == 0),
      port_(port == 0 ? pickPort() : port) {
    start();
}

void AgentProcess::start() {
    if (!configJson_.empty()) {
        writeFile(appData() + "/config.json", configJson_);
    }
    std::map<std::string, std::string> all = env_;
    all["HOME"] = home_;
    std::vector<std::string> argv{agentBinary()};
    if (port_ != kDefaultPort) {
        argv.push_back("--port");
        argv.push_back(std::to_string(port_));
    }
    running_port = port_;
    process_ = std::make_unique<ChildProcess>(argv, all, home_);
}

bool AgentProcess::waitReady(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (int attempt = 0;; ++attempt) {
        const bool ready =
            waitUntil(
                [this] {
                    if (!process_->running()) {
                        return true;  // let the caller see the exit rather than wait the whole time
                    }
                    try {
                        // 401: the API listens and asks for the token this test configured.
                        const int status = httpCall(port_, "GET", "/api", {}, {}, 2).status;
                        return status == 404 || status == 401;
                    } catch (...) {
                        return false;
                    }
                },
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      std::chrono::steady_clock::now())) &&
            process_->running();
        // Another test's process bound the port between the pick and the agent's start.
        if (ready || !picked_ || attempt == 3 || process_->running() ||
            process_->stderrText().find("Local API cannot listen on ") == std::string::npos) {
            return ready;
        }
        port_ = pickPort();
        start();
    }
}
std::string AgentProcess::todaysLog() const {
    return readFile(appData() + "/logs/orvix_" + todayLocalDate() + ".log");
}

int AgentProcess::stop(std::chrono::milliseconds timeout) {
    process_->signal(SIGTERM);
    return process_->wait(timeout);
}

}  // namespace orvix::test
