#pragma once
// Carrying out the agent's call of a connector tool: the tools/call request to the server
// that offers it, and the server's answer turned into the tool's result (one text, with the
// pictures it returned saved as files the model is shown).

#include "mcp/connectors_file.hpp"
#include "platform/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::mcp {

// The most bytes of text a call hands to the model; a longer text is cut at a character
// boundary and marked truncated.
inline constexpr std::size_t k_tool_result_max_bytes = 60'000;
// The most pictures of our own kept in the picture folder.
inline constexpr std::size_t k_kept_pictures = 40;

inline constexpr std::string_view k_tool_not_connected =
    "that connector is not connected right now - check Customize \u2192 Connectors";
inline constexpr std::string_view k_server_has_no_client = "that connector is not connected right now";
inline constexpr std::string_view k_connector_reported_error = "the connector reported an error";
inline constexpr std::string_view k_unreadable_image = "\n[an image that could not be read]";
inline constexpr std::string_view k_attach_note =
    "The picture the connector returned is attached as an image. Look at the image itself, not only the text, to "
    "judge the result.";

// Calls the running tool `name` ("mcp__..."). Arguments that are not a JSON object are sent
// as an empty object. Blocks until the server answers (up to 120 s, 600 s for the
// long-running connectors). Success: {"ok": true, "result": text, "truncated": bool} with
// "images" (the saved pictures' paths) and "attachNote" when a picture was saved. Failure:
// not connected, the request's own error, or the text of an answer marked isError.
Result<nlohmann::json> call_connector_tool(const DataDir& data_dir, std::string_view name,
                                           const nlohmann::json& arguments);

// Which connector and which of its tools a call is about, for the approval request and the
// activity line: the connector's name (its id when connectors.json has none) and the
// server's own tool name (the name's tool part when no running server lists the tool).
struct ConnectorToolTarget {
    std::string connector;
    std::string tool;
    bool operator==(const ConnectorToolTarget&) const = default;
};
ConnectorToolTarget find_connector_for_tool(const DataDir& data_dir, std::string_view name);

// For each element that is an object whose "errors" is an array, that array's length, summed.
std::size_t count_result_errors(const nlohmann::json& results);

// ---- pieces of a call, public for their tests ----

// The text, truncation and saved pictures made from a tools/call result (before isError
// is looked at). Pictures go to `picture_dir`; none is saved without one.
struct ToolResultText {
    std::string text;
    bool truncated = false;
    std::vector<std::string> images;
};
ToolResultText tool_result_text(const nlohmann::json& result, const std::optional<std::filesystem::path>& picture_dir);

// The folder the pictures of connector answers are saved in, made 0700 when missing:
// "connector-images" in the data folder, or without one a folder of this process made with
// mkdtemp under $XDG_RUNTIME_DIR (else the temporary folder). Nothing when it cannot be
// made, or when the name is taken by anything but a folder (a link is not followed).
std::optional<std::filesystem::path> connector_images_dir(const DataDir& data_dir);

// Deletes the oldest of our own pictures in `dir` (regular files named "{ms}-{n}.{ext}",
// links never followed) until at most `keep` remain; other entries are left alone.
void prune_connector_images(const std::filesystem::path& dir, std::size_t keep = k_kept_pictures);

}  // namespace brind::mcp
