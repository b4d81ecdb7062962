/*
 * Copies share one mutex-guarded target holding only a weak pointer to the device data provider,
 * so each copy reaches the provider set last and never keeps it alive.
 */
#include "attributes_changed.h"

#include "device_data_provider.h"
#include "logger.h"

namespace velmora::Engine::Sync {

using Engine::Logging::log;

AttributesChanged::AttributesChanged() : target_(std::make_shared<Target>()) {}

void AttributesChanged::setDeviceData(const std::shared_ptr<DeviceDataProvider>& deviceData) {
    std::lock_guard<std::mutex> lock(target_->mutex);
    target_->set = true;
    target_->deviceData = deviceData;
}

void AttributesChanged::operator()() const {
    std::shared_ptr<DeviceDataProvider> deviceData;
    {
        std::lock_guard<std::mutex> lock(target_->mutex);
        if (!target_->set) {
            return;
        }
        // Locked into a strong pointer under the mutex, but called after it is released.
        deviceData = target_->deviceData.lock();
    }
    if (deviceData) {
        deviceData->attributes_update();
    } else {
        log().error("device_data_provider_ expired, can't exec attributes_update();");
    }
}

}  // namespace velmora::Engine::Sync
