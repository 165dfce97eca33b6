#include "chrome/chrome_commands.hpp"

#include "chrome/extension_ids.hpp"
#include "chrome/frames.hpp"
#include "chrome/link.hpp"
#include "chrome/preview_commands.hpp"
#include "chrome/registration.hpp"
#include "chrome/requests.hpp"
#include "commands/dispatcher.hpp"
#include "platform/clock.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

namespace brind::chrome {

namespace {

using commands::CommandContext;
using commands::field;
using commands::NoArgs;
using Value = nlohmann::ordered_json;

constexpr std::string_view k_chrome_module = "chrome";
constexpr std::string_view k_caption_action = "caption";

struct CaptionArgs {
    std::string session_id;
    std::string text;
    static constexpr auto fields =
        std::tuple{field("sessionId", &CaptionArgs::session_id), field("text", &CaptionArgs::text)};
};

struct PanelArgs {
    nlohmann::json message;
    static constexpr auto fields = std::tuple{field("message", &PanelArgs::message)};
};

struct OpenArgs {
    bool store = false;
    static constexpr auto fields = std::tuple{field("store", &OpenArgs::store)};
};

struct AllowArgs {
    bool allow = false;
    static constexpr auto fields = std::tuple{field("allow", &AllowArgs::allow)};
};

struct CloudArgs {
    bool online = false;
    static constexpr auto fields = std::tuple{field("online", &CloudArgs::online)};
};

struct CloudFrameArgs {
    nlohmann::json frame;
    static constexpr auto fields = std::tuple{field("frame", &CloudFrameArgs::frame)};
};

// The caption senders by chat: the newest text not yet sent, for the one thread that runs
// while a chat's sender is active.
struct CaptionSenders {
    std::mutex mutex;
    std::map<std::string, std::optional<std::string>> waiting;  // present while a sender runs
};

CaptionSenders& caption_senders() {
    static auto* state = new CaptionSenders();  // immortal: sender threads may outlive main
    return *state;
}

void run_caption_sender(const std::string& session) {
    for (;;) {
        std::string text;
        {
            std::lock_guard lock(caption_senders().mutex);
            auto it = caption_senders().waiting.find(session);
            if (it == caption_senders().waiting.end()) return;
            if (!it->second) {
                caption_senders().waiting.erase(it);
                return;
            }
            text = std::move(*it->second);
            it->second.reset();
        }
        send_chrome_caption(session, text);
    }
}

Value null_value() { return Value(nullptr); }

void send_panel_message(const nlohmann::json& message) {
    const std::string body = link_json({{"panel", message}});
    if (body.size() > k_chrome_message_limit) return;
    if (auto link = current_link()) (void)link->sender.send(encode_frame(body));
}

// Starts `program` with `args`, its streams inherited, and lets it run on its own.
bool start_detached(const std::filesystem::path& program, std::vector<std::string> args) {
    process::SpawnOptions options;
    options.argv = {program.string()};
    for (auto& a : args) options.argv.push_back(std::move(a));
    options.out = options.err = process::SpawnOptions::Stdio::inherit;
    auto child = process::spawn(std::move(options));
    if (!child) return false;
    (*child)->detach();
    return true;
}

Result<void> open_chrome(const ChromeOpenSettings& settings, bool store) {
    set_chrome_not_now_at(std::nullopt);
    const std::string page = settings.store_page.empty() ? default_store_page() : settings.store_page;
    // The browser that has the extension goes first; the others keep their order.
    std::vector<std::filesystem::path> candidates = settings.executables;
    if (const auto with = browser_with_extension()) {
        const auto is_its = [&](const std::filesystem::path& program) {
            for (const auto& browser : settings.browsers)
                if (browser.config_folder == *with && std::ranges::find(browser.executables, program) != browser.executables.end())
                    return true;
            return false;
        };
        std::ranges::stable_partition(candidates, is_its);
    }
    for (const auto& candidate : candidates) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(candidate, ec)) continue;
        std::vector<std::string> args;
        if (store) args.push_back(page);
        if (start_detached(candidate, std::move(args))) return {};
        break;
    }
    if (!settings.open_in_browser) return fail(std::string(commands::k_not_set_up_text));
    return settings.open_in_browser(page);
}

// Whether the extension folder that ships with the program may start the host; with `allow`,
// the user said it may, and it is registered as if given to --register-chrome-host.
Result<Value> allow_shipped_extension(bool allow) {
    const std::string id(shipped_extension_id());
    const auto allowed = allowed_extension_ids(state::resolve_app_data_dir(), built_in_extension_ids());
    if (!allow || std::ranges::find(allowed, id) != allowed.end())
        return Value{{"allowed", std::ranges::find(allowed, id) != allowed.end()}, {"id", id}};
    TRY(register_chrome_native_host(id));
    return Value{{"allowed", true}, {"id", id}};
}

