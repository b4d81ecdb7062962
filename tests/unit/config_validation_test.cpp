// What a configuration change may hold: refusals before anything is stored, the
// values the runtime accepts, the start-up fallback for stored values it cannot
// use, and the storage limits read from the map.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include <Poco/Data/Session.h>

#include "captured_log.h"
#include "config_readers.h"
#include "config_validation.h"
#include "db.h"
#include "driver.h"
#include "json_text.h"
#include "local_api_settings.h"
#include "queries.h"
#include "restclient.h"
#include "service_context.h"
#include "storage_fixture.h"
#include "storage_limits.h"

namespace {

using namespace velmora::Utils;
using namespace orvix::test;
using namespace Poco::Data::Keywords;

// The images folder path given both to the migrated database and to seededConfiguration, so the
// fallback test can expect product_prediction_data_folder_path to come back as exactly this
// string.
const std::string kImages = "/srv/images";

// Every row of the configurations table as "type|value" by key.
std::map<std::string, std::string> tableRows(Poco::Data::Session& session) {
    // The three columns are read into parallel vectors by one statement and paired by index below.
    // A later row with a key already seen would overwrite the earlier one in the map. Comparing
    // two of these maps catches any inserted or deleted row and any change of type or value.
    std::vector<std::string> keys, types, values;
    session << "SELECT key, type, value FROM configurations", into(keys), into(types), into(values), now;
    std::map<std::string, std::string> rows;
    for (size_t i = 0; i < keys.size(); ++i) {
        rows[keys[i]] = types[i] + "|" + values[i];
    }
    return rows;
}

// Each entry becomes its runtime type name plus its text, so an int replaced by the string "7"
// still differs from the original even though the text is the same.
std::map<std::string, std::string> mapText(const ConfigMap& config) {
    std::map<std::string, std::string> text;
    for (const auto& [key, value] : config) {
        text[key] = std::string(value.type().name()) + "|" + value.convert<std::string>();
    }
    return text;
}

// A fresh agent database and the map the server loads from it.
class ConfigurationStore : public ::testing::Test {
protected:
    // Members are initialised in declaration order, not in the order of this list. database must
    // stay declared above config, because config is loaded from database.session(). context is
    // declared last so it is built from members that already exist.
    ConfigurationStore() : database(kImages), config(Queries::getAllConfigs(database.session())) {}

