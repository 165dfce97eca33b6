#include "agent/step/model_call.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "agent/step/model_routing.hpp"
#include "llm/name_scrub.hpp"
#include "platform/clock.hpp"
#include "platform/siphash.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "state/app_state.hpp"
#include "state/providers.hpp"

namespace brind::agent {

namespace {

// Models that refused pictures ("provider|model") and the usage fingerprint of each route tag.
// Both live for the whole process; each lock is held for one look-up or update.
struct ModelCallTables {
    std::mutex vision_mutex;
    std::set<std::string, std::less<>> no_vision_models;
    std::mutex fingerprint_mutex;
    std::map<std::string, std::uint64_t, std::less<>> key_fingerprints;
};

ModelCallTables& tables() {
    static auto* t = new ModelCallTables();  // immortal: calls on detached threads may outlive main
    return *t;
}

std::string vision_table_key(std::string_view provider, std::string_view model) {
    std::string key(provider);
    key += '|';
    key += model;
    return key;
}

void remember_no_vision(std::string_view provider, std::string_view model) {
    auto& t = tables();
    std::lock_guard lock(t.vision_mutex);
    t.no_vision_models.insert(vision_table_key(provider, model));
}

using llm::cancelled_error;
llm::ProviderError plain_error(std::string_view text) { return llm::ProviderError(Error(std::string(text))); }

llm::ChatMessage user_message(std::string_view content) {
    llm::ChatMessage m;
    m.role = "user";
    m.content = std::string(content);
    return m;
}

// The key the current client was built with, else the route's; empty when none.
std::string key_in_use(const RunClient& rc) {
    if (auto k = rc.key_in_use()) return *k;
    return rc.route().key.value_or("");
}

using text::last_chars;

std::uint64_t route_fingerprint(std::string_view provider, std::string_view secret) {
    hashing::SipHasher h(0, 0, 1, 3);
    h.write(provider);
    h.write("\xFF");
    h.write(secret);
    h.write("\xFF");
    return h.finish();
}

// One call's private state and the event helpers it uses.
class ModelCall {
public:
    ModelCall(const ModelCallContext& context, const nlohmann::json& tools, ToolCallSink sink)
        : ctx_(context), tools_(tools), rc_(*context.run_client), sink_(std::move(sink)) {
        if (ctx_.depth == 0) research_ = ctx_.research_session;
    }

    llm::ProviderResult<llm::ModelReply> run(std::span<const llm::ChatMessage> history) {
        history_ = repair_tool_history(history);
        if (model_refused_pictures(rc_.current_client_provider(), ctx_.model) && describe_pictures())
            vision_done_ = true;

        for (;;) {
            if (rc_.refresh_client_for_runtime_key()) {
                attempt_ = 1;
                exhausted_count_ = 0;
                forget_passing_failures();
            } else {
                ++attempt_;
            }
            snapshot_taken_ = false;
            if (research_ && research_->take_snapshot) {
                research_->take_snapshot();
                snapshot_taken_ = true;
            }

            auto state = std::make_shared<AttemptState>(llm::lookup_secrecy_exemptions(ctx_.session_id));
            llm::StreamCallbacks callbacks = make_stream_callbacks(
                state, StreamCallbackSettings{.events = ctx_.events,
                                              .session_id = ctx_.session_id,
                                              .parent_id = ctx_.owner,
                                              .loop_watch_on = narration_discards_ < 2,
                                              .thought_cap_on = thought_cap_discards_ == 0,
                                              .research = research_,
                                              .tool_call_sink = sink_});

            const state::ModelRoute route = rc_.route();
            if (llm::prefers_responses_api(route.provider, route.model))
                emit(AgentEvent::ReasoningStart{ctx_.owner});

            const std::shared_ptr<const llm::ChatClient> client = rc_.client();
            llm::ProviderResult<llm::ModelReply> result = [&] {
                // The client watches one flag: the attempt's own, raised by a discard or a stop.
                runtime::CancelCallback relay(ctx_.stop_flag, [state] { state->cancel.raise(); });
                return client->stream(history_, tools_, std::move(callbacks), &state->cancel);
            }();

            // A stop ends the call even when the client slipped a result out just before it.
            if (stopped()) return std::unexpected(cancelled_error());
            if (!result) {
                if (state->discard_flag.load()) {
                    throw_reply_away(*state);
                    continue;
                }
                TRY(after_failure(*state, result.error()));
                continue;
            }
            // A reply that ended before the discard could stop it is kept: the page has seen
            // its text up to the sentence that fired, and the step goes on with the whole reply.
            return finish(*state, std::move(*result));
        }
    }

private:
    template <typename Body>
    void emit(Body body) {
        AgentEvent event;
        event.session_id = ctx_.session_id;
        event.body = std::move(body);
        emit_agent_event(ctx_.events, std::move(event));
    }
    void notice(std::string_view text) { emit(AgentEvent::Notice{std::string(text)}); }