void take_cloud_frame(const nlohmann::json& frame) {
    std::optional<ChromeLink> cloud;
    if (auto link = current_link(); link && link->cloud) cloud = std::move(link);
    if (cloud) {
        dispatch_extension_message(frame, cloud->sender);
        return;
    }
    // An answer to a request sent over the relay still finds its request after a socket link
    // took over; panel messages of a Chrome that is no longer the link are not heard.
    if (frame.is_object() && frame.contains("id")) dispatch_extension_message(frame);
}

}  // namespace

const std::vector<BrowserPrograms>& served_browser_programs() {
    static const std::vector<BrowserPrograms> programs = {
        {k_browser_config_folders[0], {"/usr/bin/google-chrome", "/usr/bin/google-chrome-stable", "/opt/google/chrome/chrome"}},
        {k_browser_config_folders[1],
         {"/usr/bin/brave-browser", "/usr/bin/brave-browser-stable", "/opt/brave.com/brave/brave"}},
        {k_browser_config_folders[2],
         {"/usr/bin/microsoft-edge", "/usr/bin/microsoft-edge-stable", "/opt/microsoft/msedge/msedge"}},
        {k_browser_config_folders[3], {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/snap/bin/chromium"}},
    };
    return programs;
}

std::vector<std::filesystem::path> served_browser_executables() {
    std::vector<std::filesystem::path> out;
#ifdef BRIND_CHROME_TEST_HOOKS
    // A test build's page tests name the programs themselves (":"-separated), so that no real
    // browser of the machine is started.
    if (const char* programs = std::getenv("BRIND_CHROME_BROWSER_PROGRAMS")) {
        for (const auto& one : text::split(programs, ":"))
            if (!one.empty()) out.emplace_back(std::string(one));
        return out;
    }
#endif
    for (const auto& browser : served_browser_programs())
        out.insert(out.end(), browser.executables.begin(), browser.executables.end());
    return out;
}

std::string default_store_page() {
    return "https://chromewebstore.google.com/detail/" + std::string(store_extension_id());
}

void send_chrome_caption(const std::string& session, const std::string& text) {
    runtime::CancelFlag never;
    (void)ask_chrome_extension(session, std::string(k_caption_action), {{"text", text}}, never, false);
}

void post_chrome_caption(const std::string& session, const std::string& text) {
    if (!chrome_link_connected()) return;
    {
        std::lock_guard lock(caption_senders().mutex);
        auto [it, fresh] = caption_senders().waiting.try_emplace(session);
        it->second = text;
        if (!fresh) return;  // the running sender takes the newest text when it is free
    }
    std::thread(run_caption_sender, session).detach();
}

std::size_t running_caption_senders() {
    std::lock_guard lock(caption_senders().mutex);
    return caption_senders().waiting.size();
}

void register_chrome_commands(commands::Dispatcher& dispatcher, LinkPreviewServices previews) {
    auto r = dispatcher.registrar(k_chrome_module);
    register_preview_commands(r, std::move(previews));
    r.add<CaptionArgs>("chrome_caption", [](const CommandContext&, const CaptionArgs& a) -> Result<Value> {
        post_chrome_caption(a.session_id, a.text);
        return null_value();
    });
    r.add<PanelArgs>("chrome_panel", [](const CommandContext&, const PanelArgs& a) -> Result<Value> {
        send_panel_message(a.message);
        return null_value();
    });
    r.add<OpenArgs>("chrome_open", [](const CommandContext& ctx, const OpenArgs& a) -> Result<Value> {
        static const ChromeOpenSettings k_defaults;
        const auto& settings = ctx.services().chrome_open ? *ctx.services().chrome_open : k_defaults;
        TRY(open_chrome(settings, a.store));
        return null_value();
    });
    r.add<NoArgs>("chrome_skip", [](const CommandContext&, const NoArgs&) -> Result<Value> {
        set_chrome_not_now_at(runtime::clock().mono());
        return null_value();
    });
    r.add<AllowArgs>("chrome_allow_extension", [](const CommandContext&, const AllowArgs& a) -> Result<Value> {
        return allow_shipped_extension(a.allow);
    });
    r.add<CloudArgs>("chrome_cloud", [](const CommandContext&, const CloudArgs& a) -> Result<Value> {
        chrome_cloud_changed(a.online);
        return null_value();
    });
    r.add<CloudFrameArgs>("chrome_cloud_frame", [](const CommandContext&, const CloudFrameArgs& a) -> Result<Value> {
        take_cloud_frame(a.frame);
        return null_value();
    });
}

}  // namespace brind::chrome
