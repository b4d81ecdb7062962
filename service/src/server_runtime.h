#pragma once

// What the local API needs of the runtime that owns it: the shared state (the
// configuration map, its lock, the database), the runtime objects of the current
// rebuild, the rebuilds themselves, and the start and stop of the whole service.
// The runtime sits above the local API; the server reaches it only through this.

#include <memory>
#include <mutex>

#include "attributes_changed.h"
#include "service_context.h"

namespace velmora::Engine::DB {
class SQLiteDB;
}
namespace velmora::Engine::Driver {
class OrvixDriver;
}
namespace velmora::Engine::Sync {
class MonitoringDriver;
}

namespace velmora::Engine::Test {

class ServerRuntime {
public:
    virtual ~ServerRuntime() = default;

    // The configuration lock, always the innermost one, and what it guards.
    virtual std::mutex& configMutex() = 0;
    virtual DB::SQLiteDB& database() = 0;
    virtual ConfigMap& config() = 0;
    virtual ServiceContext& context() = 0;

    // Copies of the current runtime objects, taken under the runtime's own lock.
    virtual std::shared_ptr<Driver::OrvixDriver> driver() const = 0;
    virtual std::shared_ptr<Sync::MonitoringDriver> monitoring() const = 0;
    // The one "a setting changed" notifier, shared with the task handlers.
    virtual Sync::AttributesChanged attributesChanged() const = 0;

    // The rebuilds, as Server::initDriver and its neighbours describe them.
    virtual void initDriver() = 0;
    virtual void initMonitoring() = 0;
    virtual void reinitRuntimeParameters() = 0;
    virtual void requestReinit() = 0;

    // Starts what waits for Server::Run (the listener accepting connections).
    virtual void run() = 0;
    // Stops every running component in the reverse order of their start.
    virtual void stop() = 0;
};

}  // namespace velmora::Engine::Test