    // A fresh key gets the whole retry allowance again.
    void forget_passing_failures() {
        passing_failures_ = 0;
        failing_since_.reset();
    }

    // Counts a passing failure; the provider's failure text with the line that ends the
    // retries when another wait of `wait` would go past their limits.
    std::optional<llm::ProviderError> retries_used_up(const llm::Transient& t, std::chrono::milliseconds wait) {
        const auto now = runtime::clock().mono();
        if (!failing_since_) failing_since_ = now;
        ++passing_failures_;
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(now - *failing_since_);
        if (passing_failures_ < k_retry_attempt_limit && spent + wait <= k_retry_time_limit) return std::nullopt;
        llm::Transient last = t;  // the record stays, so the turn's end is told apart as before
        last.message += "\n" + retries_exhausted_line(passing_failures_, spent);
        return llm::ProviderError(std::move(last));
    }

    bool stopped() const { return ctx_.stop_flag && ctx_.stop_flag->raised(); }

    void restore_snapshot() {
        if (snapshot_taken_ && research_ && research_->restore_snapshot) research_->restore_snapshot();
        snapshot_taken_ = false;
    }

    void announce_discard(const AttemptState& state) {
        emit(AgentEvent::StreamDiscarded{ctx_.owner, state.text_units.load(), state.reasoning_units.load(), true});
    }

    // Before any retry of a failed attempt: whatever it already showed is taken back, so the
    // page never shows a reply twice, and a research run's citations go back to where they
    // were before the attempt.
    void forget_failed_attempt(const AttemptState& state) {
        restore_snapshot();
        if (state.text_units.load() + state.reasoning_units.load() > 0) announce_discard(state);
    }

    bool describe_pictures() {
        llm::VisionCallContext vision;
        vision.current_provider = rc_.current_client_provider();
        vision.own_key = rc_.own_key.load();
        vision.stop = ctx_.stop_flag;
        vision.record_usage = ctx_.record_vision_usage;
        vision.runtime_keys = rc_.shared_runtime_keys();
        auto described = ctx_.describe_images ? ctx_.describe_images(vision, history_)
                                              : llm::describe_images_for_text_model(vision, history_);
        return described.has_value();  // a failure goes on with the pictures
    }

    void throw_reply_away(const AttemptState& state) {
        restore_snapshot();
        if (state.thought_cap_hit.load()) {
            ++thought_cap_discards_;
            announce_discard(state);
            if (ctx_.depth == 0) notice(k_thought_cap_notice);
            rc_.cap_run_effort();
            history_.push_back(user_message(k_thought_cap_nudge));
            return;
        }
        ++narration_discards_;
        announce_discard(state);
        if (narration_discards_ == 1) history_.push_back(user_message(k_narration_nudge));
    }

    // A model that takes no pictures: they are described in words once, and the attempt tried
    // again. False when that was done before or the description failed.
    bool retry_with_described_pictures(const AttemptState& state, const llm::ProviderError& error) {
        if (vision_done_ || !says_pictures_unsupported(error.message())) return false;
        vision_done_ = true;
        const std::string provider = rc_.current_client_provider();
        if (!describe_pictures()) return false;
        remember_no_vision(provider, ctx_.model);
        notice(k_pictures_described_notice);
        forget_failed_attempt(state);
        return true;
    }

