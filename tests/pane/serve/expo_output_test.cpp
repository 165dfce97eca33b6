// How the development server's output is read: terminal codes, the phone's address, the port
// a line names, the tunnel host in a manifest, and the machine's own address on the network.
#include "pane/serve/expo_output.hpp"

#include "pane/expo_stand_in.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brind::pane {
namespace {

TEST(ExpoOutput, TerminalCodesAreStripped) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"\x1b[32mReady\x1b[0m", "Ready"},
        {"\x1b[1;38;5;208mbold\x1b[22m and plain", "bold and plain"},
        {"a\rb\r\n", "ab\n"},
        {"\x1b]8;;https://expo.dev\x07link\x1b]8;;\x07", "link"},      // hyperlink, ended by BEL
        {"\x1b]0;title\x1b\\after", "after"},                           // ended by ESC backslash
        {"before\x1b]2;never ended", "before"},                         // runs to the end
        {"cut \x1b[38;5", "cut "},                                       // unterminated sequence
        {"\x1b(Bkept", "(Bkept"},                                        // another ESC: only it goes
        {"\x1b" "7x", "7x"},
        {"end\x1b", "end"},
        {"\x1b[", ""},
        {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_terminal_codes(c.in), c.out) << c.in;
}

TEST(ExpoOutput, ThePhoneAddressIsTheWholeExpToken) {
    struct Case {
        std::string line;
        std::optional<std::string> address;
    };
    const Case cases[] = {
        {"Metro waiting on exp://192.168.1.20:8081", "exp://192.168.1.20:8081"},
        {"open \"exp://10.0.0.5:8081\" now", "exp://10.0.0.5:8081"},
        {"open 'exp://10.0.0.5:8081' now", "exp://10.0.0.5:8081"},
        {"exp://a.exp.direct\tnext", "exp://a.exp.direct"},
        {"exp://host\xc2\xa0nbsp", "exp://host"},  // a no-break space is white space too
        {"exp:// 192.168.1.20", std::nullopt},      // the bare scheme is too short
        {"exp://", std::nullopt},
        {"http://localhost:8081", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_exp_address(c.line), c.address) << c.line;
}

TEST(ExpoOutput, APortIsDigitsRightAfterLocalhostThatFitSixteenBits) {
    struct Case {
        std::string line;
        std::optional<std::uint16_t> port;
    };
    const Case cases[] = {
        {"Waiting on http://localhost:8081", 8081},
        {"localhost:65535/", 65535},
        {"localhost:0", 0},
        {"localhost:65536", std::nullopt},
        {"localhost:99999", std::nullopt},
        {"localhost:99999999999999", std::nullopt},
        {"localhost:", std::nullopt},
        {"localhost: 8081", std::nullopt},
        {"localhost:abc then localhost:19000", 19000},
        {"127.0.0.1:8081", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_localhost_port(c.line), c.port) << c.line;
}

TEST(ExpoOutput, TheTunnelHostComesFromTheManifest) {
    const std::string suffix = ".tunnel.test";
    struct Case {
        std::string manifest;
        std::optional<std::string> host;
    };
    const Case cases[] = {
        {R"({"hostUri":"ab-anonymous-8081.tunnel.test","x":1})", "ab-anonymous-8081.tunnel.test"},
        // A hostUri without the suffix: the launch asset's host is tried next.
        {R"({"hostUri":"127.0.0.1:8081","launchAsset":{"key":"bundle","contentType":"application/javascript",)"
         R"("url":"https://cd-anonymous-8081.tunnel.test/index.bundle?p=android"}})",
         "cd-anonymous-8081.tunnel.test"},
        {R"({"hostUri":"127.0.0.1:8081","url":"http://ef.tunnel.test:80/x"})", "ef.tunnel.test:80"},
        {R"({"hostUri":"127.0.0.1:8081","url":"http://127.0.0.1:8081/x"})", std::nullopt},
        {R"({"hostUri":"127.0.0.1:8081","url":"no scheme.tunnel.test"})", std::nullopt},
        {R"({"hostUri": "gh.tunnel.test"})", "gh.tunnel.test"},
        {R"({"hostUri":"unterminated.tunnel.test)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tunnel_host_in_manifest(c.manifest, suffix), c.host) << c.manifest;
    EXPECT_EQ(json_string_after(R"("k": "a\"b")", "\"k\":"), "a\\");  // escapes are not decoded
    EXPECT_EQ(json_string_after("no key", "\"k\":"), std::nullopt);
}


TEST(ExpoOutput, TheNetworkAddressIsTheRoutesOwnAndNeverLoopback) {
    EXPECT_EQ(find_lan_address("127.0.0.1"), std::nullopt);
    EXPECT_EQ(find_lan_address("127.8.9.10"), std::nullopt);
    EXPECT_EQ(find_lan_address("not an address"), std::nullopt);
    EXPECT_EQ(find_lan_address("::1"), std::nullopt);
    const auto own = testing::own_network_address();
    if (!own) GTEST_SKIP() << "this machine has no IPv4 address besides loopback";
    // Towards one of our own addresses the route leaves from that address.
    EXPECT_EQ(find_lan_address(*own), own);
}

}  // namespace
}  // namespace brind::pane
