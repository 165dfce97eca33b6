// The generation tools: the studio attempt, the default service's picture and video, files.

#include "media/generate_media.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "media/media_client.hpp"
#include "media/picture_masks.hpp"
#include "media/studio_catalogue.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/raster.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"

namespace brind::media {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t k_slug_words = 6;
constexpr std::string_view k_product_folder = "BRINDLEMARSH";
// How many "-N" forms a file name may take before the folder counts as full.
constexpr int k_free_name_tries = 1000;

std::optional<std::string> text_arg(const json& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> nonblank_arg(const json& args, const char* key) {
    auto value = text_arg(args, key);
    if (!value) return std::nullopt;
    std::string trimmed(text::trim(*value));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::optional<std::uint64_t> seconds_arg(const json& args) {
    if (!args.is_object()) return std::nullopt;
    const auto it = args.find("seconds");
    if (it == args.end() || !it->is_number()) return std::nullopt;
    return whole_seconds(*it);
}

json reply_member(const json& object, const char* key) {
    if (!object.is_object()) return json();
    const auto it = object.find(key);
    return it == object.end() ? json() : *it;
}

std::string reply_text(const json& object, const char* key) {
    const json value = reply_member(object, key);
    return value.is_string() ? value.get<std::string>() : std::string();
}

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// The pictures folder that user-dirs.dirs names, "$HOME/..." or absolute; else HOME/Pictures.
fs::path pictures_folder(const fs::path& home) {
    const auto config = env_text("XDG_CONFIG_HOME");
    std::ifstream dirs((config ? fs::path(*config) : home / ".config") / "user-dirs.dirs");
    for (std::string line; std::getline(dirs, line);) {
        std::string_view l = text::trim(line);
        constexpr std::string_view key = "XDG_PICTURES_DIR=";
        if (!l.starts_with(key)) continue;
        l.remove_prefix(key.size());
        if (l.size() < 2 || l.front() != '"' || l.back() != '"') continue;
        l = l.substr(1, l.size() - 2);
        if (l.starts_with("$HOME/")) return home / std::string(l.substr(6));
        if (l.starts_with("/")) return fs::path(std::string(l));
    }
    return home / "Pictures";
}

// Creates `folder/stem{ext}` or, when that name is taken, `folder/stem-2{ext}`, `-3`...
// with `bytes` in it. Parallel calls with one stem thus never write over each other.
Result<fs::path> write_free_file(const fs::path& folder, const std::string& stem, std::string_view ext,
                                 std::string_view bytes) {
    for (int n = 1; n <= k_free_name_tries; ++n) {
        fs::path path = folder / (stem + (n == 1 ? std::string() : "-" + std::to_string(n)) + std::string(ext));
        if (TRY(write_new_file(path, bytes))) return path;
    }
    return fail("no free file name for " + stem + std::string(ext) + " in " + files::path_text(folder));
}

struct Saved {
    fs::path path;
    std::uint64_t bytes = 0;
};

Result<Saved> download_to_file(const MediaService& service, const std::string& link, const fs::path& folder,
                               const std::string& stem, std::string_view ext, const runtime::CancelFlag& stop) {
    const auto bytes = TRY(download_media_result(service, link, stop));
    fs::path path = TRY(write_free_file(folder, stem, ext, bytes));
    return Saved{std::move(path), bytes.size()};
}

Result<std::string> load_picture_for_media(const std::string& path_text, const std::optional<std::string>& root) {
    const std::string_view trimmed = text::trim(path_text);
    // Relative paths count from the project, never from the process's working folder.
    fs::path base = root ? fs::path(*root) : fs::path(env_text("HOME").value_or("/"));
    auto resolved = state::resolve_in_workspace(base, trimmed, true);
    if (!resolved) return fail("could not read the picture at " + std::string(trimmed) + ": " + resolved.error().message());
    auto bytes = files::read_file(*resolved);
    if (!bytes) {
        const Error* e = &bytes.error();
        while (e->cause()) e = e->cause();  // the system's own reason
        const std::string why = e->message();
        return fail("could not read the picture at " + std::string(trimmed) + ": " + why);
    }
    auto picture = raster::decode(*bytes);
    if (!picture) return fail("the picture to animate must be a PNG or JPEG file");
    return image_to_jpeg_data_url(*picture);
}

std::uint64_t seconds_since(std::chrono::steady_clock::time_point start) {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(runtime::clock().mono() - start).count());
}

// What one call knows once its arguments are read.
struct Call {
    std::string kind;
    std::string prompt;
    std::string stem;
    fs::path folder;
    const json& args;
    const std::optional<std::string>& root;
    const runtime::CancelFlag& stop;
};

std::optional<std::string> starting_picture_path(const json& args) { return nonblank_arg(args, "image"); }

Result<json> default_picture(const MediaService& service, const Call& call) {
    const std::string shape = text_arg(call.args, "size").value_or("square");
    json request;
    if (const auto picture = starting_picture_path(call.args)) {
        const std::string image = TRY(load_picture_for_media(*picture, call.root));
        request = {{"action", "edit"}, {"image", image}, {"prompt", call.prompt}};
    } else {
        request = {{"action", "image"}, {"prompt", call.prompt}, {"size", shape}};
    }
    const json reply = TRY(call_media_function(service, request, k_picture_request_limit, call.stop));
    Saved saved = TRY(download_to_file(service, reply_text(reply, "url"), call.folder, call.stem, ".png", call.stop));
    const auto kept = files::read_file(saved.path);
    if (!kept) return fail(kept.error());
    if (!kept->starts_with("\x89PNG")) {
        // The name says PNG: another format is decoded and written again as one.
        const raster::Image picture = TRY(raster::decode(*kept));
        const std::string png = TRY(raster::encode_png(picture));
        TRY(files::write_file_atomically(saved.path, png));
        saved.bytes = png.size();
    }
    return json{{"path", files::path_text(saved.path)},
                {"width", reply_member(reply, "width")},
                {"height", reply_member(reply, "height")},
                {"bytes", saved.bytes},
                {"note", k_picture_note},
                {"attachNote", k_self_check_note}};
}

Result<json> default_video(const MediaService& service, const Call& call) {
    json request = {{"action", "video"}, {"prompt", call.prompt}};
    if (const auto picture = starting_picture_path(call.args)) {
        std::string image = TRY(load_picture_for_media(*picture, call.root));
        request["image"] = std::move(image);
    }
    if (const auto seconds = seconds_arg(call.args)) request["seconds"] = *seconds;
    if (const auto aspect = text_arg(call.args, "aspect")) request["aspect"] = *aspect;
    const json started = TRY(call_media_function(service, request, k_video_request_limit, call.stop));
    const json from_photo = reply_member(started, "from_photo");
    const json poll = {{"action", "video_status"},
                       {"status_url", reply_text(started, "status_url")},
                       {"response_url", reply_text(started, "response_url")},
                       {"seconds", reply_member(started, "seconds")},
                       {"from_photo", from_photo.is_boolean() ? from_photo.get<bool>() : false}};
    const auto start = runtime::clock().mono();
    if (call.stop.raised()) return fail(std::string(k_stopped_text));
    int lost_in_row = 0;
    json done;
    while (true) {
        if (runtime::clock().mono() - start > k_video_overall_limit)
            return fail("the video took too long to make; try again with a simpler prompt");
        if (runtime::clock().sleep_for(k_video_poll_pause, &call.stop)) return fail(std::string(k_stopped_text));
        MediaFailure why{};
        auto reply = call_media_function(service, poll, k_video_request_limit, call.stop, &why);
        if (!reply) {
            // A poll lost on the way says nothing about the paid job: ask again after a pause.
            if (why == MediaFailure::transport && lost_in_row < k_video_poll_retries) {
                ++lost_in_row;
                continue;
            }
            return fail(reply.error());
        }
        lost_in_row = 0;
        const std::string status = reply_text(*reply, "status");
        if (status == "COMPLETED") {
            done = std::move(*reply);
            break;
        }
        if (status == "FAILED") {
            const json message = reply_member(*reply, "message");
            return fail(message.is_string() ? message.get<std::string>() : std::string("the video could not be made"));
        }
        if (call.stop.raised()) return fail(std::string(k_stopped_text));
    }
    const Saved saved = TRY(download_to_file(service, reply_text(done, "url"), call.folder, call.stem, ".mp4", call.stop));
    return json{{"path", files::path_text(saved.path)},
                {"width", reply_member(done, "width")},
                {"height", reply_member(done, "height")},
                {"seconds", reply_member(done, "duration")},
                {"bytes", saved.bytes},
                {"seconds_taken", seconds_since(start)},
                {"note", k_video_note}};
}

std::string aspect_ratio_for_size(const json& args) {
    const auto size = text_arg(args, "size");
    if (!size || *size == "square") return "1:1";
    if (*size == "portrait_4_3") return "3:4";
    if (*size == "portrait_16_9") return "9:16";
    if (*size == "landscape_16_9") return "16:9";
    return "4:3";
}

Result<std::string> start_studio_job(const MediaService& service, const json& request, const std::string& label,
                                     const runtime::CancelFlag& stop) {
    const json reply = TRY(call_media_function(service, request, k_studio_start_limit, stop));
    std::string job = reply_text(reply, "job");
    if (job.empty()) return fail(label + " did not start the generation");
    return job;
}

// The request that starts a studio generation: the model the server offers for the kind,
// the size or aspect, the length, and the starting picture if there is one.
Result<json> studio_request(const Call& call, const json& server, const std::string& label) {
    std::optional<std::string> picture;
    if (const auto path = starting_picture_path(call.args)) {
        std::string image = TRY(load_picture_for_media(*path, call.root));
        picture = std::move(image);
    }
    const auto model = choose_studio_model(server, call.kind, call.args, picture.has_value());
    json request = {{"action", "studio_generate"}, {"label", label}, {"kind", call.kind}, {"prompt", call.prompt}};
    if (model) request["model"] = *model;
    if (call.kind == "image" && !picture) request["aspect_ratio"] = aspect_ratio_for_size(call.args);
    if (call.kind == "video")
        if (const auto aspect = text_arg(call.args, "aspect")) request["aspect_ratio"] = *aspect;
    if (const auto seconds = seconds_arg(call.args)) request["seconds"] = *seconds;
    if (picture) request["image"] = *picture;
    return request;
}

// Starts the job and polls it until it succeeds; answers its last reply. A refused picture
// is sent once more when the server offers the fallback.
Result<json> finished_studio_job(const MediaService& service, const Call& call, const std::string& label,
                                 json request, std::chrono::steady_clock::time_point start) {
    std::string job = TRY(start_studio_job(service, request, label, call.stop));
    bool resubmitted = false;
    while (true) {
        if (call.stop.raised()) return fail(std::string(k_stopped_text));
        if (runtime::clock().mono() - start > k_studio_overall_limit)
            return fail("the " + call.kind + " took too long to make; try again with a simpler prompt");
        const json reply = TRY(call_media_function(
            service, {{"action", "studio_job"}, {"label", label}, {"job", job}}, k_studio_poll_limit, call.stop));
        const std::string status = reply_text(reply, "status");
        if (status == "succeeded") return reply;
        if (status == "failed" || status == "canceled" || status == "cancelled") {
            const json fallback = reply_member(reply, "fallback");
            if (call.kind == "image" && !resubmitted && fallback.is_boolean() && fallback.get<bool>()) {
                resubmitted = true;
                request["after_refusal"] = true;
                job = TRY(start_studio_job(service, request, label, call.stop));
                continue;
            }
            const json message = reply_member(reply, "message");
            return fail(message.is_string() ? message.get<std::string>() : std::string(k_generation_failed_text));
        }
        if (runtime::clock().sleep_for(k_studio_poll_pause, &call.stop)) return fail(std::string(k_stopped_text));
    }
}

// Saves what a finished job made: a picture as PNG, a video as it comes.
Result<json> save_studio_result(const MediaService& service, const Call& call, const json& done,
                                std::chrono::steady_clock::time_point start) {
    std::string link;
    if (const json files = reply_member(done, "files"); files.is_array() && !files.empty())
        link = reply_text(files.front(), "url");
    if (call.kind == "image") {
        const auto bytes = TRY(download_media_result(service, link, call.stop));
        const raster::Image decoded = TRY(raster::decode(bytes));
        const std::string png = TRY(raster::encode_png(decoded));
        const fs::path path = TRY(write_free_file(call.folder, call.stem, ".png", png));
        return json{{"path", files::path_text(path)}, {"width", decoded.width}, {"height", decoded.height},
                    {"bytes", png.size()}, {"note", k_picture_note}, {"attachNote", k_self_check_note}};
    }
    const Saved saved = TRY(download_to_file(service, link, call.folder, call.stem, ".mp4", call.stop));
    return json{{"path", files::path_text(saved.path)},
                {"bytes", saved.bytes},
                {"seconds_taken", seconds_since(start)},
                {"note", k_video_note}};
}

Result<json> run_studio_generation(const MediaService& service, const Call& call, const json& server) {
    const std::string label = reply_text(server, "label");
    json request = TRY(studio_request(call, server, label));
    const auto start = runtime::clock().mono();
    const json done = TRY(finished_studio_job(service, call, label, std::move(request), start));
    return save_studio_result(service, call, done, start);
}

}  // namespace

std::string slug_words(std::string_view text) {
    std::string slug;
    std::size_t words = 0;
    bool in_word = false;
    for (char c : text) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum) {
            in_word = false;
            continue;
        }
        if (!in_word) {
            if (words == k_slug_words) break;
            if (words > 0) slug += '-';
            ++words;
            in_word = true;
        }
        slug += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    return slug.empty() ? "generated" : slug;
}

