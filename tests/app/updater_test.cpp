// The self-updater against keys and signatures made by the minisign tool, and a local
// HTTP server serving the release description, its signature and the artifact.
#include "app/updater.hpp"

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "fixtures/files.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
namespace brind::app {

namespace {

using brind::testing::scratch;

using brind::testing::file_text;

bool run_ok(std::vector<std::string> argv) {
    process::SpawnOptions o;
    o.argv = std::move(argv);
    auto r = process::run(o, std::chrono::seconds(60), nullptr);
    return r && r->status.success();
}

bool have_minisign() { return access("/usr/bin/minisign", X_OK) == 0; }

// A key pair in `dir`: {dir}/{name}.pub and {dir}/{name}.key.
struct KeyPair {
    fs::path pub, sec;
};
KeyPair make_keys(const fs::path& dir, const std::string& name) {
    KeyPair k{dir / (name + ".pub"), dir / (name + ".key")};
    EXPECT_TRUE(run_ok({"minisign", "-G", "-W", "-p", k.pub.string(), "-s", k.sec.string()}));
    return k;
}

// The signature file of `message` made with `keys` (prehashed, or legacy when asked).
std::string sign(const fs::path& dir, const KeyPair& keys, const std::string& message, bool legacy = false) {
    fs::path m = dir / "message";
    std::ofstream(m, std::ios::binary) << message;
    fs::remove(dir / "message.minisig");
    std::vector<std::string> argv = {"minisign", "-S", "-s", keys.sec.string(), "-m", m.string(), "-t", "release 2.0.0"};
    if (legacy) argv.push_back("-l");
    EXPECT_TRUE(run_ok(argv));
    return file_text(dir / "message.minisig");
}

std::string description(const std::string& version, const std::string& url, const std::string& digest) {
    return R"({"version":")" + version + R"(","notes":"Faster.","url":")" + url + R"(","sha256":")" + digest + R"("})";
}

// The file with its second line (the base64 one) decoded, changed by `edit` and encoded again.
std::string edit_second_line(const std::string& file, const std::function<void(std::string&)>& edit) {
    auto nl1 = file.find('\n');
    auto nl2 = file.find('\n', nl1 + 1);
    std::string b64 = file.substr(nl1 + 1, nl2 - nl1 - 1);
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string raw;
    unsigned val = 0;
    int bits = -8;
    for (char c : b64) {
        auto pos = alphabet.find(c);
        if (pos == std::string::npos) break;
        val = (val << 6) + unsigned(pos);
        bits += 6;
        if (bits >= 0) {
            raw += char((val >> bits) & 0xFF);
            bits -= 8;
        }
    }
    edit(raw);
    std::string out;
    val = 0;
    bits = -6;
    for (unsigned char c : raw) {
        val = (val << 8) + c;
        bits += 8;
        while (bits >= 0) {
            out += alphabet[(val >> bits) & 0x3F];
            bits -= 6;
        }
    }
    if (bits > -6) out += alphabet[((val << 8) >> (bits + 8)) & 0x3F];
    while (out.size() % 4) out += '=';
    return file.substr(0, nl1 + 1) + out + file.substr(nl2);
}

class LocalServer {
public:
    LocalServer() {
        server_.set_keep_alive_max_count(1);
        port_ = server_.bind_to_any_port("127.0.0.1");
    }
    // After the handlers are in place; connections made before wait in the listen queue.
    void start() {
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // A stop() before the listen loop began would be lost and the join would hang.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LocalServer() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    httplib::Server& server() { return server_; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace

TEST(UpdaterSignature, GoodSignaturesVerifyAndEveryTamperingIsRefused) {
    if (!have_minisign()) GTEST_SKIP() << "minisign is not installed (scripts/setup installs it)";
    fs::path dir = scratch("sig");
    KeyPair keys = make_keys(dir, "good");
    KeyPair other = make_keys(dir, "other");
    auto key = app::parse_minisign_public_key(file_text(keys.pub));
    ASSERT_TRUE(key) << key.error().long_form();
    auto other_key = app::parse_minisign_public_key(file_text(other.pub));
    ASSERT_TRUE(other_key);

    const std::string message = description("2.0.0", "https://example.invalid/a", std::string(64, 'a'));
    const std::string prehashed = sign(dir, keys, message);
    const std::string legacy = sign(dir, keys, message, true);
    EXPECT_TRUE(app::verify_minisign(message, prehashed, *key));
    EXPECT_TRUE(app::verify_minisign(message, legacy, *key));

    // The same key with another id: the id alone must refuse it.
    std::string pub_other_id = edit_second_line(file_text(keys.pub), [](std::string& raw) { raw[2] ^= 1; });
    auto wrong_id = app::parse_minisign_public_key(pub_other_id);
    ASSERT_TRUE(wrong_id);

    std::string trusted_changed = prehashed;
    trusted_changed.replace(trusted_changed.find("release 2.0.0"), 13, "release 9.9.9");
    struct Case {
        const char* name;
        std::string message, signature;
        const app::MinisignPublicKey* key;
    };
    const Case cases[] = {
        {"tampered description", message + " ", prehashed, &*key},
        {"tampered description, legacy", "x" + message.substr(1), legacy, &*key},
        {"wrong key", message, prehashed, &*other_key},
        {"wrong key id", message, prehashed, &*wrong_id},
        {"tampered trusted comment", message, trusted_changed, &*key},
        {"signature bytes flipped", message,
         edit_second_line(prehashed, [](std::string& raw) { raw[20] ^= 0x40; }), &*key},
        {"unknown algorithm", message, edit_second_line(prehashed, [](std::string& raw) { raw[1] = 'X'; }), &*key},
        {"three lines", message, prehashed.substr(0, prehashed.rfind('\n', prehashed.size() - 2)), &*key},
        {"not base64", message, std::string(prehashed).replace(prehashed.find('\n') + 5, 1, "*"), &*key},
        {"empty", message, "", &*key},
    };
    for (const Case& c : cases) {
        auto r = app::verify_minisign(c.message, c.signature, *c.key);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), "the update's signature is not valid") << c.name;
    }

