// What the extension's own files promise: its device table is the application's, its manifest
// asks for exactly the rights it uses and leaves every door from pages shut.
#include "pane/commands/device_views.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace {

using nlohmann::json;

std::string extension_file(const std::string& name) {
    std::ifstream in(std::string(BRIND_EXTENSION_DIR) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ExtensionFiles, TheDeviceTableIsTheApplicationsList) {
    const std::string text = extension_file("devices.js");
    const auto open = text.find("DEVICES = [");
    ASSERT_NE(open, std::string::npos);
    const auto close = text.find("];", open);
    ASSERT_NE(close, std::string::npos);
    const json table = json::parse(text.substr(open + 10, close - open - 9));
    EXPECT_EQ(table, brind::pane::device_list());
}

TEST(ExtensionFiles, TheManifestAsksOnlyForWhatTheExtensionUses) {
    const json manifest = json::parse(extension_file("manifest.json"));
    EXPECT_EQ(manifest["manifest_version"], 3);
    EXPECT_EQ(manifest["permissions"],
              (json{"nativeMessaging", "tabs", "scripting", "debugger", "sidePanel", "storage"}));
    EXPECT_EQ(manifest["host_permissions"], (json{"http://*/*", "https://*/*"}));
    for (const char* door : {"externally_connectable", "web_accessible_resources", "content_scripts", "optional_permissions",
                             "optional_host_permissions"})
        EXPECT_FALSE(manifest.contains(door)) << door;
    // The key is the development key pair's public half, so the unpacked copy has the development id.
    const json echo = json::parse(std::ifstream(std::string(BRIND_ECHO_EXTENSION) + "/manifest.json"));
    EXPECT_EQ(manifest["key"], echo["key"]);
    EXPECT_NE(extension_file("worker.js").find("connectNative(HOST)"), std::string::npos);
}

}  // namespace
