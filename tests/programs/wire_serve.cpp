// Serves the wire fixtures of a folder over loopback HTTP, so programs outside the C++ tests
// (the providers' own client libraries, benchmarks) can be pointed at exactly the bytes the
// client tests play. A request to /<kind>/<case>/anything plays the "reply" member of
// <folder>/<kind>/<case>.json; whatever follows the case in the path is the client's own
// route (/chat/completions, /v1/messages, /v1beta/models/{model}:generateContent) and is not
// looked at, so one base address per case works for every kind of client.
//
//   wire_serve [FOLDER]     FOLDER defaults to the source tree's wire fixtures
//   wire_serve --script FILE [--log FILE]
//                           a scripted model instead (fixtures/scripted_model.hpp): each model
//                           call takes the script's next reply in the provider's own format,
//                           and every request is appended to the log as one JSON line
//
// Prints "port N" on standard output once it listens, then serves until it gets SIGTERM or
// SIGINT or its standard input reaches end of file (so a parent that dies takes it along).

#include "fixtures/scripted_model.hpp"
#include "fixtures/wire_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifndef BRIND_WIRE_FIXTURES
#define BRIND_WIRE_FIXTURES "tests/fixtures/wire"
#endif

namespace {

using brind::testing::WireReply;
using brind::testing::WireRequest;

// A fixture or kind name as it may appear in the path: plain file-name characters only, so a
// request can never name a file outside the folder.
bool is_plain_name(std::string_view name) {
    if (name.empty() || name.front() == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::vector<std::string_view> path_segments(std::string_view target) {
    target = target.substr(0, target.find_first_of("?#"));
    std::vector<std::string_view> out;
    while (!target.empty()) {
        const auto slash = target.find('/');
        const auto piece = target.substr(0, slash);
        if (!piece.empty()) out.push_back(piece);
        if (slash == std::string_view::npos) break;
        target.remove_prefix(slash + 1);
    }
    return out;
}

// Parsed replies, kept while the file is unchanged: a benchmark fixture can be tens of
// megabytes, and reading it again for every request would be measured as server time.
class FixtureCache {
public:
    explicit FixtureCache(std::filesystem::path root) : root_(std::move(root)) {}

    WireReply reply_for(const WireRequest& request) {
        const auto segments = path_segments(request.target);
        if (segments.size() < 2 || !is_plain_name(segments[0]) || !is_plain_name(segments[1]))
            return WireReply::text(404, "wire_serve: ask for /<kind>/<case>/..., not " + request.target + "\n");
        const auto file = root_ / std::string(segments[0]) / (std::string(segments[1]) + ".json");
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return WireReply::text(404, "wire_serve: no fixture " + std::string(segments[0]) + "/" +
                                            std::string(segments[1]) + "\n");
        const Stamp stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
        {
            std::lock_guard lock(mutex_);
            if (auto it = cache_.find(file.string()); it != cache_.end() && it->second.stamp == stamp)
                return *it->second.reply;
        }
        try {
            const auto fixture = brind::testing::load_json_file(file.string());
            if (!fixture.is_object() || !fixture.contains("reply"))
                return WireReply::text(500, "wire_serve: " + file.string() + " has no \"reply\"\n");
            auto reply = std::make_shared<const WireReply>(brind::testing::wire_reply_from_json(fixture.at("reply")));
            std::lock_guard lock(mutex_);
            cache_[file.string()] = Entry{stamp, reply};
            return *reply;
        } catch (const std::exception& e) {
            return WireReply::text(500, "wire_serve: cannot read " + file.string() + ": " + e.what() + "\n");
        }
    }

private:
    struct Stamp {
        long sec;
        long nsec;
        off_t size;
        bool operator==(const Stamp&) const = default;
    };
    struct Entry {
        Stamp stamp;
        std::shared_ptr<const WireReply> reply;
    };

    std::filesystem::path root_;
    std::mutex mutex_;
    std::map<std::string, Entry> cache_;
};

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> script_path, log_path;
    std::optional<std::filesystem::path> folder;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if ((arg == "--script" || arg == "--log") && i + 1 < argc)
            (arg == "--script" ? script_path : log_path) = argv[++i];
        else if (!folder && !arg.starts_with("-"))
            folder = arg;
        else {
            std::cerr << "usage: wire_serve [FIXTURE_FOLDER] | wire_serve --script FILE [--log FILE]\n";
            return 2;
        }
    }
    if (log_path && !script_path) {
        std::cerr << "wire_serve: --log goes with --script\n";
        return 2;
    }
    const std::filesystem::path root = folder.value_or(BRIND_WIRE_FIXTURES);
    if (!script_path && !std::filesystem::is_directory(root)) {
        std::cerr << "wire_serve: " << root << " is not a folder\n";
        return 2;
    }
    std::vector<brind::testing::ScriptedReply> script;
    if (script_path) {
        try {
            script = brind::testing::read_model_script(brind::testing::load_json_file(*script_path));
        } catch (const std::exception& e) {
            std::cerr << "wire_serve: cannot read the script " << *script_path << ": " << e.what() << "\n";
            return 2;
        }
    }

    // Block the stop signals before any thread starts, so every thread inherits the mask and
    // only the sigwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    std::optional<FixtureCache> fixtures;
    std::optional<brind::testing::WireServer> server;
    std::optional<brind::testing::ScriptedModel> model;
    int port = 0;
    if (script_path) {
        model.emplace(std::move(script), log_path.value_or(""));
        port = model->port();
    } else {
        fixtures.emplace(root);
        server.emplace();
        server->on_request([&fixtures](const WireRequest& request) { return fixtures->reply_for(request); });
        port = server->port();
    }

    std::cout << "port " << port << "\n" << std::flush;

    std::thread([] {
        char buffer[256];
        for (;;) {
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        ::kill(::getpid(), SIGTERM);
    }).detach();

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    return 0;
}