    // Counts a used-up account; the error that ends the call when it has been so too long, or
    // its reset lies too far away.
    std::optional<llm::ProviderError> exhausted_gives_up(const llm::Transient& t) {
        if (!t.account_exhausted) {
            exhausted_count_ = 0;
            exhausted_since_.reset();
            return std::nullopt;
        }
        ++exhausted_count_;
        const auto now = runtime::clock().mono();
        if (!exhausted_since_) exhausted_since_ = now;
        if (now - *exhausted_since_ >= k_exhausted_give_up) return plain_error(k_all_busy_error);
        // The house fusion model rotates over several accounts; give the rotation a few
        // tries before believing one account's long reset.
        if (ctx_.model == state::k_fusion_model && rotation_skips_ <= 2) {
            ++rotation_skips_;
            return std::nullopt;
        }
        if (t.retry_after && *t.retry_after > k_longest_reset_wait_secs) return plain_error(k_model_limit_error);
        return std::nullopt;
    }

    // Counts streams cut in a row; the error that ends the call after the third.
    std::optional<llm::ProviderError> cuts_give_up(const llm::Transient& t, const llm::ProviderError& error,
                                                   bool own_key) {
        if (!t.stream_cut) {
            cut_count_ = 0;
            return std::nullopt;
        }
        if (++cut_count_ <= 2) return std::nullopt;
        if (own_key) return error;
        return plain_error(k_repeated_cut_error);
    }

    // The wait before the next attempt, told to the page; an error when the retries are used up
    // or a stop comes during the wait.
    llm::ProviderResult<void> wait_to_retry(const AttemptState& state, const llm::ProviderError& error,
                                            const llm::Transient& t) {
        const auto wait = retry_wait(attempt_, t.retry_after);
        if (!t.account_exhausted)
            if (auto given_up = retries_used_up(t, wait)) return std::unexpected(std::move(*given_up));
        std::string reason = t.account_exhausted
                                 ? std::string(k_exhausted_reason)
                                 : llm::scrub_vendor_names(llm::hide_key(error.message(), key_in_use(rc_)), {});
        forget_failed_attempt(state);
        emit(AgentEvent::Reconnecting{attempt_, static_cast<std::uint64_t>(wait.count()), std::move(reason)});
        if (runtime::clock().sleep_for(wait, ctx_.stop_flag)) return std::unexpected(cancelled_error());
        return {};
    }

    // Decides about a failed attempt: a value means "try again", an error ends the call.
    llm::ProviderResult<void> after_failure(const AttemptState& state, const llm::ProviderError& error) {
        if (stopped()) return std::unexpected(cancelled_error());
        if (retry_with_described_pictures(state, error)) return {};

        const llm::Transient* t = error.transient();
        if (!t) return std::unexpected(error);
        if (t->silent) return std::unexpected(plain_error(k_silent_error));

        const bool own_key = rc_.own_key.load();
        if (own_key) {
            if (t->account_exhausted || t->key_rejected) return std::unexpected(error);
        } else if (t->key_rejected) {
            if (TRY(after_rejected_key(error))) {  // a fresh run-only key: try it at once
                forget_failed_attempt(state);
                return {};
            }
        }

        if (auto given_up = exhausted_gives_up(*t)) return std::unexpected(std::move(*given_up));
        if (auto given_up = cuts_give_up(*t, error, own_key)) return std::unexpected(std::move(*given_up));
        return wait_to_retry(state, error, *t);
    }

    // A refused key on a route that is not the user's own: true to retry at once with a
    // run-only key that just arrived, false to go on with the ordinary waiting rules.
    llm::ProviderResult<bool> after_rejected_key(const llm::ProviderError& error) {
        const std::string key = key_in_use(rc_);
        const std::string provider = rc_.current_client_provider();
        bool users_key = !key.empty() && rc_.runtime_keys().key_for(provider) == key;
        if (!key.empty() && ctx_.app_state) {
            const auto& app = *ctx_.app_state->routes;
            for (const auto& [alias, route] : app.alias_routes())
                if (route.key == key) users_key = true;
            if (auto backup = app.backup_route(); backup && backup->key == key) users_key = true;
        }
        if (!users_key) {
            if (rc_.refresh_client_for_runtime_key()) {
                attempt_ = 0;
                forget_passing_failures();
                return true;
            }
            return std::unexpected(error);
        }
        if (!is_sign_in_token(provider, key) && text::char_count(key) >= 12) {
            std::string tail(last_chars(key, 6));
            if (reported_key_rejections_.insert(provider + ":" + tail).second) {
                const std::string detail = llm::hide_key(error.message(), key);
                emit(AgentEvent::KeyRejected{provider, std::move(tail),
                                             std::string(text::take_chars(detail, k_key_rejected_detail_chars))});
            }
        }
        return false;
    }

