#pragma once

// The module's commands, one row each: every caller that runs a module command by
// name (the local API's routes, the remote "exec_command" task) looks it up here.
// Adding a command is adding a row in module_commands.cpp.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Poco/JSON/Object.h>

#include "restclient.h"

namespace velmora::Engine {
class ServiceContext;
}
namespace velmora::Engine::Driver {
class OrvixDriver;
}

namespace velmora::Utils {

enum class CommandInput {
    None,      // no request body
    JsonBody,  // a JSON object
    Upload,    // a multipart form whose first part is the file
    PathName,  // a file name, the last segment of the path: /<name>/{name}
};

// What a command answers, and so which converter of its row runs.
enum class CommandAnswer {
    Envelope,  // a {"code", "data"} object: `run`
    Picture,   // the camera picture's bytes with the module's result code: `picture`
    Package,   // a file of the module passed through with its exchange: `package`
};

// What the remote "exec_command" keeps in object storage, and answers as "url".
enum class RemotePicture {
    None,
    Answer,       // the picture answer itself; the task's result is only its "url"
    ImageMember,  // the envelope's data.image (Base64): stored, replaced by the "url"
};

// What one run of a command gets. Only the members its input kind needs are read.
struct CommandCall {
    std::shared_ptr<Engine::Driver::OrvixDriver> driver;
    Engine::ServiceContext& context;
    Poco::JSON::Object::Ptr body;             // JsonBody
    const std::string* rawBody = nullptr;     // Upload: the whole multipart body
    std::string delimiter;                    // Upload: "--" + boundary
    std::function<void()> attributesChanged;  // run once when a setting was accepted
    std::string fileName{};                   // PathName
};

struct ModuleCommand {
    const char* name;    // /api/<name> (or /<name>/{name}) and the "cmd" of a remote command
    const char* method;  // the local API's method; "*" for any
    CommandInput input;
    // One of the settings the cloud sees as device attributes: after the module
    // accepted it, the attributes are sent again.
    bool changesAttributes;
    CommandAnswer answer = CommandAnswer::Envelope;
    RemotePicture remotePicture = RemotePicture::None;
    // The local API logs the command's arrival before anything else.
    bool announcedOnEntry = false;
    // The converter of the answer kind; the others stay empty.
    std::function<Poco::JSON::Object::Ptr(const CommandCall&)> run{};
    std::function<std::pair<int, std::string>(const CommandCall&)> picture{};
    std::function<std::pair<int, Engine::REST::RawResponse>(const CommandCall&)> package{};
};

// Every row, in the order of the catalogue.
const std::vector<ModuleCommand>& moduleCommands();
// The row named `name`, or null.
const ModuleCommand* findModuleCommand(const std::string& name);
// Whether a remote "exec_command" can run the row: a task carries only a JSON
// object of arguments, never a multipart body or a file name, and gets either an
// envelope or a picture it stores.
bool runsAsRemoteCommand(const ModuleCommand& command);

}  // namespace velmora::Utils
