#include "chrome/cloud_relay.hpp"

#include "platform/channel.hpp"

#include <nlohmann/json.hpp>

#include <thread>

namespace brind::chrome {

ChromeLink start_cloud_link() {
    auto [sender, receiver] = runtime::make_channel<std::string>();
    std::thread(forward_cloud_frames, std::move(receiver)).detach();
    return ChromeLink{std::move(sender), take_link_id(), true};
}

void forward_cloud_frames(runtime::Receiver<std::string> queue) {
    while (auto block = queue.recv()) {
        const std::string_view body = block->size() < 4 ? std::string_view{} : std::string_view(*block).substr(4);
        auto value = nlohmann::json::parse(body, nullptr, false);
        if (value.is_discarded()) continue;
        const auto sink = chrome_events();
        if (!sink) continue;
        try {
            (*sink)(std::string(k_cloud_send_event), value);
        } catch (...) {
            // A failure to emit drops this one message; the relay goes on.
        }
    }
}

}  // namespace brind::chrome