    llm::ProviderResult<llm::ModelReply> finish(AttemptState& state, llm::ModelReply reply) {
        flush_stream_scrubber(state, StreamKind::answer, ctx_.events, ctx_.session_id, ctx_.owner, research_);
        flush_stream_scrubber(state, StreamKind::reasoning, ctx_.events, ctx_.session_id, ctx_.owner, research_);

        const llm::TokenUsage& usage = reply.usage;
        const std::uint64_t total = usage.input + usage.output + usage.cached;
        llm::TokenUsage recorded = usage;
        const state::ModelRoute route = rc_.route();
        if (route.session_id) {
            // A tag that moves to another account starts a cold cache there: what the old
            // account had cached is counted as cache, not as fresh input.
            const std::string secret(text::trim(route.provider == state::k_gateway_provider
                                                    ? route.base_url.value_or("")
                                                    : route.key.value_or("")));
            const std::uint64_t fingerprint = route_fingerprint(route.provider, secret);
            auto& t = tables();
            std::lock_guard lock(t.fingerprint_mutex);
            auto [it, inserted] = t.key_fingerprints.try_emplace(*route.session_id, fingerprint);
            if (!inserted && it->second != fingerprint) {
                recorded.cached = usage.input + usage.cached;
                recorded.input = 0;
            }
            it->second = fingerprint;
        }
        if (!rc_.own_key.load() && ctx_.record_usage && total != 0) {
            auto r = ctx_.record_usage(ctx_.model, recorded, ctx_.double_usage_weight, ctx_.half_usage_weight);
            if (!r) std::fprintf(stderr, "usage accounting skipped: %s\n", r.error().long_form().c_str());
        }

        std::optional<double> tps;
        if (reply.output_ms && *reply.output_ms >= 500 && measures_model_speed(ctx_.model)) {
            const double speed = static_cast<double>(usage.output) * 1000.0 / static_cast<double>(*reply.output_ms);
            if (usage.output >= 20 && speed <= 1000.0) tps = speed;
        }
        if (total != 0) {
            emit(AgentEvent::CallUsage{usage.input, usage.cached, usage.output, tps});
            if (!ctx_.owner) {
                const ContextBreakdown split =
                    estimate_context_breakdown(history_, tools_, usage.input + usage.cached);
                emit(AgentEvent::ContextTokens{ctx_.model, total, split.system, split.tools, split.messages,
                                               usage.output});
            }
        }
        return reply;
    }

    const ModelCallContext& ctx_;
    const nlohmann::json& tools_;
    RunClient& rc_;
    ToolCallSink sink_;
    std::shared_ptr<const ResearchStreamHooks> research_;

