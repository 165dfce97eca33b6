// The transcription request.

#include "media/transcription.hpp"

#include "media/media_client.hpp"
#include "platform/text.hpp"

namespace brind::media {

Result<std::string> run_transcription(const MediaService& service, std::string_view base64, std::string_view mime) {
    const std::string_view audio = text::trim(base64);
    if (audio.empty()) return fail("nothing was recorded");
    if (audio.size() > k_max_recording_base64) return fail("that recording is too long - keep it under a minute");
    runtime::CancelFlag stop;  // never raised: a sent recording is waited for
    const nlohmann::json request = {{"action", "transcribe"}, {"audio", audio}, {"mime", mime}};
    const auto reply = TRY(call_media_function(service, request, k_transcribe_limit, stop));
    if (!reply.is_object()) return std::string();
    const auto heard = reply.find("text");
    if (heard == reply.end() || !heard->is_string()) return std::string();
    return std::string(text::trim(heard->get_ref<const std::string&>()));
}

}  // namespace brind::media
