#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent-filesystem.h"
#include "agent-utils.h"
#include "agent_runtime.h"
#include "build_constants.h"
#include "daemonizer.h"
#include "logger.h"
#include "service_notifier.h"
#include "status_command.h"

namespace {

using velmora::Engine::AgentRuntime;
using velmora::Engine::Logging::log;
using velmora::Engine::Logging::Logger;
namespace Constants = velmora::Utils::BuildConstants;

std::unique_ptr<AgentRuntime> runtime;
// The local API's port: the build's default unless --port names another.
unsigned short agent_port = 0;
std::optional<std::thread> server_thread;
// Feeds systemd's watchdog while the API answers; stopped before the server goes.
std::unique_ptr<velmora::Engine::ServiceWatchdog> watchdog;

// Exit statuses besides 0 (stopped by SIGINT or SIGTERM) and 2 (bad arguments).
constexpr int kExitCannotStart = 1;  // HOME unusable, or the local API cannot listen

void start_server() {
    try {
        runtime = std::make_unique<AgentRuntime>(agent_port, velmora::Utils::Filesystem::GetDefaultDBPath());
        server_thread.emplace([] {
            try {
                runtime->server().Run();
                velmora::Engine::notifyServiceManager("READY=1");
            } catch (const std::exception& e) {
                log().error("Server thread crashed: {}", velmora::Engine::Logging::reasonOf(e));
            }
        });
    } catch (const velmora::Engine::Test::ListenerError& e) {
        // Staying up without the API would look healthy to the service manager,
        // which would then never restart the agent.
        log().error("Failed to create server: {}", e.what());
        std::cerr << "orvix-agent: " << e.what() << std::endl;
        std::exit(kExitCannotStart);
    } catch (const std::exception& e) {
        log().error("Failed to create server: {}", velmora::Engine::Logging::reasonOf(e));
    }
}

void stop_server() {
    velmora::Engine::notifyServiceManager("STOPPING=1");
    if (watchdog) {
        watchdog->stop();
    }
    if (runtime) {
        runtime->stop();
    }
    if (server_thread && server_thread->joinable()) {
        server_thread->join();
    }
    server_thread.reset();
    if (runtime && runtime->server().RequestsInFlight() > 0) {
        // A request still running holds the server and the runtime objects; the
        // process ends right after this, so they are left in place rather than
        // freed under that request.
        (void)runtime.release();
        return;
    }
    runtime.reset();
}

// SIGINT and SIGTERM are blocked in every thread from the start and taken here
// with sigwait, so the shutdown runs as ordinary code rather than inside an
// asynchronous signal handler.
sigset_t shutdown_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // A terminal that closes, or an operator used to "reload", sends SIGHUP; its
    // default would end the agent without a word.
    sigaddset(&set, SIGHUP);
    return set;
}

[[noreturn]] void run_headless_mode() {
    const std::string line = "Running in headless service mode (fallback from tray mode)";
    log().info(line);
    std::cout << line << std::endl;

    sigset_t set = shutdown_signals();
    int received = 0;
    for (;;) {
        if (sigwait(&set, &received) != 0) {
            continue;
        }
        if (received == SIGINT || received == SIGTERM) {
            break;
        }
        if (received == SIGHUP) {
            log().info("Received SIGHUP, ignored: the configuration is changed through the local API;");
        }
    }
    std::string text =
        received == SIGINT ? "Received SIGINT, shutting down..." : "Received SIGTERM, shutting down...";
    log().info(text);
    std::cout << text << std::endl;
    stop_server();
    std::exit(0);
}

