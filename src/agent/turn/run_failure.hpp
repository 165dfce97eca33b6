#pragma once
// Why a run failed, as the page is told: each code picks the way out the page offers.

#include <string_view>

namespace brind::agent {

enum class RunFailure {
    busy,              // the gateway's accounts or the provider are overloaded
    stalled,           // the model stopped answering or the stream was cut
    full,              // the free rotation has no model left
    too_long,          // the conversation does not fit the model's context
    offline,           // the request could not reach the provider
    unknown,
    key_refused,       // the user's own key was refused
    signed_out,        // the gateway refused the sign-in
    no_credit,         // the user's own account has no credit left
    provider_offline,  // offline, on the user's own provider
    provider_error,    // busy or unknown, on the user's own provider
    provider_empty,    // no answer, on the user's own provider
};

// The code as the page and the run events spell it ("busy", "too_long", ...).
std::string_view run_failure_name(RunFailure failure);

}  // namespace brind::agent