Result<fs::path> media_output_folder(const std::optional<std::string>& root) {
    fs::path folder;
    if (root) {
        folder = fs::path(*root) / "generated";
    } else {
        const auto home = env_text("HOME");
        if (!home) return fail("no folder to save into");
        folder = pictures_folder(*home) / std::string(k_product_folder);
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(ec.message());
    return folder;
}

std::uint64_t whole_seconds(const json& number) {
    if (number.is_number_unsigned()) return number.get<std::uint64_t>();
    if (number.is_number_integer()) return number.get<std::int64_t>() < 0 ? 0 : std::uint64_t(number.get<std::int64_t>());
    const double v = number.get<double>();
    if (std::isnan(v) || v <= 0) return 0;
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return std::uint64_t(v);
}

Result<json> tool_generate_media(const MediaService& service, std::string_view name, const json& args,
                                 const std::optional<std::string>& root, const runtime::CancelToken& stop_token) {
    const auto prompt = nonblank_arg(args, "prompt");
    if (!prompt) return fail("describe what to make in prompt");
    if (name != "generate_image" && name != "generate_video") return fail("unknown media tool " + std::string(name));
    const std::string name_source = nonblank_arg(args, "name").value_or(*prompt);
    const std::string stem = slug_words(name_source) + "-" + std::to_string(runtime::clock().wall_ms() / 1000);
    const fs::path folder = TRY(media_output_folder(root));
    runtime::CancelFlag never;
    const runtime::CancelFlag& stop = stop_token ? *stop_token : never;
    const Call call{name == "generate_video" ? "video" : "image", *prompt, stem, folder, args, root, stop};

    if (const auto server = studio_server_for_kind(service, call.kind)) {
        auto studio = run_studio_generation(service, call, *server);
        if (studio) return studio;
        if (studio.error().message() == k_stopped_text) return fail(std::string(k_stopped_text));
        const std::string line = "[media] shared " + call.kind + ", account failed, using the default service: " +
                                 studio.error().message() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    return call.kind == "image" ? default_picture(service, call) : default_video(service, call);
}

}  // namespace brind::media
