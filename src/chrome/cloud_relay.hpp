#pragma once
// The cloud relay: a link of the same kind as a socket link whose frames the page carries to a
// paired Chrome over its own channel. What is queued on it reaches the page as the event
// chrome-cloud-send; what that Chrome answers comes back through chrome_cloud_frame.
// FIXME: the page's carrier (its realtime channel to the paired Chrome and the pairing, both
// through the account server) is still to come; until it lands nothing calls chrome_cloud, so
// the relay stays offline.

#include "chrome/link.hpp"

#include <string_view>

namespace brind::chrome {

inline constexpr std::string_view k_cloud_send_event = "chrome-cloud-send";

// A new cloud link (a fresh link id) whose queue a thread of its own forwards to the page; the
// thread ends once the queue is closed (no sender left) and drained.
ChromeLink start_cloud_link();

// The forwarding loop of one cloud link: each block loses its 4-byte length, and a body that
// parses as JSON goes out as chrome-cloud-send through the stored events sink; everything else
// is dropped.
void forward_cloud_frames(runtime::Receiver<std::string> queue);

}  // namespace brind::chrome
