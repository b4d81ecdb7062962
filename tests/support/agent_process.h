#pragma once

#include <map>
#include <memory>
#include <string>

#include "test_support.h"

namespace orvix::test {

// The agent binary run as a process with HOME in a temporary directory. Each
// instance listens on a loopback port of its own, so agents of tests running in
// parallel never meet.
class AgentProcess {
public:
    // The port the agent takes without --port; a test that passes it runs the agent
    // exactly as installed (no --port) and must hold the agent_port_5555 lock.
    static constexpr unsigned short kDefaultPort = 5555;

    // {"device_ip":"127.0.0.1","device_port":"<port>"}, by default a port nobody listens on.
    static std::string defaultConfig(unsigned short modulePort = 0);

    // `home` must outlive the process. Unless `configJson` is empty it is written
    // as the one-shot configuration file before the start; the default points the
    // module address at a closed loopback port, so a test never reaches out of this
    // machine. Extra environment entries are added. `port` 0 picks a free one.
    explicit AgentProcess(const std::string& home, const std::string& configJson = defaultConfig(),
                          const std::map<std::string, std::string>& env = {}, unsigned short port = 0);

    // A port no other agent of this machine's tests is likely to pick, and free now:
    // outside the kernel's ephemeral range, so neither a peer on freePort() nor a
    // client connection takes it in between.
    static unsigned short pickPort();

    unsigned short port() const { return port_; }
    // The port of the agent this test process started last. The tests of one
    // process run one after another, so it is the agent of the running test; its
    // file-local helpers call through it rather than each taking the instance.
    static unsigned short runningPort();

    // Waits until the local API answers; false when it did not in time. An agent
    // whose picked port was taken after all is started again on another one.
    bool waitReady(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    ChildProcess& process() { return *process_; }
    std::string appData() const { return home_ + "/.local/share/VELMORA/OrvixAgent"; }
    std::string dbPath() const { return appData() + "/service.db"; }
    std::string todaysLog() const;  // the text of today's log file

    // SIGTERM and wait; the exit status or -1.
    int stop(std::chrono::milliseconds timeout = std::chrono::seconds(20));

private:
    void start();

    std::string home_;
    std::string configJson_;
    std::map<std::string, std::string> env_;
    bool picked_ = false;  // the port was chosen here, so another may replace it
    unsigned short port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

std::string agentBinary();
std::string todayLocalDate();  // YYYY-MM-DD

}  // namespace orvix::test
