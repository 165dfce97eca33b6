#include "agent/step/compaction.hpp"

#include <cstdio>
#include <vector>

#include "agent/step/bounded_call.hpp"
#include "agent/step/tool_result_history.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"

namespace brind::agent {

namespace {

std::string transcript_piece(const llm::ChatMessage& m) {
    const std::string label = m.role == "user" ? "User" : m.role == "assistant" ? "Assistant" : m.role;
    // An earlier summary is already short and holds everything before it: never cut.
    const std::string content = m.content.starts_with(k_compaction_mark)
                                    ? m.content
                                    : fit_text_keep_ends(m.content, k_compaction_message_chars,
                                                         k_compaction_message_marker);
    return label + ":\n" + content + "\n\n";
}

std::string omission_note(std::size_t count) {
    return "(" + std::to_string(count) +
           " earlier messages left out here: the conversation is longer than this model reads at once.)\n\n";
}

}  // namespace

std::uint64_t compaction_token_estimate(std::string_view s) {
    std::uint64_t ascii = 0;
    std::uint64_t other = 0;
    for (std::size_t at = 0; at < s.size();) {
        const auto c = text::decode_char(s, at);
        if (c.len == 1 && static_cast<unsigned char>(s[at]) < 0x80)
            ++ascii;
        else
            ++other;
        at += c.len;
    }
    // ceil(ascii / 2.4) in whole numbers: ceil(ascii * 5 / 12).
    return (ascii * 5 + 11) / 12 + other;
}

std::optional<std::uint64_t> transcript_budget(std::string_view model) {
    if (model == "claude-haiku-5-5-house" || model == "deepseek-v4.1-flash-house") return k_small_model_transcript_budget;
    return std::nullopt;
}

std::string compaction_transcript(std::span<const llm::ChatMessage> messages, std::string_view model) {
    std::vector<std::string> pieces;
    std::vector<std::uint64_t> costs;
    std::uint64_t total = 0;
    for (const auto& m : messages) {
        pieces.push_back(transcript_piece(m));
        costs.push_back(compaction_token_estimate(pieces.back()));
        total += costs.back();
    }
    const auto budget = transcript_budget(model);
    std::string out;
    if (!budget || total <= *budget) {
        for (const auto& p : pieces) out += p;
        return out;
    }

    std::uint64_t room = *budget;
    std::size_t search_from = 0;
    const bool keep_first = !messages.empty() && messages[0].content.starts_with(k_compaction_mark) &&
                            costs[0] < *budget / 2;
    if (keep_first) {
        room -= costs[0];
        search_from = 1;
    }
    const std::uint64_t note_cost = compaction_token_estimate(omission_note(messages.size()));
    room = room > note_cost ? room - note_cost : 0;
    std::size_t first_taken = pieces.size();
    while (first_taken > search_from && costs[first_taken - 1] <= room) {
        room -= costs[first_taken - 1];
        --first_taken;
    }
    if (keep_first) out += pieces[0];
    out += omission_note(first_taken - search_from);
    for (std::size_t i = first_taken; i < pieces.size(); ++i) out += pieces[i];
    return out;
}

llm::ChatMessage make_compaction_summary_message(std::string_view briefing) {
    llm::ChatMessage m;
    m.role = "user";
    m.content = std::string(k_compaction_mark) + std::string(k_compaction_summary_lead) + std::string(text::trim(briefing));
    return m;
}

std::optional<Compaction> compact_conversation(const CompactionCall& call, std::span<const llm::ChatMessage> messages) {
    if (!call.run_client) return std::nullopt;
    const auto deadline = runtime::clock().mono() + call.time_limit;
    // A client of its own at low effort: the run's client is never switched, so compactions
    // that overlap (the run's and its helpers') cannot leave the run on the low effort.
    state::ModelRoute route = call.run_client->route();
    route.effort = "low";
    auto client = open_run_client(std::move(route), "low", false, false, call.run_client->shared_runtime_keys());
    if (!client) return std::nullopt;

    std::vector<llm::ChatMessage> request(2);
    request[0].role = "system";
    request[0].content = std::string(k_compaction_prompt);
    request[1].role = "user";
    request[1].content = "Compact this conversation:\n\n" + compaction_transcript(messages, call.model);

    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - runtime::clock().mono());
    auto reply = stream_within((*client)->client(), std::move(request), std::max(left, std::chrono::milliseconds(0)),
                               call.stop);
    if (!reply || !*reply) return std::nullopt;
    const llm::ModelReply& answer = **reply;

    if (has_token_counts(answer.usage) && !call.run_client->own_key.load() && call.record_usage) {
        if (auto recorded = call.record_usage(call.model, answer.usage, false, false); !recorded)
            std::fprintf(stderr, "compaction usage skipped: %s\n", recorded.error().message().c_str());
    }
    const std::string_view briefing = text::trim(answer.text);
    if (briefing.empty()) return std::nullopt;
    return Compaction{std::string(briefing), answer.usage};
}

}  // namespace brind::agent
