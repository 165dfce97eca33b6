#include "desktop/display/screen_capture.hpp"

#include "desktop/display/x11.hpp"
#include "platform/desktop_session.hpp"
#include "shell/shell.hpp"

#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace brind::desktop {
namespace {

template <typename T>
using CaptureReply = std::unique_ptr<T, decltype(&std::free)>;
template <typename T>
CaptureReply<T> own(T* reply) {
    return CaptureReply<T>(reply, &std::free);
}

std::atomic<CapturePath> g_last_path{CapturePath::none};

// The one shared segment, grown as captures need, and what the server said of MIT-SHM. The
// segment is marked for removal right after the server attached it, so it goes with the
// process whatever way that ends.
struct SharedSegment {
    std::mutex mutex;                       // guards every field
    xcb_connection_t* connection = nullptr;  // the connection these facts belong to
    bool probed = false;
    bool usable = false;
    int shmid = -1;
    void* address = nullptr;
    std::size_t size = 0;
    std::uint32_t seg = 0;  // the server's id of the attached segment
};
SharedSegment& segment() {
    static SharedSegment* s = new SharedSegment;  // immortal: captures may run at exit
    return *s;
}

void drop_segment(SharedSegment& s) {
    if (s.seg && s.connection) xcb_shm_detach(s.connection, s.seg);
    if (s.address) shmdt(s.address);
    s.address = nullptr;
    s.shmid = -1;
    s.size = 0;
    s.seg = 0;
}

// A segment of at least `bytes`, attached to the server; false when that cannot be had.
bool ensure_segment(SharedSegment& s, const X11Connection& x, std::size_t bytes) {
    if (s.address && s.size >= bytes) return true;
    drop_segment(s);
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    const std::uint32_t seg = xcb_generate_id(x.connection);
    xcb_generic_error_t* error = xcb_request_check(x.connection, xcb_shm_attach_checked(x.connection, seg, id, 0));
    shmctl(id, IPC_RMID, nullptr);
    if (error) {
        std::free(error);
        shmdt(address);
        return false;
    }
    s.shmid = id;
    s.address = address;
    s.size = bytes;
    s.seg = seg;
    return true;
}

// The root's pixel layout: 32 bits a pixel, the colours in the low three bytes of a pixel
// (red highest), in the server's byte order.
struct PixelLayout {
    bool lsb_first = true;
};
Result<PixelLayout> root_layout(const X11Connection& x) {
    const xcb_setup_t* setup = xcb_get_setup(x.connection);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    for (int i = 0; i < x.screen && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return fail(std::string(k_no_screen_text));
    const std::uint8_t depth = it.data->root_depth;
    int bpp = 0;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
        if (f.data->depth == depth) bpp = f.data->bits_per_pixel;
    if ((depth != 24 && depth != 32) || bpp != 32)
        return fail("the screen's pixel format (depth " + std::to_string(depth) + ") cannot be captured");
    return PixelLayout{setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST};
}

void to_rgb(const PixelLayout& layout, const std::uint8_t* src, std::size_t pixels, std::uint8_t* out) {
    for (std::size_t i = 0; i < pixels; ++i, src += 4, out += 3) {
        if (layout.lsb_first) {
            out[0] = src[2], out[1] = src[1], out[2] = src[0];
        } else {
            out[0] = src[1], out[1] = src[2], out[2] = src[3];
        }
    }
}

bool shm_offered(SharedSegment& s, const X11Connection& x) {
    if (s.connection != x.connection) {
        s.seg = 0;  // the old connection's segment went with it
        drop_segment(s);
        s.connection = x.connection;
        s.probed = false;
    }
    if (s.probed) return s.usable;
    s.probed = true;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(x.connection, &xcb_shm_id);
    if (!ext || !ext->present) return s.usable = false;
    auto version = own(xcb_shm_query_version_reply(x.connection, xcb_shm_query_version(x.connection), nullptr));
    return s.usable = version != nullptr;
}

// Through the shared segment; false when that path failed (the caller falls back).
bool capture_shared(const X11Connection& x, const PixelLayout& layout, std::int32_t x0, std::int32_t y0,
                    std::uint32_t w, std::uint32_t h, images::RgbImage& out) {
    SharedSegment& s = segment();
    std::lock_guard lock(s.mutex);
    if (!shm_offered(s, x)) return false;
    const std::size_t bytes = std::size_t(w) * h * 4;
    if (!ensure_segment(s, x, bytes)) {
        s.usable = false;  // a server that cannot attach our segment will not later
        return false;
    }
    auto reply = own(xcb_shm_get_image_reply(
        x.connection,
        xcb_shm_get_image(x.connection, x.root, static_cast<std::int16_t>(x0), static_cast<std::int16_t>(y0),
                          static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, s.seg, 0),
        nullptr));
    if (!reply) {
        // The segment may have gone with a server reset: attach a new one next time.
        drop_segment(s);
        return false;
    }
    to_rgb(layout, static_cast<const std::uint8_t*>(s.address), std::size_t(w) * h, out.rgb.data());
    return true;
}

// Plain GetImage in strips of rows, so that no reply grows past a few megabytes.
Result<void> capture_plain(const X11Connection& x, const PixelLayout& layout, std::int32_t x0, std::int32_t y0,
                           std::uint32_t w, std::uint32_t h, images::RgbImage& out) {
    const std::uint32_t strip = std::max<std::uint32_t>(1, (4u << 20) / (w * 4));
    for (std::uint32_t row = 0; row < h; row += strip) {
        const std::uint32_t rows = std::min(strip, h - row);
        xcb_generic_error_t* error = nullptr;
        auto reply = own(xcb_get_image_reply(
            x.connection,
            xcb_get_image(x.connection, XCB_IMAGE_FORMAT_Z_PIXMAP, x.root, static_cast<std::int16_t>(x0),
                          static_cast<std::int16_t>(y0 + static_cast<std::int32_t>(row)), static_cast<std::uint16_t>(w),
                          static_cast<std::uint16_t>(rows), ~0u),
            &error));
        if (!reply) {
            if (!error) return fail(std::string("the X display went away during the capture"));
            std::string text = x11_refused_error(error->error_code, error->major_code, error->resource_id);
            std::free(error);
            return fail(std::move(text));
        }
        const std::size_t expected = std::size_t(w) * rows * 4;
        if (static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < expected)
            return fail(std::string("the X server sent a short picture"));
        to_rgb(layout, xcb_get_image_data(reply.get()), std::size_t(w) * rows, out.rgb.data() + std::size_t(row) * w * 3);
    }
    return {};
}

}  // namespace

Result<std::vector<MonitorInfo>> list_monitors(shell::App* app) {
    // FIXME: Wayland capture waits for the frames of the portal session's screen-cast stream.
    // The portal module already opens the session and reads its streams (portal::CastStream);
    // what is missing is reading the stream's PipeWire frames, which needs a compositor that
    // grants the stream and PipeWire to test against.
    if (desktop_session::is_wayland_session()) return fail(std::string(k_wayland_capture_missing_text));
    const X11Connection* x = TRY(x11_connection());
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(x->connection, &xcb_randr_id);
    if (!ext || !ext->present) return fail(std::string(k_no_randr_text));
    auto version = own(xcb_randr_query_version_reply(x->connection, xcb_randr_query_version(x->connection, 1, 5), nullptr));
    if (!version || (version->major_version == 1 && version->minor_version < 5))
        return fail(std::string(k_no_randr_text));
    xcb_generic_error_t* error = nullptr;
    auto reply = own(
        xcb_randr_get_monitors_reply(x->connection, xcb_randr_get_monitors(x->connection, x->root, 1), &error));
    if (!reply) {
        if (!error) return fail(std::string("the X display went away while listing the monitors"));
        std::string text = x11_refused_error(error->error_code, error->major_code, error->resource_id);
        std::free(error);
        return fail(std::move(text));
    }
    std::vector<MonitorInfo> out;
    std::vector<xcb_get_atom_name_cookie_t> names;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        out.push_back(MonitorInfo{m->name, std::nullopt, m->x, m->y, m->width, m->height, m->primary != 0, 1.0});
        names.push_back(xcb_get_atom_name(x->connection, m->name));
    }
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto name = own(xcb_get_atom_name_reply(x->connection, names[i], nullptr));
        if (name)
            out[i].name = std::string(xcb_get_atom_name_name(name.get()),
                                      static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get())));
    }
    if (app) {
        const std::vector<shell::Monitor> shown = app->monitors();
        for (MonitorInfo& m : out) {
            for (const shell::Monitor& s : shown) {
                if (s.x == m.x && s.y == m.y && s.width == static_cast<int>(m.width) &&
                    s.height == static_cast<int>(m.height)) {
                    m.scale = std::max(1, s.scale);
                    break;
                }
            }
        }
    }
    return out;
}

