#pragma once
// Pieces of the shell shared between its own files (and its tests); not for other modules.

#include "platform/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;

namespace brind::shell {
class FileScope;
}

namespace brind::shell::detail {

void mark_main_thread();

// --- The embedded page ---------------------------------------------------------------

// Resource path of an asset for the path part of a brind://app/ URI ("/index.html",
// "/" -> index.html); nothing for paths that climb out ("..") or are not plain.
std::optional<std::string> asset_resource_path(std::string_view uri_path);
// MIME type by file extension; application/octet-stream when unknown.
std::string mime_type_for(std::string_view path);
// Registers the "brind" scheme on a context, serving the embedded assets with `csp`.
void register_app_scheme(WebKitWebContext* context, const std::string& csp);
// The page URI for a window's configured url: a full URI as is, else brind://app/{url}.
std::string page_uri(const std::string& url);

// Whether `dri` (normally /dev/dri) holds a DRM render node, through which WebKit reaches a GPU.
bool has_gpu_render_node(const std::filesystem::path& dri);
// Without a render node the web processes' GPU painting runs on Mesa's software rasterizer,
// which costs more memory and time than painting the same pixels on the CPU; there they paint
// on the CPU. A choice already in the environment stays. Call before any thread or web
// process starts: it sets an environment variable that the web processes inherit.
void choose_web_painting(const std::filesystem::path& dri = "/dev/dri");
// Whether a window's page is painted without compositing. Composited, a page's layers are
// joined by a compositor that presents a change a frame later at the soonest, and without a
// GPU that compositor runs on the software rasterizer too. There a page (an overlay, whose
// transparency is left as it is, aside) paints straight into the frame it sends, and a change
// such as a terminal's echo is on the screen in a few milliseconds instead of one or two
// frames (16.7 ms each).
bool page_uncomposited(bool overlay, const std::filesystem::path& dri = "/dev/dri");

// --- Local files of the scope ------------------------------------------------------

// What a "Range" request header asks of a file of `size` bytes: the whole file (no header,
// another unit, several ranges, or one that does not parse), the bytes first..last
// (inclusive, cut at the end of the file), or nothing the file has.
struct RangeAnswer {
    enum Kind { whole, part, unsatisfiable } kind = whole;
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool operator==(const RangeAnswer&) const = default;
};
RangeAnswer parse_byte_range(std::string_view header, std::uint64_t size);
// Registers the "brind-media" scheme on a context, serving the files of `scope`.
void register_media_scheme(WebKitWebContext* context, std::shared_ptr<FileScope> scope);

// --- Start at login ------------------------------------------------------------------

// $XDG_CONFIG_HOME (when absolute) or ~/.config, joined with autostart/{identifier}.desktop.
std::string autostart_entry_path(const std::string& identifier);
// The Exec= value of a desktop entry launching `argv`, quoted and escaped as the desktop
// entry format wants.
std::string desktop_exec_value(const std::vector<std::string>& argv);
Result<void> write_autostart_entry(const std::string& path, const std::string& name,
                                   const std::vector<std::string>& argv);
Result<void> remove_autostart_entry(const std::string& path);
bool autostart_entry_enabled(const std::string& path);

// --- Notifications -------------------------------------------------------------------

Result<void> send_notification(const std::string& app_name, const std::string& icon,
                               const std::string& title, const std::string& body);
// Main thread; `done` runs on the main thread.
void send_notification_async(const std::string& app_name, const std::string& icon,
                             const std::string& title, const std::string& body,
                             std::function<void(Result<void>)> done);

// --- Tray ----------------------------------------------------------------------------

class Tray {
public:
    virtual ~Tray() = default;
    // Main thread. Whether a status-notifier host shows the icon: `answer` runs at once when
    // the tray knows, else once it learns it (at the latest k_tray_settle_limit after it was
    // made). A tray destroyed first answers false.
    virtual void when_shown_known(std::function<void(bool shown)> answer) = 0;
};
struct TrayEntry {
    std::string id;
    std::string label;
    std::function<void()> activate;
};
// Main thread. The library is loaded on first use; no library or no icon is an error.
Result<std::unique_ptr<Tray>> create_indicator(const std::string& id, const std::string& icon,
                                               const std::string& tooltip, std::vector<TrayEntry> items);

}  // namespace brind::shell::detail
