// The module's commands as the local API offers them: one route per row of the
// command catalogue, answering as the row says (an envelope, the camera picture's
// bytes, or the exported package passed through).
#include <Poco/JSON/Object.h>

#include "agent-utils.h"
#include "driver.h"
#include "driver_converter.h"
#include "logger.h"
#include "module_commands.h"
#include "restclient.h"
#include "route_helpers.h"
#include "routes.h"

namespace velmora::Engine::Test {
namespace {

using Logging::log;
using Utils::CommandAnswer;
using Utils::CommandInput;
using Utils::ModuleCommand;

// The picture: the module's bytes unchanged, or the camera's loss.
ApiReply pictureReply(std::pair<int, std::string> image) {
    log().info("img size:{}", image.second.size());
    if (!image.second.empty()) {
        // The type stays as the API always answered.
        return ApiReply{200, "", "application/json", std::move(image.second), {}};
    }
    return ApiReply{500, "", "application/json", R"({"code":-6103,"msg":"Camera lost"})", {}};
}

// The module's exported package passed through, or the module's own status and
// reason when it has none.
ApiReply packageReply(std::pair<int, REST::RawResponse> exchange) {
    auto& [code, response] = exchange;
    if (code == 0) {
        return ApiReply{200, "", "application/octet-stream", std::move(response.body), {}};
    }
    if (response.status == 0) {
        // The module did not answer at all; there is no status of its own to pass on.
        return ApiReply{502, "Bad Gateway", "application/octet-stream", {}, {}};
    }
    return ApiReply{
        response.status, response.reason, "application/octet-stream", std::move(response.body), {}};
}

// /api/<name>, or /<name>/{name} for a command that takes a file name.
std::string routePath(const ModuleCommand& command) {
    if (command.input == CommandInput::PathName) {
        return "/" + std::string(command.name) + "/{name}";
    }
    return std::string("/api/") + command.name;
}

// The catalogue lives as long as the process, so the route may keep a reference to its row.
Route commandRoute(const ModuleCommand& command) {
    Route route{command.method, routePath(command), [&command](Server& server, const ApiRequest& request) {
                    if (command.announcedOnEntry) {
                        log().info("HandleSession() enter in: /api/{}", command.name);
                    }
                    Poco::JSON::Object::Ptr body;
                    std::string delimiter;
                    std::string fileName;
                    if (command.input == CommandInput::JsonBody) {
                        body = parseBodyObject(request);
                    } else if (command.input == CommandInput::Upload) {
                        std::optional<std::string> found = multipartDelimiter(request.contentType);
                        if (!found) {
                            log().error("Boundary not found in Content-Type");
                            return jsonReply(Utils::get_empty_response(-6210));
                        }
                        delimiter = std::move(*found);
                    } else if (command.input == CommandInput::PathName) {
                        fileName = request.segments.at(1);
                        // File names are plain. Anything else (a climbing name, a slash,
                        // or text that decodes once more into either) could reach other
                        // paths on the module, so it is refused outright.
                        if (!Utils::isPlainFileName(fileName)) {
                            return ApiReply{400, "Bad Request", "application/octet-stream", {}, {}};
                        }
                    }
                    std::function<void()> attributesChanged;
                    if (command.changesAttributes) {
                        attributesChanged = server.AttributesChangedAction();
                    }
                    Utils::CommandCall call{
                        server.GetDriver(), server.GetContext(),  body,
                        &request.body,      std::move(delimiter), std::move(attributesChanged),
                        std::move(fileName)};
                    switch (command.answer) {
                        case CommandAnswer::Picture:
                            return pictureReply(command.picture(call));
                        case CommandAnswer::Package:
                            return packageReply(command.package(call));
                        case CommandAnswer::Envelope:
                            break;
                    }
                    return jsonReply(command.run(call));
                }};
    route.upload = command.input == CommandInput::Upload;
    return route;
}

}  // namespace

std::vector<Route> moduleCommandRoutes() {
    std::vector<Route> routes;
    for (const ModuleCommand& command : Utils::moduleCommands()) {
        routes.push_back(commandRoute(command));
    }
    return routes;
}

}  // namespace velmora::Engine::Test
