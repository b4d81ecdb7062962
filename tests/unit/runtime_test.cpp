// Build-date formatting, application paths and service installation files.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "agent-filesystem.h"
#include "agent-utils.h"
#include "captured_log.h"
#include "daemonizer.h"
#include "log_retention.h"
#include "logger.h"
#include "test_support.h"

namespace {

using namespace velmora::Utils;
using orvix::test::ScopedEnv;
using orvix::test::TempDir;

// utc_format accepts only 14-character yyyymmddhhmmss stamps and returns "" for any other length
// or for non-digit text. Passing false keeps the time in UTC.
TEST(UtcFormat, FormatsStampsAndRejectsEverythingElse) {
    struct Case {
        std::string stamp;
        std::string expected;
    };
    const Case cases[] = {
        {"20260216135248", "2026-02-16 13:52:48"},
        {"19991231235959", "1999-12-31 23:59:59"},
        {"2026021613524", ""},    // 13 characters
        {"202602161352481", ""},  // 15 characters
        {"abcdefghijklmn", ""},   // not a date
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utc_format(c.stamp, false), c.expected) << c.stamp;
    }
}

// Passing true converts to the machine's zone: 13:52:48 UTC becomes 16:52:48 at UTC+3, while false
// leaves the input unchanged.
TEST(UtcFormat, LocalUsesTheMachineTimeZone) {
    ScopedEnv tz("TZ", "Europe/Moscow");  // UTC+3 without daylight saving
    // tzset makes the C library reread TZ after ScopedEnv changed it.
    tzset();
    EXPECT_EQ(utc_format("20260216135248", true), "2026-02-16 16:52:48");
    EXPECT_EQ(utc_format("20260216135248", false), "2026-02-16 13:52:48");
}

// Every application path is built from HOME: data, database, logs and config go under
// .local/share, and user files go under Documents.
TEST(Filesystem, PathsDeriveFromHome) {
    ScopedEnv home("HOME", "/home/op");
    EXPECT_EQ(Filesystem::GetAppData(), "/home/op/.local/share/VELMORA/OrvixAgent/");
    EXPECT_EQ(Filesystem::GetDefaultDBPath(), "/home/op/.local/share/VELMORA/OrvixAgent/service.db");
    EXPECT_EQ(Filesystem::GetLogDirectory(), "/home/op/.local/share/VELMORA/OrvixAgent/logs");
    EXPECT_EQ(Filesystem::GetDefaultConfigPath(), "/home/op/.local/share/VELMORA/OrvixAgent/config.json");
    EXPECT_EQ(Filesystem::GetDocumentsDirectory(), "/home/op/Documents/VELMORA/OrvixAgent/");
    // The parent does not exist: nothing is created and the path still comes back.
    EXPECT_EQ(Filesystem::GetDefaultImagesPath(), "/home/op/Documents/VELMORA/OrvixAgent/images");
    // GetDefaultImagesPath does not create missing parents, yet it still returns the path.
    EXPECT_FALSE(std::filesystem::exists("/home/op/Documents/VELMORA/OrvixAgent/images"));
}

// The effective user's home as the password database names it.
std::string passwordHome() {
    const passwd* entry = ::getpwuid(::geteuid());
    // Returns "" when there is no entry or no home field, so the caller asserts non-empty before
    // comparing.
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST(Filesystem, WithoutHomePathsComeFromThePasswordDatabase) {
    const std::string home = passwordHome();
    ASSERT_FALSE(home.empty());
    // Unset, as under a systemd unit without User=, and set but empty.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(value == nullptr ? "unset" : "empty");
        ScopedEnv unset("HOME", value);
        EXPECT_EQ(Filesystem::GetHomeDirectory(), home);
        EXPECT_EQ(Filesystem::GetAppData(), home + "/.local/share/VELMORA/OrvixAgent/");
        EXPECT_EQ(Filesystem::GetDefaultConfigPath(), home + "/.local/share/VELMORA/OrvixAgent/config.json");
        EXPECT_EQ(Filesystem::GetDefaultDBPath(), home + "/.local/share/VELMORA/OrvixAgent/service.db");
        EXPECT_EQ(Filesystem::GetLogDirectory(), home + "/.local/share/VELMORA/OrvixAgent/logs");
        EXPECT_EQ(Filesystem::GetDocumentsDirectory(), home + "/Documents/VELMORA/OrvixAgent/");
    }
}

