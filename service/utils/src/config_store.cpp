/*
 * Converts configuration values between the typed in-memory map and the text rows of the
 * configurations table. Variant types map to type names and back, and the secret keys are
 * encrypted on the way into the table and decrypted on the way out. jsonToConfig writes every
 * member in one transaction through the context and copies the members into the map only after
 * commit, under the same lock. configToJson copies the map into a new JSON object with secrets in
 * plain text.
 */
#include "config_store.h"

#include <algorithm>
#include <exception>
#include <set>
#include <typeinfo>
#include <vector>

#include <Poco/Data/Session.h>
#include <Poco/Exception.h>

#include "crypto.h"
#include "db.h"
#include "local_api_settings.h"
#include "queries.h"
#include "service_context.h"

namespace velmora::Utils {
namespace {

// Keys whose values never reach the table in plain text.
const std::set<std::string>& encryptedKeys() {
    // A function-local static, built once on first use. Any key outside this set is stored as
    // plain text.
    static const std::set<std::string> keys = {
        "file_storage_service_password",
        "velmora_monitoring_client_secret",
        "file_storage_service_login",
        kApiTokenKey,
    };
    return keys;
}

}  // namespace

bool isEncryptedKey(const std::string& key) {
    return encryptedKeys().count(key) > 0;
}

// Examples: ("42","int") gives 42. ("4x","int") gives 4, since stoi stops at the first non-digit.
// ("x","int") makes stoi throw, and "x" comes back. ("yes","bool") gives false.
Poco::Dynamic::Var makeTypedValue(std::string value, std::string type) {
    if (value.empty()) {
        return value;
    }
    try {
        if (type == "int") {
            return std::stoi(value);
        }
        if (type == "double") {
            return std::stod(value);
        }
        if (type == "bool") {
            return value == "true";
        }
        if (type == "encrypted_string") {
            return Crypto::decrypt(value);
        }
    } catch (const std::exception&) {
        // A value the type does not fit (including a secret stored in plain text)
        // still loads, as its text.
    }
    return value;
}

// Only these exact held types are named, so a Var holding a 32-bit int or an unsigned number gives
// "", and jsonToConfig refuses it.
std::string getTypeAsString(const Poco::Dynamic::Var& value) {
    const std::type_info& type = value.type();
    if (type == typeid(std::string)) {
        return "string";
    }
    if (type == typeid(Poco::Int64)) {
        return "int";
    }
    if (type == typeid(double)) {
        return "double";
    }
    if (type == typeid(bool)) {
        return "bool";
    }
    return "";
}

// A temporary context over the given map, lock and database, so the locking is the same as in the
// other overload.
void jsonToConfig(Poco::JSON::Object::Ptr& json, std::mutex& mutex, velmora::Engine::DB::SQLiteDB& db,
                  ConfigMap& config) {
    velmora::Engine::ServiceContext context(config, mutex, db);
    jsonToConfig(json, context);
}

void jsonToConfig(Poco::JSON::Object::Ptr& json, velmora::Engine::ServiceContext& context) {
    // A null object is refused before any lock or transaction.
    if (json.isNull()) {
        throw Poco::InvalidArgumentException("No configuration object");
    }
    std::vector<std::string> names = json->getNames();
    std::sort(names.begin(), names.end());
    // Rolls back every row of the import unless all of them were stored; the map
    // takes the values only once the table has.
    context.inTransaction(
        [&](Poco::Data::Session& session) {
            for (const auto& key : names) {
                Poco::Dynamic::Var value = json->get(key);
                std::string type = getTypeAsString(value);
                // The exception leaves the transaction work, so the rows already upserted are
                // rolled back, and afterCommit never touches the map.
                if (type.empty()) {
                    throw Poco::Exception("Invalid config value type");
                }
                std::string text = value.convert<std::string>();
                // The type is replaced, so makeTypedValue decrypts the value when it is loaded
                // again.
                if (isEncryptedKey(key)) {
                    text = Crypto::encrypt(text);
                    type = "encrypted_string";
                }
                Queries::upsertConfig(session, key, type, text);
            }
        },
        [&](ConfigMap& config) {
            for (const auto& key : names) {
                // The map takes the typed JSON values as given, not the stored text, so secrets
                // stay plain in memory.
                config[key] = json->get(key);
            }
        });
}

// The members follow the unordered map's iteration order.
Poco::JSON::Object::Ptr configToJson(ConfigMap& config) {
    Poco::JSON::Object::Ptr json = new Poco::JSON::Object;
    for (const auto& [key, value] : config) {
        json->set(key, value);
    }
    return json;
}

}  // namespace velmora::Utils