    std::vector<llm::ChatMessage> history_;
    std::uint32_t attempt_ = 0;
    std::uint32_t exhausted_count_ = 0;
    std::optional<std::chrono::steady_clock::time_point> exhausted_since_;
    std::uint32_t cut_count_ = 0;
    std::uint32_t passing_failures_ = 0;  // passing failures in a row, exhausted accounts aside
    std::optional<std::chrono::steady_clock::time_point> failing_since_;
    std::uint32_t rotation_skips_ = 0;
    std::uint32_t narration_discards_ = 0;
    std::uint32_t thought_cap_discards_ = 0;
    bool vision_done_ = false;
    bool snapshot_taken_ = false;
    std::set<std::string> reported_key_rejections_;
};

}  // namespace

void fill_missing_tool_results(std::vector<llm::ChatMessage>& history, std::vector<std::string>& pending) {
    for (auto& id : pending) {
        llm::ChatMessage m;
        m.role = "tool";
        m.content = std::string(k_missing_tool_result);
        m.tool_call_id = std::move(id);
        history.push_back(std::move(m));
    }
    pending.clear();
}

std::vector<llm::ChatMessage> repair_tool_history(std::span<const llm::ChatMessage> history) {
    std::vector<llm::ChatMessage> out;
    out.reserve(history.size());
    std::vector<std::string> pending;
    for (const auto& message : history) {
        if (message.role == "tool") {
            if (!message.tool_call_id) continue;
            auto it = std::find(pending.begin(), pending.end(), *message.tool_call_id);
            if (it == pending.end()) continue;  // answers no open call, or answers it twice
            pending.erase(it);
            out.push_back(message);
            continue;
        }
        fill_missing_tool_results(out, pending);
        out.push_back(message);
        if (message.tool_calls && message.tool_calls->is_array()) {
            for (const auto& call : *message.tool_calls) {
                if (!call.is_object()) continue;
                auto id = call.find("id");
                if (id != call.end() && id->is_string()) pending.push_back(id->get<std::string>());
            }
        }
    }
    fill_missing_tool_results(out, pending);
    return out;
}

std::chrono::milliseconds retry_wait(std::uint32_t attempt, std::optional<std::uint64_t> retry_after) {
    if (retry_after) return std::chrono::seconds(std::min(*retry_after, k_retry_after_cap_secs));
    const std::uint32_t doublings = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 4);
    // Spread retries of many runs over a quarter second; wall_ms() is 0 before 1970.
    const std::uint64_t jitter = runtime::clock().wall_ms() % 1000 % 250;
    return k_first_backoff * (1u << doublings) + std::chrono::milliseconds(jitter);
}

std::string retries_exhausted_line(std::uint32_t attempts, std::chrono::milliseconds spent) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(spent).count();
    return "Stopped after " + std::to_string(attempts) + " tries over " + std::to_string(seconds) +
           " seconds. Check the provider's base URL and API key in Settings, and the provider's status page.";
}

bool says_pictures_unsupported(std::string_view error_text) {
    const std::string lower = text::ascii_lower(error_text);
    return text::contains_any(lower, {"image", "vision", "multimodal", "content part", "media type"}) &&
           text::contains_any(lower, {"not support", "unsupported", "does not support", "doesn't support", "cannot process",
                                "can not process", "unable to process", "not able to process", "invalid content",
                                "content type", "text-only", "text only", "only supports text", "no support for"});
}

bool is_sign_in_token(std::string_view provider, std::string_view key) {
    if (provider != state::k_gateway_provider) return false;
    // The Base64 of `{"` fixes the first two characters and the top four bits of the third
    // ("eyI" to "eyL"), whatever follows in the token's JSON header.
    return key.size() >= 3 && key.starts_with("ey") && key[2] >= 'I' && key[2] <= 'L';
}

llm::ProviderResult<llm::ModelReply> call_model_with_fallback(const ModelCallContext& context,
                                                              const nlohmann::json& tools,
                                                              std::span<const llm::ChatMessage> history,
                                                              ToolCallSink tool_call_sink) {
    if (!context.run_client) return std::unexpected(plain_error("the run has no model client"));
    ModelCall call(context, tools, std::move(tool_call_sink));
    auto reply = call.run(history);
    // Whatever built the text, the key in use and the secrets of addresses stay out of it.
    if (!reply) return std::unexpected(llm::without_secrets(reply.error(), key_in_use(*context.run_client)));
    return reply;
}

bool model_refused_pictures(std::string_view provider, std::string_view model) {
    auto& t = tables();
    std::lock_guard lock(t.vision_mutex);
    return t.no_vision_models.contains(vision_table_key(provider, model));
}

void reset_model_call_tables_for_tests() {
    auto& t = tables();
    {
        std::lock_guard lock(t.vision_mutex);
        t.no_vision_models.clear();
    }
    std::lock_guard lock(t.fingerprint_mutex);
    t.key_fingerprints.clear();
}

}  // namespace brind::agent