// The images folder is created when its parent exists. CreateDirectoryIfNotExists returns true for
// an existing folder and false when a parent is missing, e.g. "missing/child".
TEST(Filesystem, ImagesDirectoryIsCreatedOneLevelDeep) {
    TempDir dir;
    ScopedEnv home("HOME", dir.path().c_str());
    std::filesystem::create_directories(dir.path() + "/Documents/VELMORA/OrvixAgent");
    std::string images = Filesystem::GetDefaultImagesPath();
    EXPECT_EQ(images, dir.path() + "/Documents/VELMORA/OrvixAgent/images");
    EXPECT_TRUE(std::filesystem::is_directory(images));
    EXPECT_TRUE(Filesystem::CreateDirectoryIfNotExists(images));  // exists already
    EXPECT_FALSE(Filesystem::CreateDirectoryIfNotExists(dir.path() + "/missing/child"));
}

TEST(Filesystem, ExecutableDirEndsWithSeparator) {
    std::string dir = Filesystem::GetExecutableDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '/');
    // Must equal the resolved folder of the running test binary plus a trailing '/'.
    EXPECT_EQ(dir, std::filesystem::canonical("/proc/self/exe").parent_path().string() + "/");
}

// The address may be empty, for example with no usable interface. Otherwise it must be a dotted
// IPv4 form with three dots, and two calls must agree.
TEST(LocalIp, IsEmptyOrADottedAddressAndStable) {
    std::string first = getLocalIP();
    std::string second = getLocalIP();
    EXPECT_EQ(first, second);
    if (!first.empty()) {
        EXPECT_EQ(std::count(first.begin(), first.end(), '.'), 3) << first;
    }
}

// In Autostart mode the desktop entry goes to HOME/.config/autostart. Setup does not create that
// folder: it returns false and writes nothing when the folder is missing.
TEST(Demonizer, AutostartEntryIsWrittenOnlyIntoAnExistingDirectory) {
    TempDir dir;
    ScopedEnv home("HOME", dir.path().c_str());
    std::string entry = dir.path() + "/.config/autostart/orvix-driver.desktop";

    EXPECT_EQ(velmora::Engine::Demonizer::TargetPath(velmora::Engine::Mode::Autostart), entry);
    EXPECT_FALSE(velmora::Engine::Demonizer::Setup("/opt/agent/agent", velmora::Engine::Mode::Autostart));
    EXPECT_FALSE(std::filesystem::exists(entry));

    std::filesystem::create_directories(dir.path() + "/.config/autostart");
    EXPECT_TRUE(velmora::Engine::Demonizer::Setup("/opt/agent/agent", velmora::Engine::Mode::Autostart));
    // A repeated Setup succeeds and leaves the same single entry, with no duplicated content.
    EXPECT_TRUE(velmora::Engine::Demonizer::Setup("/opt/agent/agent", velmora::Engine::Mode::Autostart));
    EXPECT_EQ(orvix::test::readFile(entry),
              "[Desktop Entry]\nType=Application\nExec=/opt/agent/agent\nX-GNOME-Autostart-enabled=true\n");
}

// With HOME unset the target path falls back to the password-database home, like the Filesystem
// paths.
TEST(Demonizer, AutostartWithoutHomeGoesToThePasswordDatabaseHome) {
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(velmora::Engine::Demonizer::TargetPath(velmora::Engine::Mode::Autostart),
              passwordHome() + "/.config/autostart/orvix-driver.desktop");
}