    for (const char* bad : {"", "untrusted comment: x\n", "RWQ=", "not a key at all"})
        EXPECT_FALSE(app::parse_minisign_public_key(bad)) << bad;
}

TEST(UpdaterVersions, DottedNumbersAndPreReleases) {
    struct Case {
        const char *a, *b;
        int want;
    };
    const Case cases[] = {{"1.2.10", "1.2.9", 1}, {"1.2.0", "1.2.0", 0}, {"1.2", "1.2.0", 0},
                          {"1.2.0-beta", "1.2.0", -1}, {"v2.0.0", "1.9.9", 1}, {"1.2.0+build5", "1.2.0", 0},
                          {"1.2.0-beta.2", "1.2.0-beta.1", 1}};
    for (const Case& c : cases) EXPECT_EQ(app::compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(Updater, ChecksThenInstallsTheSignedArtifactBesideAndOverTheTarget) {
    if (!have_minisign()) GTEST_SKIP() << "minisign is not installed (scripts/setup installs it)";
    fs::path dir = scratch("install");
    KeyPair keys = make_keys(dir, "release");
    LocalServer server;
    const std::string artifact = "#!/bin/sh\necho new program\n";
    std::string served_artifact = artifact;
    std::string desc = description("2.0.0", server.url("/artifact"), app::sha256_hex(artifact));
    std::string served_desc = desc;
    std::string signature = sign(dir, keys, desc);
    std::atomic<int> artifact_hits{0};
    server.server().Get("/release.json", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(served_desc, "application/json");
    });
    server.server().Get("/release.json.minisig", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(signature, "text/plain");
    });
    server.server().Get("/artifact", [&](const httplib::Request&, httplib::Response& res) {
        ++artifact_hits;
        res.set_content(served_artifact, "application/octet-stream");
    });
    server.start();

    app::UpdaterSettings settings{{server.url("/missing.json"), server.url("/release.json")}, file_text(keys.pub)};
    auto found = app::check_for_update(settings, "1.0.0");
    ASSERT_TRUE(found) << found.error().long_form();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "2.0.0");
    EXPECT_EQ((*found)->notes, "Faster.");
    auto current = app::check_for_update(settings, "2.0.0");
    ASSERT_TRUE(current);
    EXPECT_FALSE(current->has_value());

    fs::path target = dir / "bin" / "brindlemarsh";
    fs::create_directories(target.parent_path());
    std::ofstream(target) << "old program";
    fs::permissions(target, fs::perms(0750));
    fs::path data = dir / "data";

    // A digest mismatch leaves the target and the record alone and no temporary file behind.
    served_artifact = artifact + "tampered";
    auto refused = app::install_release(**found, target, data);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the downloaded update does not match its signed digest");
    EXPECT_EQ(file_text(target), "old program");
    EXPECT_FALSE(fs::exists(data / app::k_verified_update_file));

    served_artifact = artifact;
    auto installed = app::install_release(**found, target, data);
    ASSERT_TRUE(installed) << installed.error().long_form();
    EXPECT_EQ(file_text(target), artifact);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0750));
    auto record = app::read_verified_update(data);
    ASSERT_TRUE(record) << record.error().long_form();
    EXPECT_EQ(record->path, target.string());
    EXPECT_EQ(record->sha256, app::sha256_hex(artifact));
    EXPECT_EQ(record->sha256, app::sha256_file_hex(target).value_or(""));
    EXPECT_EQ(record->version, "2.0.0");
    int entries = 0;
    for (auto& e : fs::directory_iterator(target.parent_path())) entries += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(entries, 1) << "no temporary file is left beside the target";

    // A description changed on the server is refused before anything is downloaded.
    artifact_hits = 0;
    served_desc = description("3.0.0", server.url("/artifact"), app::sha256_hex(artifact));
    auto tampered = app::check_for_update(settings, "1.0.0");
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error().message(), "the update's signature is not valid");
    EXPECT_EQ(artifact_hits.load(), 0);

    // Signed with another key.
    served_desc = desc;
    KeyPair stranger = make_keys(dir, "stranger");
    signature = sign(dir, stranger, desc);
    EXPECT_FALSE(app::check_for_update(settings, "1.0.0"));
}

}  // namespace brind::app
