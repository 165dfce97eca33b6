#include "agent/turn/run_failure.hpp"

namespace brind::agent {

std::string_view run_failure_name(RunFailure failure) {
    switch (failure) {
        case RunFailure::busy: return "busy";
        case RunFailure::stalled: return "stalled";
        case RunFailure::full: return "full";
        case RunFailure::too_long: return "too_long";
        case RunFailure::offline: return "offline";
        case RunFailure::unknown: return "unknown";
        case RunFailure::key_refused: return "key_refused";
        case RunFailure::signed_out: return "signed_out";
        case RunFailure::no_credit: return "no_credit";
        case RunFailure::provider_offline: return "provider_offline";
        case RunFailure::provider_error: return "provider_error";
        case RunFailure::provider_empty: return "provider_empty";
    }
    return "unknown";
}

}  // namespace brind::agent