    MigratedDatabase database;
    std::mutex lock;
    ConfigMap config;
    // The tests apply updates through context and then read config directly, so they rely on
    // context working on this same map and lock.
    velmora::Engine::ServiceContext context{config, lock, database.db()};
};

// One refused update: name becomes the test-name suffix, update is parsed as the request body, and
// key is the member the refusal must name.
struct BadValue {
    std::string name;
    std::string update;  // a JSON object
    std::string key;     // the key the refusal names
};

// GoogleTest prints the parameter through this in failure messages. Only the JSON is printed
// because the name is already part of the test name.
void PrintTo(const BadValue& value, std::ostream* out) {
    *out << value.update;
}

// Each table row gets its own fixture, and so a fresh database and map.
class RefusedUpdate : public ConfigurationStore, public ::testing::WithParamInterface<BadValue> {};

TEST_P(RefusedUpdate, NamesTheKeyAndStoresNothing) {
    const BadValue& c = GetParam();
    // The update is parsed once and used for both the validation call and the apply call.
    Poco::JSON::Object::Ptr update = parseObject(c.update);
    try {
        // Validation alone must throw; if it returns, FAIL stops the test with the accepted body.
        validateConfigUpdate(config, update);
        FAIL() << "accepted " << c.update;
    } catch (const InvalidConfigError& e) {
        EXPECT_EQ(e.key(), c.key);
        // rfind with position 0 only matches at the start, so the message must begin with the key
        // and a colon, e.g. "device_port: ...".
        EXPECT_EQ(std::string(e.what()).rfind(c.key + ": ", 0), 0u) << e.what();
    }

    // The snapshots are taken after validation and just before apply. Any write made by
    // applyConfigUpdate, even a partial one, shows up in the comparisons below.
    const auto rowsBefore = tableRows(database.session());
    const auto mapBefore = mapText(config);
    // applyConfigUpdate must refuse on its own, so it cannot rely on callers having validated
    // first.
    EXPECT_THROW(applyConfigUpdate(update, context), InvalidConfigError);
    EXPECT_EQ(tableRows(database.session()), rowsBefore);
    EXPECT_EQ(mapText(config), mapBefore);
}

// Some keys accept a value as text or as a number (device_port takes "8080" and 8081 in the next
// test), and others accept only one JSON type: monitoring_service_port only text,
// monitoring_request_frequency only numbers. So "ServicePortAsNumber" and "PeriodDigitsAsText" are
// refused for their type, not their value. Unknown keys such as zzz and my_number are checked only
// for the kind of value they carry.
const BadValue kBadValues[] = {
    {"PortTextOutOfRange", R"({"device_port":"70000"})", "device_port"},
    {"PortNumberOutOfRange", R"({"device_port":70000})", "device_port"},
    {"PortNegative", R"({"device_port":-1})", "device_port"},
    {"PortNotDigits", R"({"device_port":"abc"})", "device_port"},
    {"PortTrailingGarbage", R"({"device_port":"80abc"})", "device_port"},
    {"PortFraction", R"({"device_port":80.5})", "device_port"},
    {"AddressEmpty", R"({"device_ip":""})", "device_ip"},
    {"AddressWithPort", R"({"device_ip":"h:99999"})", "device_ip"},
    {"AddressWithPath", R"({"device_ip":"10.0.0.7/api"})", "device_ip"},
    {"AddressNotText", R"({"device_ip":7})", "device_ip"},
    {"PeriodBeyond32Bits", R"({"monitoring_request_frequency":1099511627776})",
     "monitoring_request_frequency"},
    {"PeriodNegative", R"({"monitoring_request_frequency":-1})", "monitoring_request_frequency"},
    {"PeriodZero", R"({"monitoring_request_frequency":0})", "monitoring_request_frequency"},
    {"PeriodText", R"({"monitoring_request_frequency":"x"})", "monitoring_request_frequency"},
    {"PeriodDigitsAsText", R"({"monitoring_request_frequency":"20000"})", "monitoring_request_frequency"},
    {"ServicePortZero", R"({"monitoring_service_port":"0"})", "monitoring_service_port"},
    {"ServicePortTooBig", R"({"monitoring_service_port":"65536"})", "monitoring_service_port"},
    {"ServicePortAsNumber", R"({"monitoring_service_port":443})", "monitoring_service_port"},
    {"ServiceAddressEmpty", R"({"monitoring_service_address":""})", "monitoring_service_address"},
    {"ServiceAddressBadPort", R"({"monitoring_service_address":"https://m.example:99999"})",
     "monitoring_service_address"},
    {"ServiceAddressOtherScheme", R"({"monitoring_service_address":"ftp://m.example"})",
     "monitoring_service_address"},
    {"ServiceAddressBlank", R"({"monitoring_service_address":"https://m example"})",
     "monitoring_service_address"},
    {"ServiceTypeNotText", R"({"monitoring_service_type":1})", "monitoring_service_type"},
    {"TasksSwitchYes", R"({"monitoring_getting_tasks":"yes"})", "monitoring_getting_tasks"},
    {"ImageSwitchFraction", R"({"recognition_image_sending_enable":1.5})",
     "recognition_image_sending_enable"},
    {"SecretNotText", R"({"velmora_monitoring_client_secret":false})", "velmora_monitoring_client_secret"},
    {"ImagesFolderEmpty", R"({"product_prediction_data_folder_path":""})",
     "product_prediction_data_folder_path"},
    {"ImagesFolderNotText", R"({"product_prediction_data_folder_path":true})",
     "product_prediction_data_folder_path"},
    {"BudgetZero", R"({"images_folder_budget_mb":0})", "images_folder_budget_mb"},
    {"QueueCapAsText", R"({"recognition_queue_cap":"100"})", "recognition_queue_cap"},
    {"AlertCapNegative", R"({"alert_queue_cap":-5})", "alert_queue_cap"},
    {"RetentionTooLong", R"({"log_retention_days":100000})", "log_retention_days"},
    {"JsonBodyLimitTiny", R"({"local_api_max_json_body_bytes":10})", "local_api_max_json_body_bytes"},
    {"UploadLimitBeyond32Bits", R"({"local_api_max_upload_bytes":4294967296})", "local_api_max_upload_bytes"},
    {"UploadLimitAsText", R"({"local_api_max_upload_bytes":"1000000"})", "local_api_max_upload_bytes"},
    {"BindAddressHostName", R"({"local_api_bind_address":"localhost"})", "local_api_bind_address"},
    {"BindAddressWithPort", R"({"local_api_bind_address":"127.0.0.1:5555"})", "local_api_bind_address"},
    {"BindAddressEmpty", R"({"local_api_bind_address":""})", "local_api_bind_address"},
    {"BindAddressNotText", R"({"local_api_bind_address":127})", "local_api_bind_address"},
    {"TlsVerifyYes", R"({"monitoring_tls_verify":"yes"})", "monitoring_tls_verify"},
    {"NullValue", R"({"zzz":null})", "zzz"},
    {"ArrayValue", R"({"device_ip":["10.0.0.7"]})", "device_ip"},
    {"BeyondSigned64Bits", R"({"my_number":18446744073709551615})", "my_number"},
    {"LoggingLevelUnknown", R"({"logging_level":"chatty"})", "logging_level"},
    {"LoggingLevelBeyondSyslog", R"({"logging_level":8})", "logging_level"},
    {"BindAddressOfAnotherComputer", R"({"local_api_bind_address":"192.0.2.77"})", "local_api_bind_address"},
    {"OriginWithPath", R"({"local_api_allowed_origins":"http://till.local/app"})",
     "local_api_allowed_origins"},
    {"OriginWithoutScheme", R"({"local_api_allowed_origins":"http://a.local, till.local"})",
     "local_api_allowed_origins"},
    {"OriginsNotText", R"({"local_api_allowed_origins":5})", "local_api_allowed_origins"},
    {"TokenWithBlank", R"({"local_api_token":"two words"})", "local_api_token"},
    {"TokenNotAscii", R"({"local_api_token":"pässword"})", "local_api_token"},
    // One bad member refuses the whole update, the good members with it.
    {"MixedWithGoodMembers", R"({"logging_level":"warn","device_port":"70000","my_number":7})",
     "device_port"},
};

// The generator uses BadValue::name as the test-name suffix. GoogleTest needs these names to be
// unique and made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, RefusedUpdate, ::testing::ValuesIn(kBadValues),
                         [](const auto& info) { return info.param.name; });