Result<images::RgbImage> capture_root_area(std::int32_t x0, std::int32_t y0, std::uint32_t width, std::uint32_t height) {
    if (desktop_session::is_wayland_session()) return fail(std::string(k_wayland_capture_missing_text));
    const X11Connection* x = TRY(x11_connection());
    auto geometry = own(xcb_get_geometry_reply(x->connection, xcb_get_geometry(x->connection, x->root), nullptr));
    if (!geometry) return fail(std::string("the X display went away during the capture"));
    // Cut to the root in 64 bits, so that no sum of hostile values overflows.
    const std::int64_t left = std::max<std::int64_t>(x0, 0), top = std::max<std::int64_t>(y0, 0);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t(x0) + width, geometry->width);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t(y0) + height, geometry->height);
    if (right <= left || bottom <= top) return fail(std::string("that part of the screen is outside the desktop"));
    const auto w = static_cast<std::uint32_t>(right - left), h = static_cast<std::uint32_t>(bottom - top);
    const PixelLayout layout = TRY(root_layout(*x));
    images::RgbImage out{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 3)};
    const auto cx = static_cast<std::int32_t>(left), cy = static_cast<std::int32_t>(top);
    if (capture_shared(*x, layout, cx, cy, w, h, out)) {
        g_last_path = CapturePath::shared_memory;
        return out;
    }
    TRY(capture_plain(*x, layout, cx, cy, w, h, out));
    g_last_path = CapturePath::get_image;
    return out;
}

CapturePath last_capture_path() { return g_last_path.load(); }

namespace detail {
void reset_capture_for_tests() {
    SharedSegment& s = segment();
    std::lock_guard lock(s.mutex);
    if (s.address) shmdt(s.address);
    s.connection = nullptr;
    s.probed = s.usable = false;
    s.shmid = -1;
    s.address = nullptr;
    s.size = 0;
    s.seg = 0;
    g_last_path = CapturePath::none;
}
}  // namespace detail

}  // namespace brind::desktop
