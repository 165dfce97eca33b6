#include "app/updater.hpp"

#include "app/process_values.hpp"
#include "platform/base64.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

namespace brind::app {
namespace {

constexpr std::string_view k_bad_signature = "the update's signature is not valid";
constexpr std::string_view k_untrusted_prefix = "untrusted comment:";
constexpr std::string_view k_trusted_prefix = "trusted comment: ";
constexpr std::chrono::milliseconds k_description_timeout{60'000};
constexpr std::chrono::milliseconds k_download_idle_timeout{60'000};

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

struct PkeyDeleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

bool ed25519_verify(const MinisignPublicKey& key, const std::uint8_t* sig, const std::uint8_t* msg,
                    std::size_t len) {
    std::unique_ptr<EVP_PKEY, PkeyDeleter> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(ctx.get(), sig, 64, msg, len) == 1;
}

std::string to_hex(const unsigned char* bytes, std::size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

Error signature_error(std::string reason) { return Error(std::string(k_bad_signature), Error(std::move(reason))); }

Result<std::string> fetch_text(const std::string& url, long* status) {
    http::Request req;
    req.url = url;
    req.total_timeout = k_description_timeout;
    auto res = TRY_CTX(http::send(req), "fetch " + url);
    *status = res.status;
    return std::move(res.body);
}

bool is_hex_digest(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
    std::string_view line;
    for (std::string_view l : split_lines(text)) {
        l = text::trim(l);
        if (l.empty() || l.starts_with(k_untrusted_prefix)) continue;
        line = l;
        break;
    }
    auto bytes = base64::decode_strict(line);
    if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd')
        return fail("the updater's public key is not a minisign public key");
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    return key;
}

Result<void> verify_minisign(std::string_view message, std::string_view signature_file,
                             const MinisignPublicKey& key) {
    auto lines = split_lines(signature_file);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.size() != 4 || !lines[0].starts_with(k_untrusted_prefix) || !lines[2].starts_with(k_trusted_prefix))
        return fail(signature_error("the signature file is malformed"));
    auto sig = base64::decode_strict(lines[1]);
    if (!sig || sig->size() != 74) return fail(signature_error("the signature file is malformed"));
    auto global = base64::decode_strict(lines[3]);
    if (!global || global->size() != 64) return fail(signature_error("the signature file is malformed"));

    bool prehashed;
    if ((*sig)[0] == 'E' && (*sig)[1] == 'd') prehashed = false;
    else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') prehashed = true;
    else return fail(signature_error("unknown signature algorithm"));
    if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
        return fail(signature_error("the signature was made with another key"));

    const auto* signature = reinterpret_cast<const std::uint8_t*>(sig->data()) + 10;
    bool ok;
    if (prehashed) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (EVP_Digest(message.data(), message.size(), digest, &len, EVP_blake2b512(), nullptr) != 1)
            return fail(signature_error("could not hash the release description"));
        ok = ed25519_verify(key, signature, digest, len);
    } else {
        ok = ed25519_verify(key, signature, reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
    }
    if (!ok) return fail(signature_error("the signature does not match the release description"));

    std::string_view trusted = lines[2].substr(k_trusted_prefix.size());
    std::vector<std::uint8_t> signed_comment(signature, signature + 64);
    signed_comment.insert(signed_comment.end(), trusted.begin(), trusted.end());
    if (!ed25519_verify(key, reinterpret_cast<const std::uint8_t*>(global->data()), signed_comment.data(), signed_comment.size()))
        return fail(signature_error("the trusted comment's signature does not match"));
    return {};
}

Result<ReleaseInfo> parse_release_info(std::string_view text) {
    auto parsed = TRY_CTX(json::parse_strict(text), "the release description is not valid JSON");
    auto rec = TRY_CTX(json::RecordReader::open(parsed, "ReleaseInfo"), "the release description is not valid");
    ReleaseInfo info;
    auto bad = [](Error e) { return std::move(e).context("the release description is not valid"); };
    auto version = rec.required("version", json::read_string);
    if (!version) return fail(bad(version.error()));
    auto notes = rec.or_default("notes", json::read_string, std::string());
    if (!notes) return fail(bad(notes.error()));
    auto url = rec.required("url", json::read_string);
    if (!url) return fail(bad(url.error()));
    auto digest = rec.required("sha256", json::read_string);
    if (!digest) return fail(bad(digest.error()));
    info.version = std::string(text::trim(*version));
    info.notes = std::move(*notes);
    info.url = std::move(*url);
    info.sha256 = text::ascii_lower(text::trim(*digest));
    if (info.version.empty()) return fail(bad(Error("the version is empty")));
    if (!is_hex_digest(info.sha256)) return fail(bad(Error("`sha256` is not a SHA-256 digest")));
    if (!info.url.starts_with("https://") && !info.url.starts_with("http://"))
        return fail(bad(Error("`url` is not an http(s) address")));
    return info;
}

int compare_versions(std::string_view a, std::string_view b) {
    auto split = [](std::string_view v, std::string_view& pre) {
        if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
        v = v.substr(0, v.find('+'));  // build metadata does not order
        std::size_t cut = v.find('-');
        pre = cut == std::string_view::npos ? std::string_view() : v.substr(cut + 1);
        std::vector<std::uint64_t> parts;
        std::string_view core = v.substr(0, cut);
        while (true) {
            std::size_t dot = core.find('.');
            std::string_view p = core.substr(0, dot);
            std::uint64_t n = 0;
            for (char c : p) n = (c >= '0' && c <= '9') ? n * 10 + std::uint64_t(c - '0') : n;
            parts.push_back(n);
            if (dot == std::string_view::npos) break;
            core.remove_prefix(dot + 1);
        }
        return parts;
    };
    std::string_view pa, pb;
    auto va = split(a, pa), vb = split(b, pb);
    std::size_t n = std::max(va.size(), vb.size());
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t x = i < va.size() ? va[i] : 0, y = i < vb.size() ? vb[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    if (pa.empty() != pb.empty()) return pa.empty() ? 1 : -1;
    int c = pa.compare(pb);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    return to_hex(digest, len);
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(os_error("open " + path.string(), errno));
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("could not start a SHA-256 digest");
    std::vector<char> buf(1 << 16);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return fail("read " + path.string());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    return to_hex(digest, len);
}

Result<void> record_verified_update(const std::filesystem::path& data_dir, const VerifiedUpdate& record) {
    std::error_code ignored;
    std::filesystem::create_directories(data_dir, ignored);
    nlohmann::ordered_json j;
    j["path"] = record.path;
    j["sha256"] = record.sha256;
    j["version"] = record.version;
    return files::write_file_atomically(data_dir / k_verified_update_file, json::to_pretty(j));
}

Result<VerifiedUpdate> read_verified_update(const std::filesystem::path& data_dir) {
    auto text = TRY(files::read_file(data_dir / k_verified_update_file));
    auto parsed = TRY(json::parse_strict(text));
    auto rec = TRY(json::RecordReader::open(parsed, "VerifiedUpdate"));
    VerifiedUpdate out;
    out.path = TRY(rec.required("path", json::read_string));
    out.sha256 = TRY(rec.required("sha256", json::read_string));
    out.version = TRY(rec.or_default("version", json::read_string, std::string()));
    return out;
}

Result<std::optional<ReleaseInfo>> check_for_update(const UpdaterSettings& settings,
                                                    std::string_view current_version) {
    if (settings.endpoints.empty()) return fail("This copy is not set up to look for updates. Install new versions the way you installed it.");
    auto key = TRY(parse_minisign_public_key(settings.public_key));
    Error last("no update endpoint answered");
    for (const std::string& endpoint : settings.endpoints) {
        long status = 0;
        auto body = fetch_text(endpoint, &status);
        if (!body) {
            last = body.error();
            continue;
        }
        if (status == 204) return std::optional<ReleaseInfo>();
        if (status != 200) {
            last = Error("the update endpoint answered with status " + std::to_string(status));
            continue;
        }
        long sig_status = 0;
        auto signature = fetch_text(endpoint + ".minisig", &sig_status);
        if (!signature) {
            last = signature.error();
            continue;
        }
        if (sig_status != 200) {
            last = signature_error("the signature could not be fetched (status " + std::to_string(sig_status) + ")");
            continue;
        }
        // Nothing of the description is looked at before its signature holds.
        TRY(verify_minisign(*body, *signature, key));
        auto info = TRY(parse_release_info(*body));
        if (compare_versions(info.version, current_version) <= 0) return std::optional<ReleaseInfo>();
        return std::optional<ReleaseInfo>(std::move(info));
    }
    return fail(std::move(last));
}

namespace {

// Downloads the release into the open file `fd` (`tmp` names it), with the SHA-256 digest of
// what came, in hex.
Result<std::string> download_release(const ReleaseInfo& release, int fd, const std::filesystem::path& tmp) {
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("could not start a SHA-256 digest");
    int write_errno = 0;
    http::Request req;
    req.url = release.url;
    req.idle_timeout = k_download_idle_timeout;
    long status = 0;
    auto head = http::stream(
        req, [&](const http::Response& r) { status = r.status; return r.status == 200; },
        [&](std::string_view chunk) {
            EVP_DigestUpdate(ctx.get(), chunk.data(), chunk.size());
            while (!chunk.empty()) {
                ssize_t n = ::write(fd, chunk.data(), chunk.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    write_errno = n < 0 ? errno : EIO;
                    return false;
                }
                chunk.remove_prefix(static_cast<std::size_t>(n));
            }
            return true;
        });
    if (!head) return fail(head.error().context("download the update"));
    if (status != 200) return fail("download the update: the server answered with status " + std::to_string(status));
    if (write_errno) return fail(os_error("write " + tmp.string(), write_errno));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    return to_hex(digest, len);
}

// The downloaded file made runnable with the target's mode, written through and closed; `fd`
// is -1 afterwards once the close was tried.
Result<void> seal_download(int& fd, const std::filesystem::path& target, const std::filesystem::path& tmp) {
    struct stat st {};
    mode_t mode = (::stat(target.c_str(), &st) == 0) ? (st.st_mode & 07777) : 0755;
    if (::fchmod(fd, mode | S_IRUSR | S_IXUSR) != 0) return fail(os_error("chmod " + tmp.string(), errno));
    if (::fsync(fd) != 0) return fail(os_error("write " + tmp.string(), errno));
    int closing = fd;
    fd = -1;
    if (::close(closing) != 0) return fail(os_error("write " + tmp.string(), errno));
    return {};
}

}  // namespace

Result<void> install_release(const ReleaseInfo& release, const std::filesystem::path& target,
                             const std::filesystem::path& data_dir) {
    if (target.empty()) return fail("the program file to update is not known");
    std::string tmpl = target.string() + ".update-XXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) return fail(os_error("create a temporary file beside " + target.string(), errno));
    const std::filesystem::path tmp = tmpl;
    bool keep = false;
    struct Cleanup {
        int& fd;
        const std::filesystem::path& tmp;
        bool& keep;
        ~Cleanup() {
            if (fd >= 0) ::close(fd);
            if (!keep) ::unlink(tmp.c_str());
        }
    } cleanup{fd, tmp, keep};

    const std::string got = TRY(download_release(release, fd, tmp));
    if (got != release.sha256) return fail("the downloaded update does not match its signed digest");
    TRY(seal_download(fd, target, tmp));

    // Recorded before the rename: a running copy that sees the new file checks it against
    // this record, and must never see the file before the record.
    TRY_CTX(record_verified_update(data_dir, {target.string(), got, release.version}),
            "record the verified update");
    if (::rename(tmp.c_str(), target.c_str()) != 0)
        return fail(os_error("rename " + tmp.string() + " -> " + target.string(), errno));
    keep = true;
    return {};
}

std::filesystem::path update_target_path() {
    if (const char* image = std::getenv("APPIMAGE"); image && *image) return image;
    return program_file_path();
}

Result<nlohmann::ordered_json> run_updater_command(const StartValues& start, const std::optional<std::filesystem::path>& data_dir,
                                                   bool install) {
    // The page shows the whole chain of an updater failure.
    auto whole = [](const Error& e) { return fail(e.long_form()); };
    const std::string& current = start.version;
    auto found = check_for_update(start.updater, current);
    if (!found) return whole(found.error());
    if (!install) {
        if (!*found) return nlohmann::ordered_json(nullptr);
        nlohmann::ordered_json answer;
        answer["version"] = (*found)->version;
        answer["currentVersion"] = current;
        answer["notes"] = (*found)->notes;
        return answer;
    }
    if (!*found) return fail("no update is available");
    if (!data_dir) return fail("no app data dir");
    auto done = install_release(**found, update_target_path(), *data_dir);
    if (!done) return whole(done.error());
    return nlohmann::ordered_json(nullptr);
}

}  // namespace brind::app
