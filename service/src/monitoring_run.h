#pragma once

// What the parts of the monitoring client (token, registry, queue sender, task
// dispatcher) share besides the ServiceContext (the configuration map, lock and
// database session). MonitoringDriver owns the run and hands each part the pieces it
// needs when it builds it; no part reaches back into the driver.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "restclient.h"

namespace velmora::Engine::Sync {

class S3ClientProvider;
class ITaskHandlerProvider;
class DeviceDataProvider;

// Strips one leading and one trailing slash and appends the rest as a path segment;
// an empty segment adds nothing.
inline void appendSegment(std::string& path, std::string segment) {
    if (!segment.empty() && segment.front() == '/') {
        segment.erase(0, 1);
    }
    if (!segment.empty() && segment.back() == '/') {
        segment.pop_back();
    }
    if (!segment.empty()) {
        path += "/" + segment;
    }
}

// The path of one of the device's own resources at the monitoring service.
template <typename... Segments>
std::string devicePath(const std::string& deviceId, const Segments&... segments) {
    std::string path = "/api/v1/devices/" + deviceId;
    (appendSegment(path, std::string(segments)), ...);
    return path;
}

// The settings of one run (from one setMonitoringSettings to the next) and the
// service client built from them. Written by setMonitoringSettings while no worker
// runs; during the run only the worker's device id search writes (the device id).
struct MonitoringRun {
    // Replaced only by setMonitoringSettings, after the worker was joined.
    std::shared_ptr<REST::RestClient> client;
    std::string service_type;
    std::string address;
    std::string port;
    bool getting_tasks = false;
    bool image_sending_enable = false;
    long long request_frequency = 0;
    std::string client_secret;
    std::string device_id;
    std::string images_folder;
    std::chrono::seconds picture_upload_max_wait{86400};
    std::weak_ptr<S3ClientProvider> s3;
    std::weak_ptr<ITaskHandlerProvider> task_handler_provider;
    std::weak_ptr<DeviceDataProvider> device_data_provider;
    std::function<void()> reinit;

    template <typename... Segments>
    std::string fullPath(const Segments&... segments) const {
        return devicePath(device_id, segments...);
    }
};

}  // namespace velmora::Engine::Sync
