/*
 * Talks to the recognition module over HTTP with JSON replies that carry an envelope with an
 * integer code. Commands with nothing to read go through exchange with a null reader and return
 * its code alone; commands with a payload hand fetch a reader lambda that fills a result struct
 * and throws when a field is missing or has the wrong type. The Json helpers do that checking and
 * treat an absent key like an explicit null. exchange also records whether the module is
 * reachable, and losing it after it was reachable stores one alert in the database queue, trimmed
 * to alertQueueCap_. get_image is the one call that reads raw bytes and bypasses exchange.
 */
#include "driver.h"

#include <array>
#include <stdexcept>

#include <Poco/Data/Session.h>
#include <Poco/Exception.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "db.h"
#include "driver_exchange.h"
#include "errors.h"
#include "logger.h"
#include "queries.h"
#include "storage_limits.h"

namespace velmora::Engine::Driver {

using Engine::Logging::log;
using namespace Utils::Models;

namespace {

// A command that waits longer than this for the module has lost it: for any one
// receive, and for its whole answer however the module paces it.
constexpr int kClientTimeoutSeconds = 6;
// A package of a few hundred MiB over a slow link still arrives; a module that
// trickles it cannot hold the worker for longer.
constexpr int kDownloadDeadlineSeconds = 300;
// Alert code of a lost module connection in the alert queue.
constexpr int kLostConnectionAlertCode = 400;
// Returned by exchange and get_image whenever the exchange threw: a network failure, a body that
// is not JSON, or a reply field of the wrong type.
const int kCameraLost = static_cast<int>(Utils::Errors::CameraError::CameraLost);

// Shows an absent optional as the text null in call logs, e.g. set_sync_slave without
// mastersyncPort logs mastersyncPort:null.
std::string orNull(const std::optional<std::string>& value) {
    return value ? *value : "null";
}

}  // namespace

namespace Json {

// An absent key yields the same static null value as an explicit JSON null, so callers cannot tell
// the two apart; the returned reference stays valid because kNull is static.
const boost::json::value& member(const boost::json::object& object, std::string_view key) {
    static const boost::json::value kNull;
    const auto* found = object.if_contains(key);
    return found != nullptr ? *found : kNull;
}

// what only names the field in the message, e.g. field envelope is not an object.
const boost::json::object& asObject(const boost::json::value& value, std::string_view what) {
    if (!value.is_object()) {
        throw std::runtime_error(fmt::format("field {} is not an object", what));
    }
    return value.get_object();
}

std::string string(const boost::json::object& object, std::string_view key) {
    const auto& value = member(object, key);
    if (!value.is_string()) {
        throw std::runtime_error(fmt::format("field {} is not a string", key));
    }
    return std::string(value.get_string());
}

// Only values boost stores as int64 pass: a reply holding 5.0 or the text "5" throws instead of
// being converted.
int integer(const boost::json::object& object, std::string_view key) {
    const auto& value = member(object, key);
    if (!value.is_int64()) {
        throw std::runtime_error(fmt::format("field {} is not an integer", key));
    }
    return static_cast<int>(value.get_int64());
}

double number(const boost::json::object& object, std::string_view key) {
    const auto& value = member(object, key);
    if (!value.is_number()) {
        throw std::runtime_error(fmt::format("field {} is not a number", key));
    }
    return value.to_number<double>();
}

bool boolean(const boost::json::object& object, std::string_view key) {
    const auto& value = member(object, key);
    if (!value.is_bool()) {
        throw std::runtime_error(fmt::format("field {} is not a boolean", key));
    }
    return value.get_bool();
}

// Absent or null gives nullopt; a present value that is not a string still throws through string.
std::optional<std::string> optionalString(const boost::json::object& object, std::string_view key) {
    if (member(object, key).is_null()) {
        return std::nullopt;
    }
    return string(object, key);
}

}  // namespace Json

// alertQueueCap_ starts from the limits read out of an empty map and keeps that value until
// setAlertQueueCap supplies the configured one.
OrvixDriver::OrvixDriver(const std::string& address, int port, std::mutex& configurationLock,
                         DB::SQLiteDB& database)
    : address_(address),
      port_(port),
      client_(address, port),
      download_client_(address, port),
      storage_(configurationLock, database),
      alertQueueCap_(Utils::readStorageLimits({}).alertQueueCap) {
    // Both clients give up on a single receive after kClientTimeoutSeconds, but only
    // download_client_ gets the long whole-exchange deadline, so an ordinary command on client_ is
    // bounded at six seconds in total.
    client_.setTimeout(kClientTimeoutSeconds);
    client_.setExchangeDeadline(kClientTimeoutSeconds);
    download_client_.setTimeout(kClientTimeoutSeconds);
    download_client_.setExchangeDeadline(kDownloadDeadlineSeconds);
}

// Stored without a lock: initDriver calls it right after construction, before it stores the driver
// in driver_.
void OrvixDriver::setAlertQueueCap(int cap) {
    alertQueueCap_ = cap;
}

// Only the change from connected to lost stores an alert, so a run of failed commands during one
// outage adds a single alert; the next reply that was read sets connected_ again and re-arms it.
void OrvixDriver::save_connect_state(const std::string& command, bool state) {
    std::lock_guard<std::mutex> stateLock(stateMutex_);
    if (connected_ && !state) {
        std::string message = "Потеряна связь с устройством при выполнении команды " + command;
        log().error("{}", message);
        // The configuration lock serialises every use of the one database session;
        // it is always taken after the state mutex.
        storage_.inTransaction([this, &message](Poco::Data::Session& session) {
            Utils::Queries::addAlertQueue(session, kLostConnectionAlertCode, message);
            // Past the cap the oldest alerts make room, so the newest survive an outage.
            if (int dropped = Utils::Queries::trimAlertQueue(session, alertQueueCap_); dropped > 0) {
                log().warn("Alert queue is over its cap of {}: dropped the {} oldest alerts;", alertQueueCap_,
                           dropped);
            }
        });
    }
    connected_ = state;
}

bool OrvixDriver::is_connected() const {
    std::lock_guard<std::mutex> stateLock(stateMutex_);
    return connected_;
}

// Returns the HTTP status when it is not 200, the envelope's code when it is not 0, 0 once
// readPayload has run, and kCameraLost when anything threw, readPayload included. Only that last
// case marks the module lost.
int OrvixDriver::exchange(const Command& command, const std::function<void(const Reply&)>& readPayload) {
    const std::string& name = command.name;
    // Commands built without their own call message log the generic "name() called;" line.
    if (command.callMessage.empty()) {
        log().info("{}() called;", name);
    } else {
        log().info("{}", command.callMessage);
    }
    std::string failure;
    try {
        REST::RawResponse response;
        // The verb picks the client call; Upload sends command.bytes as a multipart form field
        // named file under command.fileName.
        switch (command.verb) {
            case Command::Verb::Get:
                response = client_.Get(command.path());
                break;
            case Command::Verb::Post:
                response = client_.Post(command.path(), command.body);
                break;
            case Command::Verb::Upload:
                response = client_.PostFormData(command.path(), "file", command.fileName, command.bytes);
                break;
        }
        // The module counts as reachable only once its reply was read: a reply that
        // cannot be read is a lost exchange, and marking the module reachable before
        // finding that out would store a new alert for every such reply.
        if (response.status != 200) {
            // A non-200 answer was still read from the module, so it is marked reachable before
            // the status is returned, e.g. a 404 returns 404 with the connection state left as
            // connected.
            save_connect_state(name, true);
            log().error("{}() network failed: code = {};", name, response.status);
            return response.status;
        }
        // A body that is not JSON, an envelope that is not an object or a code that is not an
        // integer throws here and ends in the lost-module path below.
        const boost::json::value parsed = boost::json::parse(response.body);
        const Reply reply(Json::asObject(parsed, "envelope"));
        const int code = Json::integer(reply.envelope(), "code");
        if (code != 0) {
            save_connect_state(name, true);
            // A command with no reader, such as clear_all_template, returns a non-zero code
            // without logging it; the caller gets the code either way.
            if (readPayload) {
                log().error("{}() failed: code = {};", name, code);
            }
            return code;
        }
        // The module is marked reachable only after the reader succeeds; a reader that throws on a
        // malformed payload lands in the catch and counts as a lost exchange.
        if (readPayload) {
            readPayload(reply);
        }
        save_connect_state(name, true);
        return 0;
    } catch (const Poco::Exception& e) {
        failure = e.displayText();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Both catch paths end here, so one log line and one state change cover every thrown failure.
    log().error("{}() exception: {};", name, failure);
    save_connect_state(name, false);
    return kCameraLost;
}

// Reads the picture outside exchange, so neither its success nor its failure changes the
// connection state or stores an alert.
std::pair<int, std::vector<uint8_t>> OrvixDriver::get_image() {
    log().info("get_image() called;");
    try {
        const REST::RawResponse response = client_.PostRaw("/api/get_image", nullptr);
        const auto contentType = response.headers.find("Content-Type");
        // The module reports failure by answering with JSON instead of image bytes, and its code
        // is returned with no bytes. The test is a substring match, so a header such as
        // application/json; charset=utf-8 counts too.
        if (contentType != response.headers.end() &&
            contentType->second.find("application/json") != std::string::npos) {
            // The module sent its envelope instead of a picture.
            const boost::json::value parsed = boost::json::parse(response.body);
            const int code = Json::integer(Json::asObject(parsed, "envelope"), "code");
            log().error("get_image() failed: error code = {};", code);
            return {code, {}};
        }
        // Any other content type, or none, is taken as the picture and copied byte for byte.
        std::vector<uint8_t> bytes(response.body.begin(), response.body.end());
        log().info("get_image() completed: {} bytes received;", bytes.size());
        return {0, std::move(bytes)};
    } catch (const Poco::Exception& e) {
        log().error("get_image() exception: {};", e.displayText());
    } catch (const std::exception& e) {
        log().error("get_image() exception: {};", Logging::reasonOf(e));
    }
    // Reached only from the catches: an exception yields kCameraLost and an empty picture.
    return {kCameraLost, {}};
}

std::pair<int, std::vector<GetItemRes>> OrvixDriver::get_item_list() {
    // A null data gives an empty list with code 0; every array element must be an object with a
    // string id and an integer count, otherwise the reader throws.
    return fetch<std::vector<GetItemRes>>(Command::get("get_item_list"), [](const Reply& reply, auto& items) {
        const auto& data = reply.data();
        if (data.is_null()) {
            log().info("get_item_list(): data is null, returning empty list");
            return;
        }
        if (!data.is_array()) {
            log().error("get_item_list(): unexpected type for field data");
            throw std::runtime_error("unexpected type for field data");
        }
        for (const auto& element : data.get_array()) {
            const auto& item = Json::asObject(element, "data[]");
            items.push_back({Json::string(item, "id"), Json::integer(item, "count")});
        }
    });
}

// Commands with no payload return exchange's code alone: 0 means the module answered with code 0.
int OrvixDriver::clear_all_template() {
    return exchange(Command::post("clear_all_template"), nullptr);
}

int OrvixDriver::manual_sync() {
    return exchange(Command::post("manual_sync"), nullptr);
}

std::pair<int, int> OrvixDriver::get_sync_limit() {
    // limit must be an integer inside the reply's data object, otherwise the reader throws.
    return fetch<int>(Command::post("get_sync_limit"), [](const Reply& reply, int& limit) {
        limit = Json::integer(reply.dataObject(), "limit");
        log().info("get_sync_limit() completed; limit: {};", limit);
    });
}

std::pair<int, GetResultRes> OrvixDriver::get_result() {
    // items may be null, giving an empty list, or an array of objects with a string id and a
    // numeric score; sid is required either way, e.g. items null with sid s1 gives no items and
    // sid s1.
    return fetch<GetResultRes>(Command::get("get_result"), [](const Reply& reply, GetResultRes& result) {
        const auto& data = reply.dataObject();
        const auto& items = Json::member(data, "items");
        if (items.is_null()) {
            log().info("get_result(): items is null, returning empty item list");
        } else if (items.is_array()) {
            for (const auto& element : items.get_array()) {
                const auto& item = Json::asObject(element, "items[]");
                result.items.push_back({Json::string(item, "id"), Json::number(item, "score")});
            }
        } else {
            log().error("get_result(): unexpected type for field items");
            throw std::runtime_error("unexpected type for field items");
        }
        result.sid = Json::string(data, "sid");
    });
}

// Every field but the last two is required with its exact JSON type, and a single wrong one makes
// the reader throw.
std::pair<int, GetDeviceInfoRes> OrvixDriver::get_device_info() {
    return fetch<GetDeviceInfoRes>(
        Command::get("get_device_info"), [](const Reply& reply, GetDeviceInfoRes& info) {
            const auto& data = reply.dataObject();
            info.app = Json::string(data, "app");
            info.engine = Json::string(data, "engine");
            info.firmware = Json::string(data, "firmware");
            info.item_count = Json::integer(data, "item_count");
            info.learnMode = Json::integer(data, "learnMode");
            info.masterIP = Json::string(data, "masterIP");
            info.masterSN = Json::string(data, "masterSN");
            info.soldOutLimit = Json::integer(data, "soldOutLimit");
            info.max_result_num = Json::integer(data, "max_result_num");
            info.predict_speed = Json::string(data, "predict_speed");
            info.sn = Json::string(data, "sn");
            info.sync = Json::string(data, "sync");
            info.sync_mode = Json::string(data, "sync_mode");
            info.sync_limit = Json::integer(data, "sync_limit");
            info.upload = Json::boolean(data, "upload");
            info.download = Json::boolean(data, "download");
            // Older firmware does not report these two.
            info.board = Json::optionalString(data, "board").value_or("");
            // Absent or null gives empty text rather than a missing value; a value that is present
            // but not a string still throws.
            info.mastersyncPort = Json::optionalString(data, "mastersyncPort").value_or("");
        });
}

// A data value that is not an object leaves every store field unset; inside an object each field
// is optional on its own.
std::pair<int, GetExtraInfoRes> OrvixDriver::get_extra_info() {
    return fetch<GetExtraInfoRes>(Command::get("get_extra_info"),
                                  [](const Reply& reply, GetExtraInfoRes& info) {
                                      if (!reply.data().is_object()) {
                                          return;  // no store details configured
                                      }
                                      const auto& data = reply.data().get_object();
                                      info.store_name = Json::optionalString(data, "store_name");
                                      info.store_id = Json::optionalString(data, "store_id");
                                      info.store_dep = Json::optionalString(data, "store_dep");
                                  });
}

// Spreads the four calibration integers into the tuple after the code, in the order left, top,
// width, height that the reader stores them.
std::tuple<int, int, int, int, int> OrvixDriver::get_calib() {
    const auto [code, area] = fetch<std::array<int, 4>>(
        Command::get("get_calib"), [](const Reply& reply, std::array<int, 4>& area) {
            const auto& data = reply.dataObject();
            area = {Json::integer(data, "left"), Json::integer(data, "top"), Json::integer(data, "width"),
                    Json::integer(data, "height")};
        });
    return {code, area[0], area[1], area[2], area[3]};
}

// Like the other commands without a payload, success here only means the module answered with code
// 0.
int OrvixDriver::reset_device() {
    return exchange(Command::post("reset_device"), nullptr);
}

int OrvixDriver::reboot() {
    return exchange(Command::post("reboot"), nullptr);
}

int OrvixDriver::enable_internet_once() {
    return exchange(Command::post("enable_internet_once"), nullptr);
}

std::pair<int, int> OrvixDriver::get_learnmode() {
    return fetch<int>(Command::get("get_learnmode"), [](const Reply& reply, int& mode) {
        mode = Json::integer(reply.dataObject(), "mode");
    });
}

// All six fields are required strings; unlike get_device_info, board is not optional here.
std::pair<int, GetBoardInfoRes> OrvixDriver::get_board_info() {
    return fetch<GetBoardInfoRes>(Command::get("get_board_info"),
                                  [](const Reply& reply, GetBoardInfoRes& info) {
                                      const auto& data = reply.dataObject();
                                      info.board = Json::string(data, "board");
                                      info.clientID = Json::string(data, "clientID");
                                      info.engine = Json::string(data, "engine");
                                      info.firmware = Json::string(data, "firmware");
                                      info.sn = Json::string(data, "sn");
                                      info.syncMode = Json::string(data, "syncMode");
                                  });
}

// The ids come from data and max from the envelope itself, e.g. code 0, max 50 and data ["a","b"]
// return {0, {a, b}, 50}; null data gives no ids, and a non-string id throws.
std::tuple<int, std::vector<std::string>, int> OrvixDriver::get_item_template_list(
    const GetItemTemplateListReq& request) {
    struct Templates {
        std::vector<std::string> ids;
        int max = 0;
    };
    const auto command =
        Command::post("get_item_template_list", {{"id", request.id}},
                      fmt::format("get_item_template_list() called with id: {};", request.id));
    auto [code, templates] = fetch<Templates>(command, [](const Reply& reply, Templates& templates) {
        const auto& data = reply.data();
        if (data.is_array()) {
            for (const auto& element : data.get_array()) {
                if (!element.is_string()) {
                    log().error("get_item_template_list() unexpected data type;");
                    throw std::runtime_error("get_item_template_list() unexpected data type");
                }
                templates.ids.emplace_back(element.get_string());
            }
        } else if (!data.is_null()) {
            log().error("get_item_template_list() unexpected data type;");
            throw std::runtime_error("get_item_template_list() unexpected data type");
        }
        templates.max = Json::integer(reply.envelope(), "max");
        log().info("get_item_template_list() completed, max={}, data=[{}];", templates.max,
                   fmt::join(templates.ids, ", "));
    });
    return {code, std::move(templates.ids), templates.max};
}

// Both id and sid go into the body and into the call's log line.
int OrvixDriver::delete_item_template(const DeleteItemTemplateReq& request) {
    return exchange(Command::post("delete_item_template", {{"id", request.id}, {"sid", request.sid}},
                                  fmt::format("delete_item_template() called with id: {}, sid: {};",
                                              request.id, request.sid)),
                    nullptr);
}

int OrvixDriver::set_sync_master(const SetSyncMasterReq& request) {
    return exchange(
        Command::post("set_sync_master", {{"upload", request.upload}, {"download", request.download}},
                      fmt::format("set_sync_master() called with upload: {}, download: {};", request.upload,
                                  request.download)),
        nullptr);
}

// mastersyncPort is added only when the request carries one; otherwise it is left out of the body
// rather than sent as null, and the log shows null.
int OrvixDriver::set_sync_slave(const SetSyncSlaveReq& request) {
    boost::json::object body{
        {"upload", request.upload}, {"download", request.download}, {"masterIP", request.masterIP}};
    if (request.mastersyncPort) {
        body["mastersyncPort"] = *request.mastersyncPort;
    }
    return exchange(
        Command::post(
            "set_sync_slave", std::move(body),
            fmt::format(
                "set_sync_slave() called with upload: {}, download: {}, masterIP: {}; mastersyncPort:{}",
                request.upload, request.download, request.masterIP, orNull(request.mastersyncPort))),
        nullptr);
}

// count, message and synctime are all required and are logged on success.
std::pair<int, GetSyncStatusRes> OrvixDriver::get_sync_status() {
    return fetch<GetSyncStatusRes>(
        Command::get("get_sync_status"), [](const Reply& reply, GetSyncStatusRes& status) {
            const auto& data = reply.dataObject();
            status.count = Json::integer(data, "count");
            status.message = Json::string(data, "message");
            status.synctime = Json::string(data, "synctime");
            log().info("get_sync_status() completed; count: {}, message: {}, synctime: {};", status.count,
                       status.message, status.synctime);
        });
}

int OrvixDriver::set_sold_out_limit(const SetSoldOutLimitReq& request) {
    return exchange(Command::post("set_sold_out_limit", {{"day", request.day}},
                                  fmt::format("set_sold_out_limit() called with day: {};", request.day)),
                    nullptr);
}

int OrvixDriver::set_time(const SetTimeReq& request) {
    return exchange(
        Command::post("set_time", {{"sec", request.sec}, {"usec", request.usec}},
                      fmt::format("set_time() called with sec: {}, usec: {};", request.sec, request.usec)),
        nullptr);
}

// Only the store fields the request carries go into the body; with none set, the module receives
// an empty object.
int OrvixDriver::set_extra_info(const SetExtraInfoReq& request) {
    boost::json::object body;
    if (request.store_name) {
        body["store_name"] = *request.store_name;
    }
    if (request.store_id) {
        body["store_id"] = *request.store_id;
    }
    if (request.store_dep) {
        body["store_dep"] = *request.store_dep;
    }
    return exchange(
        Command::post(
            "set_extra_info", std::move(body),
            fmt::format("set_extra_info() called with store_name: {}, store_id: {}, store_dep: {};",
                        orNull(request.store_name), orNull(request.store_id), orNull(request.store_dep))),
        nullptr);
}

// The area goes as four named integers, the same keys get_calib reads back.
int OrvixDriver::set_calib(const SetCalibReq& request) {
    return exchange(
        Command::post("set_calib",
                      {{"left", request.left},
                       {"top", request.top},
                       {"width", request.width},
                       {"height", request.height}},
                      fmt::format("set_calib() called with left: {}, top: {}, width: {}, height: {};",
                                  request.left, request.top, request.width, request.height)),
        nullptr);
}

int OrvixDriver::set_sync_normal(const SetSyncNormalReq& request) {
    return exchange(
        Command::post("set_sync_normal", {{"upload", request.upload}, {"download", request.download}},
                      fmt::format("set_sync_normal() called with upload: {}, download: {};", request.upload,
                                  request.download)),
        nullptr);
}

// Sends the sid and id pair, the same two keys a get_result reply carries.
int OrvixDriver::result_feedback(const RecognitionInfo& request) {
    return exchange(
        Command::post("result_feedback", {{"sid", request.sid}, {"id", request.id}},
                      fmt::format("result_feedback() called with sid: {},id: {};", request.sid, request.id)),
        nullptr);
}

int OrvixDriver::set_sync_limit(const SetSyncLimitReq& request) {
    return exchange(Command::post("set_sync_limit", {{"limit", request.limit}},
                                  fmt::format("set_sync_limit() called with limit: {};", request.limit)),
                    nullptr);
}

int OrvixDriver::set_max_result(const SetMaxResultReq& request) {
    return exchange(Command::post("set_max_result", {{"num", request.num}},
                                  fmt::format("set_max_result() called with num: {};", request.num)),
                    nullptr);
}

int OrvixDriver::set_learnmode(const SetLearnmodeReq& request) {
    return exchange(Command::post("set_learnmode", {{"mode", request.mode}},
                                  fmt::format("set_learnmode() called with mode: {};", request.mode)),
                    nullptr);
}

int OrvixDriver::delete_item(const DeleteItemReq& request) {
    return exchange(Command::post("delete_item", {{"id", request.id}},
                                  fmt::format("delete_item() called with id: {};", request.id)),
                    nullptr);
}

int OrvixDriver::set_predict_speed(const SetPredictSpeedReq& request) {
    return exchange(Command::post("set_predict_speed", {{"speed", request.speed}},
                                  fmt::format("set_predict_speed() called with speed: {};", request.speed)),
                    nullptr);
}

// sid and image are both required strings in data; only sid is logged.
std::pair<int, AddItemTemplateRes> OrvixDriver::add_item_template(const AddItemTemplateReq& request) {
    return fetch<AddItemTemplateRes>(
        Command::post("add_item_template", {{"id", request.id}},
                      fmt::format("add_item_template() called with id: {};", request.id)),
        [](const Reply& reply, AddItemTemplateRes& result) {
            const auto& data = reply.dataObject();
            result.sid = Json::string(data, "sid");
            result.image = Json::string(data, "image");
            log().info("add_item_template() completed; sid={};", result.sid);
        });
}

}  // namespace velmora::Engine::Driver