// The log directory, or a message for the person at the terminal (the log cannot
// take it) and the exit: every file of the agent lives under HOME.
void start_logging() {
    const std::string home = velmora::Utils::Filesystem::GetHomeDirectory();
    struct stat info {};
    // A HOME that does not exist yet is created with the log directory below.
    if (!home.empty() && ::stat(home.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
        std::cerr << "orvix-agent: HOME (" << home
                  << ") is not a directory; run the agent as a user with a home directory" << std::endl;
        std::exit(kExitCannotStart);
    }
    try {
        Logger::GetInstance().Initialize(velmora::Utils::Filesystem::GetLogDirectory());
    } catch (const std::exception& e) {
        std::cerr << "orvix-agent: cannot open the log in " << velmora::Utils::Filesystem::GetLogDirectory()
                  << ": " << e.what() << std::endl;
        std::exit(kExitCannotStart);
    }
}

[[noreturn]] void main_function() {
    start_logging();
    std::string buildDate = velmora::Utils::utc_format(Constants::orvix_agent_build_date, false);
    std::string localIp = velmora::Utils::getLocalIP();
    log().info(
        "Starting Velmora Orvix Agent on {}:{} with prebuild constants: \n build_date(global time): {},\n "
        "os: "
        "{},\n app version: {};",
        localIp, agent_port, buildDate, Constants::orvix_agent_os_type, Constants::orvix_agent_version);
    log().info("Starting Orvix Agent server");
    if (!server_thread || !server_thread->joinable()) {
        start_server();
        if (runtime && server_thread) {
            log().info("Orvix Agent's server started success");
            watchdog = std::make_unique<velmora::Engine::ServiceWatchdog>(
                [] { return runtime->server().AnswersLocally(std::chrono::seconds(5)); });
            watchdog->start();
        }
    }
    run_headless_mode();
}

void print_usage(std::ostream& out) {
    out << "Usage: orvix-agent [--port N] [--status]\n"
           "       orvix-agent --install-service systemd|autostart | --version | --help\n"
           "\n"
           "Without arguments runs the agent: the local API on port "
        << Constants::orvix_agent_port
        << ", the database and logs under\n"
           "$HOME/.local/share/VELMORA/OrvixAgent/, until SIGINT or SIGTERM (exit status 0;\n"
           "1 when it cannot start: HOME is no directory, or the local API cannot listen).\n"
           "\n"
           "  --install-service systemd    write /etc/systemd/system/orvix-driver.service (needs root)\n"
           "  --install-service autostart  write $HOME/.config/autostart/orvix-driver.desktop\n"
           "  --port N                     the local API's port (1-65535) instead of "
        << Constants::orvix_agent_port
        << ";\n"
           "                               with --status, the port of the agent to ask\n"
           "  --status                     ask the running agent how it is and print a summary;\n"
           "                               exit status 0 healthy, 1 module or cloud unreachable,\n"
           "                               3 the agent does not answer\n"
           "  --version                    print the version and build date\n"
           "  --help                       print this text\n";
}

int usage_error(const std::string& message) {
    std::cerr << "orvix-agent: " << message << "\n";
    print_usage(std::cerr);
    return 2;
}

// A port as the person typed it: digits only, 1 to 65535.
std::optional<unsigned short> parse_port(const std::string& text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const long value = std::stol(text);
    if (value < 1 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<unsigned short>(value);
}

int install_service(const std::string& kind) {
    char resolved[4096];
    ssize_t length = ::readlink("/proc/self/exe", resolved, sizeof(resolved) - 1);
    if (length <= 0) {
        std::cerr << "orvix-agent: cannot find the path of this executable\n";
        return 1;
    }
    std::string execPath(resolved, static_cast<size_t>(length));
    velmora::Engine::Mode mode =
        kind == "systemd" ? velmora::Engine::Mode::Systemd : velmora::Engine::Mode::Autostart;
    std::string target;
    bool written = false;
    try {
        target = velmora::Engine::Demonizer::TargetPath(mode);
        written = velmora::Engine::Demonizer::Setup(execPath, mode);
    } catch (const std::exception& e) {
        std::cerr << "orvix-agent: " << e.what() << "\n";
        return 1;
    }
    // Setup stays silent about a file it could not write; tell the person at the terminal.
    if (!written) {
        std::cerr << "orvix-agent: could not write " << target << "\n";
        return 1;
    }
    std::cout << "Wrote " << target << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    agent_port = static_cast<unsigned short>(std::stoi(Constants::orvix_agent_port));
    // --port may stand anywhere and goes with running the agent or with --status;
    // what remains is matched as before.
    std::vector<std::string> args;
    bool portGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg != "--port") {
            args.push_back(arg);
            continue;
        }
        if (portGiven) {
            return usage_error("--port given twice");
        }
        if (i + 1 >= argc) {
            return usage_error("--port needs a number from 1 to 65535");
        }
        const std::optional<unsigned short> port = parse_port(argv[++i]);
        if (!port) {
            return usage_error(std::string("bad port '") + argv[i] + "': a number from 1 to 65535");
        }
        agent_port = *port;
        portGiven = true;
    }
    if (!args.empty()) {
        const std::string& arg = args[0];
        if (arg == "--help" && args.size() == 1 && !portGiven) {
            print_usage(std::cout);
            return 0;
        }
        if (arg == "--version" && args.size() == 1 && !portGiven) {
            std::cout << "orvix-agent " << Constants::orvix_agent_version << " (built "
                      << velmora::Utils::utc_format(Constants::orvix_agent_build_date, false) << " UTC)\n";
            return 0;
        }
        if (arg == "--status" && args.size() == 1) {
            return velmora::Engine::printAgentStatus(agent_port, std::cout);
        }
        if (arg == "--install-service" && args.size() == 2 && !portGiven &&
            (args[1] == "systemd" || args[1] == "autostart")) {
            return install_service(args[1]);
        }
        return usage_error("unknown arguments");
    }
    // The database, its write-ahead log, the log files and the pictures hold the
    // shop's data and the cloud credentials: readable by their owner only.
    ::umask(077);
    sigset_t set = shutdown_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A client that goes away while it is answered must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    main_function();
}
