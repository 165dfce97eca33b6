#pragma once
// Web views laid over a window's own view: each a WebKit view of its own label, in a GtkOverlay
// above the window's page at a rectangle the caller keeps giving, with a web context of its own
// (its profile folder, none of the application's schemes) and a content manager without the
// command channel, so that nothing it shows can reach the back end or the application's files.
//
// Scripts and pictures of any view by label (windows and child views): the outcome comes back
// to a completion on the main thread, once.
//
// Threads: the functions below may be called from any thread but the main one unless marked;
// the widget work runs on the main thread.

#include "platform/result.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

typedef struct _cairo_surface cairo_surface_t;

namespace brind::shell {

class App;

// How long a caller waits for the main thread to create a child view.
inline constexpr std::chrono::milliseconds k_child_create_wait{5000};

// A child view's place in logical pixels of its window, already in range.
struct ChildRect {
    int x = 0, y = 0, width = 1, height = 1;
    bool operator==(const ChildRect&) const = default;
};

using Rgb = std::array<std::uint8_t, 3>;

struct ChildScript {
    std::string source;
    bool all_frames = true;
    // Runs in the view's own script world, apart from the page's globals and functions.
    bool isolated = false;
};

struct ChildViewConfig {
    std::string label;
    std::string parent = "main";
    std::string uri;
    std::filesystem::path profile_dir;  // the caller makes it
    bool hardware_acceleration = true;
    // Name of the view's own script world (ChildScript::isolated, ScriptWorld::isolated).
    std::string world;
    std::vector<ChildScript> scripts;  // injected at document start, in this order
    std::optional<Rgb> background;
    ChildRect rect;
    // Main thread: whether the view may go to `uri` (any frame, redirects included); a refused
    // load never starts.
    std::function<bool(const std::string& uri)> allow_navigation;
    // Main thread: the view's main-frame address changed to `uri`.
    std::function<void(const std::string& uri)> on_address;
};

// Creates the view over window `parent` and loads its uri. Blocks until the main thread has
// done it (at most k_child_create_wait). A label in use is an error.
Result<void> create_child_view(App& app, ChildViewConfig config);
bool child_view_exists(App& app, const std::string& label);
// Queues the new place; the call returns once it is queued.
Result<void> place_child_view(App& app, const std::string& label, ChildRect rect);
Result<void> set_child_view_visible(App& app, const std::string& label, bool visible);
Result<void> load_child_view(App& app, const std::string& label, const std::string& uri);
Result<void> set_child_view_background(App& app, const std::string& label, Rgb colour);
// Silences or restores the view's sound; whether it is silenced (false when there is no view).
Result<void> set_child_view_muted(App& app, const std::string& label, bool muted);
bool child_view_muted(App& app, const std::string& label);
// Gives the view the keyboard focus.
Result<void> focus_child_view(App& app, const std::string& label);
// Ends the view's web process and destroys it; nothing when there is none. Queued.
void close_child_view(App& app, const std::string& label);
// The main frame's address; nothing when the view does not exist. Waits for the main thread.
std::optional<std::string> child_view_uri(App& app, const std::string& label);
// Whether a load asked of the view (at its creation or by load_child_view) has not committed
// yet, so that its page still holds the document it is leaving; nothing when the view does
// not exist. Waits for the main thread.
std::optional<bool> child_view_awaits_load(App& app, const std::string& label);

// --- scripts and pictures of any view by label (a window's or a child's) -------------------

enum class ScriptWorld { page, isolated };

struct ScriptOutcome {
    enum class Kind { value, thrown, refused } kind = Kind::value;
    nlohmann::json value;  // kind value: the result as JSON (null for undefined or no JSON form)
    std::string error;     // thrown: the page's error text; refused: why nothing ran
};

// Runs `script` in the view's page (the main frame), in the page's world or the child's own
// world. With `await_promise` a promise it yields is awaited. `done` runs once on the main
// thread; it may come after the caller stopped waiting, so it must own what it touches.
void evaluate_in_view(App& app, const std::string& label, std::string script, ScriptWorld world,
                      bool await_promise, std::function<void(ScriptOutcome)> done);

// 8-bit RGBA, rows top to bottom, no gaps.
struct SnapshotPixels {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// A picture of what the view shows (its visible region). `done` as for evaluate_in_view.
void snapshot_view(App& app, const std::string& label, std::function<void(Result<SnapshotPixels>)> done);

// The pixels of a cairo image surface (ARGB32 with premultiplied alpha, or RGB24) as straight
// RGBA; other formats and unreadable surfaces are errors. Does not take the surface over.
Result<SnapshotPixels> pixels_from_surface(cairo_surface_t* surface);

}  // namespace brind::shell