TEST(Demonizer, AFileThatCannotBeWrittenIsReportedAsNotWritten) {
    TempDir dir;
    ScopedEnv home("HOME", dir.path().c_str());
    // Root ignores permissions, so the failures are made of the file system's shape.
    const std::string autostart = dir.path() + "/.config/autostart";
    // A folder with the entry's own name blocks writing the file.
    std::filesystem::create_directories(autostart + "/orvix-driver.desktop");  // a directory in the way
    EXPECT_FALSE(velmora::Engine::Demonizer::Setup("/opt/agent/agent", velmora::Engine::Mode::Autostart));
    std::filesystem::remove_all(dir.path() + "/.config");
    // .config as a plain file makes the autostart path impossible to reach.
    orvix::test::writeFile(dir.path() + "/.config", "a file, not a folder");
    EXPECT_FALSE(velmora::Engine::Demonizer::Setup("/opt/agent/agent", velmora::Engine::Mode::Autostart));
}

// The logger writes into a file named orvix_ plus the local date plus .log, and does not write
// debug messages.
TEST(Logger, WritesDailyFileAndDropsDebug) {
    TempDir dir;
    std::string logs = dir.path() + "/a/b/logs";
    orvix::test::ScopedLogDirectory files(logs);
    auto& logger = velmora::Engine::Logging::Logger::GetInstance();
    EXPECT_EQ(logger.GetLogDirectory(), logs);
    logger.GetLogger()->debug("hidden debug line");
    logger.GetLogger()->info("visible {} line", "info");

    // Ten characters for YYYY-MM-DD plus the terminator, taken in local time to match the file
    // name.
    char date[11];
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(date, sizeof(date), "%Y-%m-%d", &local);
    std::string text = orvix::test::readFile(logs + "/orvix_" + date + ".log");
    EXPECT_NE(text.find("[daily_logger] [info] visible info line"), std::string::npos) << text;
    EXPECT_EQ(text.find("hidden debug line"), std::string::npos);
}

// Only regular files named orvix_YYYY-MM-DD.log that are more than the retention in days older
// than now are removed. Other names and directories stay, and the removed names are returned.
TEST(LogRetention, OnlyDailyFilesOlderThanTheRetentionGo) {
    TempDir dir;
    std::tm noon{};
    noon.tm_year = 2026 - 1900;
    noon.tm_mon = 1;  // February
    noon.tm_mday = 16;
    noon.tm_hour = 12;
    noon.tm_isdst = -1;
    // tm_isdst = -1 lets mktime decide on daylight saving for that date.
    const std::time_t now = std::mktime(&noon);  // local time, as the file names are
    const std::vector<std::string> files = {
        "orvix_2020-01-01.log",        // years old
        "orvix_2025-11-17.log",        // 91 days before
        "orvix_2025-11-18.log",        // 90 days before: kept
        "orvix_2026-02-15.log",        // yesterday
        "orvix_2026-02-16.log",        // today
        "orvix_2020-01-01.log.saved",  // not a daily file
        "notes.txt",
    };
    for (const auto& name : files) {
        orvix::test::writeFile(dir.file(name), "line\n");
    }
    std::filesystem::create_directories(dir.file("orvix_2019-01-01.log"));  // a directory of that name stays

    // Ninety days before 2026-02-16 is 2025-11-18, which stays; 2025-11-17 is 91 days back and
    // goes, as do files years older.
    auto removed = velmora::Engine::Logging::removeExpiredLogFiles(dir.path(), 90, now);
    // Sorted because the order of removal follows the directory listing.
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{"orvix_2020-01-01.log", "orvix_2025-11-17.log"}));
    for (const auto& name : files) {
        bool gone = std::find(removed.begin(), removed.end(), name) != removed.end();
        EXPECT_EQ(std::filesystem::exists(dir.file(name)), !gone) << name;
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("orvix_2019-01-01.log")));

    // A shorter retention reaches further; one day keeps yesterday and today.
    removed = velmora::Engine::Logging::removeExpiredLogFiles(dir.path(), 1, now);
    EXPECT_EQ(removed, std::vector<std::string>{"orvix_2025-11-18.log"});
    EXPECT_TRUE(std::filesystem::exists(dir.file("orvix_2026-02-15.log")));
    // A directory that does not exist yields an empty list rather than an error.
    EXPECT_TRUE(velmora::Engine::Logging::removeExpiredLogFiles(dir.file("missing"), 1, now).empty());
}

}  // namespace