TEST_F(ConfigurationStore, ValuesTheRuntimeCanUseAreStored) {
    // Edge values the runtime must accept, including device_port "0" and 65535, empty device id,
    // origins and token, and unknown keys holding a number or a fraction. Several keys appear more
    // than once. The row count check below then shows that a second write replaces the row instead
    // of adding one.
    const std::pair<std::string, std::string> cases[] = {
        {"device_port", R"("8080")"},
        {"device_port", "8081"},
        {"device_port", R"("0")"},
        {"device_port", "65535"},
        {"device_ip", R"("module.local")"},
        {"device_ip", R"("192.168.1.20")"},
        {"monitoring_request_frequency", "100"},
        {"monitoring_request_frequency", "86400000"},
        {"monitoring_service_port", R"("1")"},
        {"monitoring_service_port", R"("65535")"},
        {"monitoring_service_address", R"("http://127.0.0.1:8443/base/")"},
        {"monitoring_service_address", R"("monitoring.example.com")"},
        {"monitoring_getting_tasks", R"("TRUE")"},
        {"monitoring_getting_tasks", "false"},
        {"recognition_image_sending_enable", "0"},
        {"velmora_monitoring_device_id", R"("")"},
        {"product_prediction_data_folder_path", R"("/data/img")"},
        {"images_folder_budget_mb", "1"},
        {"recognition_queue_cap", "250"},
        {"alert_queue_cap", "1000000"},
        {"log_retention_days", "7"},
        {"local_api_max_json_body_bytes", "65536"},
        {"local_api_max_upload_bytes", "2147483647"},
        {"local_api_bind_address", R"("127.0.0.1")"},
        {"local_api_bind_address", R"("::1")"},
        {"local_api_bind_address", R"("0.0.0.0")"},
        {"monitoring_tls_verify", "true"},
        {"logging_level", R"("debug")"},
        {"logging_level", R"("warning")"},
        {"local_api_allowed_origins", R"("")"},
        {"local_api_allowed_origins", R"("http://till.local:8080, https://[::1]:8443")"},
        {"local_api_token", R"("")"},
        {"local_api_token", R"("Zx9-_.~+/=")"},
        {"my_number", "7"},
        {"my_ratio", "0.5"},
    };
    for (const auto& [key, value] : cases) {
        SCOPED_TRACE(key + " " + value);
        // value is already JSON text (quoted when it is a string), so it is spliced into the
        // object as it stands.
        Poco::JSON::Object::Ptr update = parseObject("{\"" + key + "\":" + value + "}");
        EXPECT_NO_THROW(applyConfigUpdate(update, context));
        // Comparing the compact JSON of both sides shows that the map holds the value as sent, in
        // the JSON type it was sent with.
        EXPECT_EQ(compact(config.at(key)), compact(update->get(key)));
        EXPECT_EQ(
            queryInt(database.session(), "SELECT COUNT(*) FROM configurations WHERE key = '" + key + "'"), 1);
    }
    // The module address and port it now holds make a driver.
    EXPECT_EQ(readConfigPort(config, "device_port"), 65535);
    // The driver gets a mutex of its own rather than the fixture's lock.
    std::mutex driverLock;
    EXPECT_NO_THROW(velmora::Engine::Driver::OrvixDriver(readConfigString(config, "device_ip"),
                                                         readConfigPort(config, "device_port"), driverLock,
                                                         database.db()));
}

// A number for a text key whose values may be numbers is stored as its text, in
// the map as in the table, so the runtime reads the same before and after a start.
TEST_F(ConfigurationStore, ANumberForALevelOrAnIdentifierIsStoredAsText) {
    // Each value is a bare JSON number for a key whose value is text.
    const std::pair<std::string, std::string> cases[] = {
        {"logging_level", "7"},
        {"velmora_monitoring_device_id", "4711"},
        {"file_storage_service_bucket", "2024"},
        {"local_api_token", "123456789"},
    };
    for (const auto& [key, value] : cases) {
        SCOPED_TRACE(key);
        Poco::JSON::Object::Ptr update = parseObject("{\"" + key + "\":" + value + "}");
        EXPECT_NO_THROW(applyConfigUpdate(update, context));
        // The stored text is exactly the digits written in the JSON, e.g. 4711 reads back as
        // "4711".
        EXPECT_EQ(readConfigString(config, key), value);
    }
}

// The service address check stays within what the REST client accepts: every
// address it lets through, the client takes.
TEST(ConfigurationAddresses, WhatPassesTheRestClientTakes) {
    // Accepted addresses include ones with no scheme and one with an empty port after the colon.
    // Refused ones include an empty host, a port that is out of range or not digits, a blank in
    // the path, and schemes other than http and https.
    const std::pair<std::string, bool> cases[] = {
        {"https://monitoring.set-me.invalid", true},
        {"http://127.0.0.1", true},
        {"http://127.0.0.1:8080/api/v2", true},
        {"127.0.0.1:8080", true},
        {"host.example:", true},
        {"", false},
        {"https://", false},
        {"http://:8080", false},
        {"h:99999", false},
        {"https://h:12ab", false},
        {"https://h/x y", false},
        {"mqtt://broker", false},
    };
    for (const auto& [url, accepted] : cases) {
        SCOPED_TRACE(url);
        Poco::JSON::Object::Ptr update = new Poco::JSON::Object;
        update->set("monitoring_service_address", url);
        if (accepted) {
            // An empty map is passed, so only the update itself is checked.
            EXPECT_NO_THROW(validateConfigUpdate({}, update));
            // Only accepted addresses are tried on the client, with port 443. The client may still
            // take addresses that the check refuses.
            EXPECT_NO_THROW(velmora::Engine::REST::RestClient(url, 443));
        } else {
            EXPECT_THROW(validateConfigUpdate({}, update), InvalidConfigError);
        }
    }
}

TEST_F(ConfigurationStore, UnusableStoredValuesFallBackToTheirDefaultsInMemory) {
    // A database written by hand or by another version.
    auto& session = database.session();
    // These values are written straight into the table, so they never pass through
    // validateConfigUpdate.
    const std::pair<std::string, std::string> edits[] = {
        {"device_port", "abc"},
        {"device_ip", ""},
        {"monitoring_request_frequency", "99999999999"},  // does not load as an integer
        {"monitoring_getting_tasks", "yes"},
        {"monitoring_service_port", "0"},
        {"product_prediction_data_folder_path", ""},
    };
    for (const auto& [key, value] : edits) {
        // Value and key are bound as parameters, so the values go into the table unchanged.
        session << "UPDATE configurations SET value = ? WHERE key = ?", bind(value), bind(key), now;
    }
    // As a "bool" row "yes" would load as false; as text it is no switch at all.
    session << "UPDATE configurations SET type = 'string' WHERE key = 'monitoring_getting_tasks'", now;
    // Only the type changes here. Since this key is not in the replaced list, its stored text must
    // still read as a switch.
    session << "UPDATE configurations SET type = 'string' WHERE key = 'recognition_image_sending_enable'",
        now;
    // A key missing from the table is filled from the seeded defaults and reported as replaced, as
    // monitoring_service_type is.
    session << "DELETE FROM configurations WHERE key = 'monitoring_service_type'", now;
    // Expected outcomes: recognition_queue_cap "many" is not a number and log_retention_days 0 is
    // out of range, so both are replaced. alert_queue_cap 5 is usable and is kept.
    session << "INSERT INTO configurations (key, type, value) VALUES ('recognition_queue_cap', 'string', "
               "'many'), ('alert_queue_cap', 'int', '5'), ('log_retention_days', 'int', '0')",
        now;
    // This snapshot follows all the edits, so the final comparison shows that loading and
    // replacing write nothing back.
    const auto rowsBefore = tableRows(session);
    ConfigMap loaded = Queries::getAllConfigs(session);
    // A usable value set only in memory; it must survive the replacement unchanged.
    loaded["logging_level"] = std::string("warn");  // usable values stay as they are

    // The log is captured from here on, so the warnings emitted during the replacement are
    // recorded.
    CapturedLog log;
    // The loaded map is changed in place, and the replaced keys are returned. They are sorted next
    // because their order is not part of what is checked.
    auto replaced = replaceUnusableConfig(loaded, velmora::Engine::DB::seededConfiguration(kImages));
    std::sort(replaced.begin(), replaced.end());
    EXPECT_EQ(replaced,
              (std::vector<std::string>{"device_ip", "device_port", "log_retention_days",
                                        "monitoring_getting_tasks", "monitoring_request_frequency",
                                        "monitoring_service_port", "monitoring_service_type",
                                        "product_prediction_data_folder_path", "recognition_queue_cap"}));
    for (const auto& key : replaced) {
        size_t warnings = 0;
        for (const auto& line : log.lines()) {
            // The key is matched with a space on each side, so a key that is only part of a longer
            // word in a log line is not counted. Adding the bool counts 1 per matching warning.
            warnings += line.level == "warning" && line.text.find(" " + key + " ") != std::string::npos;
        }
        EXPECT_EQ(warnings, 1u) << key;
    }

    EXPECT_EQ(compact(loaded.at("device_port")), R"("80")");
    EXPECT_EQ(compact(loaded.at("device_ip")), R"("172.22.0.7")");
    // The stored "99999999999" did not load as an integer, so the seeded default is read instead.
    EXPECT_EQ(readConfigInt64(loaded, "monitoring_request_frequency"), 20000);
    EXPECT_TRUE(readConfigBool(loaded, "monitoring_getting_tasks"));
    EXPECT_EQ(compact(loaded.at("monitoring_service_port")), R"("443")");
    EXPECT_EQ(compact(loaded.at("monitoring_service_type")), R"("VELMORA_MONITORING")");
    EXPECT_EQ(compact(loaded.at("product_prediction_data_folder_path")), "\"" + kImages + "\"");
    EXPECT_EQ(compact(loaded.at("logging_level")), R"("warn")");
    // "true" as text is still a usable switch.
    EXPECT_TRUE(readConfigBool(loaded, "recognition_image_sending_enable"));
    StorageLimits limits = readStorageLimits(loaded);
    // 100000 and 90 equal the readStorageLimits defaults shown in the next test. 5 is the value
    // that was kept.
    EXPECT_EQ(limits.recognitionQueueCap, 100000);
    EXPECT_EQ(limits.alertQueueCap, 5);
    EXPECT_EQ(limits.logRetentionDays, 90);
    // Whatever the map now holds passes the checks every change goes through.
    EXPECT_NO_THROW(validateConfigUpdate(loaded, new Poco::JSON::Object));
    // Only memory changed.
    EXPECT_EQ(tableRows(session), rowsBefore);
}

TEST(StorageLimitsFromConfiguration, DefaultsUnlessAUsableValueIsSet) {
    StorageLimits defaults = readStorageLimits({});
    // The budget is in megabytes and multiplied by 1024 twice. The ull keeps 2048 * 1024 * 1024
    // (2147483648) from overflowing int.
    EXPECT_EQ(defaults.imagesFolderBudgetBytes, 2048ull * 1024 * 1024);
    EXPECT_EQ(defaults.recognitionQueueCap, 100000);
    EXPECT_EQ(defaults.alertQueueCap, 10000);
    EXPECT_EQ(defaults.logRetentionDays, 90);

    // int 3 and Int64 40 are both read as integers. The text "7" is not, even though it holds
    // digits.
    ConfigMap set = {{"images_folder_budget_mb", 3},
                     {"recognition_queue_cap", Poco::Int64(40)},
                     {"alert_queue_cap", 0},                     // out of range: default
                     {"log_retention_days", std::string("7")}};  // not an integer: default
    StorageLimits limits = readStorageLimits(set);
    // 3 MB becomes 3 * 1024 * 1024 = 3145728 bytes.
    EXPECT_EQ(limits.imagesFolderBudgetBytes, 3ull * 1024 * 1024);
    EXPECT_EQ(limits.recognitionQueueCap, 40);
    EXPECT_EQ(limits.alertQueueCap, 10000);
    EXPECT_EQ(limits.logRetentionDays, 90);
}

TEST(LocalApiSettingsFromConfiguration, DefaultsUnlessAUsableValueIsSet) {
    LocalApiSettings defaults = readLocalApiSettings({});
    EXPECT_EQ(defaults.maxJsonBodyBytes, 1024u * 1024);
    // 512 * 1024 * 1024 = 536870912 bytes; ull keeps the product in an unsigned 64-bit type.
    EXPECT_EQ(defaults.maxUploadBytes, 512ull * 1024 * 1024);
    EXPECT_EQ(defaults.bindAddress, "0.0.0.0");
    // TLS verification is off when the key is absent.
    EXPECT_FALSE(readMonitoringTlsVerify({}));

    ConfigMap set = {{"local_api_max_json_body_bytes", Poco::Int64(4096)},
                     {"local_api_max_upload_bytes", 5},  // below its range: default
                     {"local_api_bind_address", std::string("127.0.0.1")},
                     {"monitoring_tls_verify", true}};
    LocalApiSettings settings = readLocalApiSettings(set);
    EXPECT_EQ(settings.maxJsonBodyBytes, 4096u);
    EXPECT_EQ(settings.maxUploadBytes, 512ull * 1024 * 1024);
    EXPECT_EQ(settings.bindAddress, "127.0.0.1");
    EXPECT_TRUE(readMonitoringTlsVerify(set));
    EXPECT_EQ(readLocalApiSettings({{"local_api_bind_address", std::string("my-pc")}}).bindAddress,
              "0.0.0.0");
}

}  // namespace
