#pragma once

// "A module setting changed": the one way the local API routes and the remote
// task handlers tell the cloud that the device attributes must be sent again. The
// agent runtime owns it and points it at the device data provider of each
// rebuild; copies share that target, so a route or a task handler that took its
// copy before a rebuild still reaches the provider in use now.

#include <memory>
#include <mutex>

namespace velmora::Engine::Sync {

class DeviceDataProvider;

class AttributesChanged {
public:
    AttributesChanged();

    // The provider whose attributes are marked unsent from now on.
    void setDeviceData(const std::shared_ptr<DeviceDataProvider>& deviceData);

    // Marks the current provider's attributes unsent, so the next iteration of the
    // monitoring worker posts them. Does nothing before a provider was set. Safe
    // from any thread; takes no lock of the service.
    void operator()() const;

private:
    struct Target {
        std::mutex mutex;
        bool set = false;
        std::weak_ptr<DeviceDataProvider> deviceData;
    };
    std::shared_ptr<Target> target_;
};

}  // namespace velmora::Engine::Sync
