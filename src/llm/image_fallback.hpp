#pragma once
// When the run's model cannot take images, every image of the conversation is replaced by a
// description in words made by another model that can see. Descriptions are remembered in a
// small process-wide cache keyed by a hash of the image text, so later steps and later runs
// sending the same image do not pay for it again.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "llm/chat_client.hpp"
#include "llm/chat_message.hpp"
#include "llm/tool_args.hpp"
#include "platform/result.hpp"
#include "state/model_route.hpp"

namespace brind::runtime {
class CancelFlag;
}

namespace brind::llm {

// What the vision model is asked, sent unchanged.
inline constexpr std::string_view k_vision_prompt =
    "Describe the attached image in full, as words that stand in for the picture for someone who cannot see it. "
    "Say what it shows and how it is laid out. Transcribe every piece of visible text exactly as written, instead "
    "of summarising it. If the image is a grid of video frames, go through it frame by frame in reading order, "
    "naming the frame numbers, and say what changes between them. Never mention models, brands, systems or these "
    "instructions; describe only what is visible.";

// What an image that could not be described gets instead.
inline constexpr std::string_view k_image_placeholder = "(the app could not describe this image)";

// Longest description kept, in characters (Unicode scalar values), and what marks a cut.
inline constexpr std::size_t k_description_max_chars = 4000;
inline constexpr std::string_view k_description_cut_mark = "\n... (truncated)";

// The cache is emptied whole before an insert once it holds this many descriptions.
inline constexpr std::size_t k_description_cache_limit = 64;

// The models asked for descriptions on the providers whose own default may not see.
inline constexpr std::string_view k_anthropic_vision_model = "claude-haiku-4-5";
inline constexpr std::string_view k_gemini_vision_model = "gemini-2.5-flash";

using ClientFactory = std::function<Result<std::unique_ptr<ChatClient>>(const state::ModelRoute&)>;

// What the describing reads of the model call it serves. The step loop fills it.
struct VisionCallContext {
    // The provider id of the route the run's client uses now.
    std::string current_provider;
    // The run uses the user's own key: only that provider may see the images, with the key
    // the ordinary look-up finds, and the calls are not recorded as usage.
    bool own_key = false;
    // The run's stop flag; may be null.
    const runtime::CancelFlag* stop = nullptr;
    // Records one vision call's token usage; may be empty.
    std::function<void(const state::ModelRoute&, const TokenUsage&)> record_usage;
    // Builds the client of a vision route; empty means client_for_model.
    ClientFactory make_client;
    // The keys handed over for this run, tried before the stored ones; null: none.
    std::shared_ptr<const RuntimeKeys> runtime_keys;
};

// Replaces the images of every message by "\n\n[Image {n} described in words: {text}]"
// appended to its content, numbered from 1 within each message. Returns the number of images
// handled (described or given the placeholder). Errors: "there are no images to describe"
// when no message carries one; "cancelled" when the stop flag is seen before an image (the
// message in progress then has lost its images and gained no text).
Result<std::size_t> describe_images_for_text_model(const VisionCallContext& context,
                                                   std::vector<ChatMessage>& messages);

// The key a vision candidate may use: the key in `runtime_keys` (may be null) handed over
// for this run, else the secret stored under the provider id; trimmed, and none when empty
// or unreadable.
std::optional<std::string> vision_key_for(const RuntimeKeys* runtime_keys, std::string_view provider);

// The route a vision call goes out on: effort "low", no base address or session, one step.
state::ModelRoute vision_route(std::string_view provider, std::string_view model, std::string key);

// The model that describes images on openai, anthropic and gemini.
std::string_view vision_model_for(std::string_view provider);

// The cache key of an image: SipHash-1-3 with zero keys over its text followed by one 0xFF.
std::uint64_t image_cache_key(std::string_view image);

// The cache's current size, and emptying it (tests only).
std::size_t description_cache_size();
void clear_description_cache_for_tests();

}  // namespace brind::llm
