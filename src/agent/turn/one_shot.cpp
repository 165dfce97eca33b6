#include "agent/turn/one_shot.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "agent/step/bounded_call.hpp"
#include "llm/name_scrub.hpp"
#include "llm/provider_ids.hpp"
#include "llm/runtime_keys.hpp"
#include "platform/text.hpp"
#include "state/app_state.hpp"
#include "state/credentials.hpp"
#include "state/custom_providers.hpp"
#include "state/model_tables.hpp"
#include "state/providers.hpp"

namespace brind::agent {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> runtime_key(const OneShotServices& services, std::string_view provider) {
    return services.runtime_keys ? services.runtime_keys->key_for(provider) : std::nullopt;
}

// The run-only key, else the secret store's entry for the provider; a failing store fails.
Result<std::optional<std::string>> stored_key(const OneShotServices& services, std::string_view provider) {
    if (auto key = runtime_key(services, provider)) return key;
    return state::read_secret_entry(provider);
}

Result<OneShotRoute> open_route(const OneShotServices& services, state::ModelRoute route, std::string usage_model,
                                bool own_key) {
    std::shared_ptr<const llm::RuntimeKeys> keys =
        services.runtime_keys ? services.runtime_keys : std::make_shared<const llm::RuntimeKeys>();
    std::shared_ptr<RunClient> client = TRY(open_run_client(std::move(route), "low", false, false, std::move(keys)));
    return OneShotRoute{std::move(client), std::move(usage_model), own_key};
}

}  // namespace

Result<std::optional<OneShotRoute>> pick_oneshot_route(const OneShotServices& services,
                                                       const std::optional<std::string>& provider,
                                                       const std::optional<std::string>& model) {
    const state::Settings settings = services.state->settings->snapshot();
    const state::ProviderModelChoice choice = state::resolve_provider_and_model(provider, model, settings);
    if (choice.provider != state::k_gateway_provider || !state::find_house_model(choice.model)) return std::nullopt;
    const std::optional<std::string> key = TRY(stored_key(services, state::k_gateway_provider));
    if (!key || text::trim(*key).empty()) return std::nullopt;
    state::ModelRoute route;
    route.provider = std::string(state::k_gateway_provider);
    route.model = llm::resolve_request_model_id(state::k_gateway_provider, choice.model);
    route.effort = "low";
    route.key = key;
    return std::optional(TRY(open_route(services, std::move(route), choice.model, false)));
}

Result<std::optional<OneShotRoute>> pick_diagram_route(const OneShotServices& services,
                                                       const std::optional<std::string>& provider,
                                                       const std::optional<std::string>& model) {
    const state::Settings settings = services.state->settings->snapshot();
    const state::ProviderModelChoice choice = state::resolve_provider_and_model(provider, model, settings);
    const bool gateway = choice.provider == state::k_gateway_provider;
    std::optional<std::string> base_url = gateway ? std::nullopt : choice.base_url;
    std::optional<std::string> key = gateway ? std::nullopt : state::resolve_provider_key(choice.provider);
    const bool own_key = key.has_value();
    if (!own_key) {
        // A known provider is only used on the user's own key.
        if (state::is_known_provider(choice.provider)) return std::nullopt;
        key = TRY(stored_key(services, choice.provider));
        if (!key) return std::nullopt;
    }
    if (text::trim(choice.provider).starts_with("custom-")) {
        base_url = state::custom_provider_base_url(choice.provider);
        if (!base_url) return std::nullopt;
    } else if (text::trim(*key).empty()) {
        return std::nullopt;
    }
    state::ModelRoute route;
    route.provider = choice.provider;
    route.model = llm::resolve_request_model_id(choice.provider, choice.model);
    route.effort = "low";
    route.base_url = base_url;
    route.key = key;
    return std::optional(TRY(open_route(services, std::move(route), choice.model, own_key)));
}

std::optional<std::string> one_shot_call(const OneShotServices& services, const OneShotRoute& route,
                                         std::string_view prompt, std::string_view request,
                                         std::chrono::milliseconds limit, std::string_view usage_line) {
    std::vector<llm::ChatMessage> messages(2);
    messages[0].role = "system";
    messages[0].content = std::string(prompt);
    messages[1].role = "user";
    messages[1].content = std::string(request);
    auto reply = stream_within(route.client->client(), std::move(messages), limit, nullptr);
    if (!reply || !*reply) return std::nullopt;
    const llm::ModelReply& answer = **reply;
    if (has_token_counts(answer.usage) && !route.own_key && services.record_call_usage) {
        auto recorded = services.record_call_usage(route.usage_model, answer.usage.input, answer.usage.output,
                                                   answer.usage.cached);
        if (!recorded)
            std::fprintf(stderr, "%.*s%s\n", static_cast<int>(usage_line.size()), usage_line.data(),
                         recorded.error().message().c_str());
    }
    return llm::scrub_vendor_names(answer.text, {});
}

// ---- prompt improvement ------------------------------------------------------------------

std::string_view improve_prompt_text() {
    static constexpr std::string_view k_text =
        "You rewrite a request a user is about to send to an AI coding assistant, so it is clear and complete for "
        "the project described.\n"
        "Rules:\n"
        "- Keep the user's intent, language and facts; never invent a product name, price, feature, content or any "
        "other fact that the user did not give.\n"
        "- Make the request specific: what to build or fix, where in the project, and what done looks like. At most "
        "120 words of plain sentences, no headings.\n"
        "- Answer with JSON only, without a code fence: an object whose member \"text\" holds the rewritten "
        "request.\n"
        "- Only when asking is allowed and a fact that only the user can give is missing (a name, the pages, who it "
        "is for), answer instead with an object whose member \"questions\" is a list of objects with \"q\" (a short "
        "question) and \"options\" (a list of likely answers); at most three questions, at most four options each.";
    return k_text;
}

std::string describe_project_top_level(const std::optional<fs::path>& project) {
    constexpr std::string_view k_none = "No project is open.";
    constexpr std::size_t k_most_names = 40;
    if (!project) return std::string(k_none);
    std::error_code ec;
    fs::directory_iterator it(*project, ec);
    if (ec) return std::string(k_none);
    std::vector<std::string> folders;
    std::vector<std::string> files;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = text::lossy_utf8(it->path().filename().string());
        if (name.starts_with(".") || name == "dist" || name == "build" || name == "target" || name == "node_modules")
            continue;
        std::error_code type_ec;
        // The entry's own type: a link to a folder is listed as a file.
        const bool folder = it->symlink_status(type_ec).type() == fs::file_type::directory && !type_ec;
        (folder ? folders : files).push_back(folder ? name + "/" : name);
    }
    std::ranges::sort(folders);
    std::ranges::sort(files);
    folders.insert(folders.end(), files.begin(), files.end());
    if (folders.empty()) return std::string(k_none);
    if (folders.size() > k_most_names) folders.resize(k_most_names);
    return "The project's top level: " + text::join(folders, ", ");
}

std::string improve_prompt_request(std::string_view kind, const std::optional<fs::path>& project, bool ask,
                                   std::string_view draft) {
    const std::string_view asking = ask ? "Asking is allowed." : "Asking is not allowed: always answer with the rewrite.";
    return "Kind of task: " + std::string(kind) + "\n" + describe_project_top_level(project) + "\n" +
           std::string(asking) + "\n\nThe request:\n" + std::string(draft);
}

std::optional<PromptRewrite> parse_prompt_rewrite(std::string_view reply, bool ask) {
    const std::size_t open = reply.find('{');
    const std::size_t close = reply.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    const nlohmann::json value = nlohmann::json::parse(reply.substr(open, close - open + 1), nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;

    const auto trimmed_text = [](const nlohmann::json& v) -> std::optional<std::string> {
        if (!v.is_string()) return std::nullopt;
        const std::string_view t = text::trim(v.get_ref<const std::string&>());
        if (t.empty()) return std::nullopt;
        return std::string(t);
    };
    if (ask) {
        PromptRewrite questions;
        if (auto list = value.find("questions"); list != value.end() && list->is_array()) {
            for (const auto& element : *list) {
                if (questions.questions.size() == 3) break;
                if (!element.is_object()) continue;
                auto q = element.find("q");
                if (q == element.end()) continue;
                auto question = trimmed_text(*q);
                if (!question) continue;
                ClarifyingQuestion one{std::move(*question), {}};
                if (auto options = element.find("options"); options != element.end() && options->is_array())
                    for (const auto& option : *options) {
                        if (one.options.size() == 4) break;
                        if (auto o = trimmed_text(option)) one.options.push_back(std::move(*o));
                    }
                questions.questions.push_back(std::move(one));
            }
        }
        if (!questions.questions.empty()) return questions;
    }
    if (auto t = value.find("text"); t != value.end())
        if (auto rewritten = trimmed_text(*t)) return PromptRewrite{std::move(*rewritten), {}};
    return std::nullopt;
}

// ---- next-message suggestion ---------------------------------------------------------------

std::string_view suggestion_prompt_text() {
    static constexpr std::string_view k_text =
        "You write the next message the user is likely to type to an AI coding assistant, based on the conversation "
        "so far.\n"
        "Rules:\n"
        "- Write it as the user, in the same language as the user's own messages (English if they write English, "
        "Tagalog or Taglish only if they do), matching their tone, as one short line of at most 12 words.\n"
        "- No quotes, no list, no explanation, no label: output only the message.\n"
        "- Suggest a natural next step, a follow-up, or a clarification that the user would plausibly ask.\n"
        "- Never suggest pushing, deploying, publishing, deleting, paying, sending or any other action that is hard "
        "to undo, unless the user asked for that kind of action earlier in the conversation.\n"
        "- Never suggest something that the assistant's reply already did.\n"
        "- When there is no clear next step, output exactly \"NONE\".";
    return k_text;
}

std::string suggestion_request(std::span<const std::string> asked, std::string_view reply_end) {
    std::vector<std::string> lines;
    for (const auto& message : asked) lines.push_back("- " + std::string(text::trim(message)));
    return "Messages from the user, oldest first:\n" + text::join(lines, "\n") +
           "\n\nThe end of the assistant's last reply:\n" + std::string(reply_end);
}

namespace {

constexpr std::string_view k_risky_suggestion_words[] = {"pay",     "push",    "drop",    "wipe",
                                                         "force",   "deploy",  "delete",  "publish",
                                                         "release", "purchase", "uninstall"};

// Strips characters from the start (and the end when `both`) while `strip` says so.
std::string_view strip_chars(std::string_view s, bool both, bool (*strip)(char32_t)) {
    while (!s.empty()) {
        const auto c = text::decode_char(s, 0);
        if (!strip(c.value)) break;
        s.remove_prefix(c.len);
    }
    while (both && !s.empty()) {
        const std::size_t at = text::floor_char_boundary(s, s.size() - 1);
        if (!strip(text::decode_char(s, at).value)) break;
        s = s.substr(0, at);
    }
    return s;
}

bool is_list_lead(char32_t c) { return text::is_unicode_space(c) || c == U'-' || c == U'*' || c == U'\u2022'; }
bool is_quote_mark(char32_t c) {
    return c == U'"' || c == U'\'' || c == U'`' || c == U'*' || c == U'\u201C' || c == U'\u201D' || c == U'\u2018' ||
           c == U'\u2019';
}

std::size_t suggestion_word_count(std::string_view s) {
    std::size_t words = 0;
    bool in_word = false;
    for (std::size_t at = 0; at < s.size();) {
        const auto c = text::decode_char(s, at);
        const bool space = text::is_unicode_space(c.value);
        if (!space && !in_word) ++words;
        in_word = !space;
        at += c.len;
    }
    return words;
}

// The pieces between characters that are not letters or digits, lower-cased.
std::vector<std::string> lowered_pieces(std::string_view s) {
    std::vector<std::string> pieces;
    std::string piece;
    for (std::size_t at = 0; at < s.size();) {
        const auto c = text::decode_char(s, at);
        if (text::is_letter_or_digit(c.value)) {
            piece.append(s.substr(at, c.len));
        } else if (!piece.empty()) {
            pieces.push_back(text::unicode_lower(piece));
            piece.clear();
        }
        at += c.len;
    }
    if (!piece.empty()) pieces.push_back(text::unicode_lower(piece));
    return pieces;
}

}  // namespace

std::optional<std::string> clean_suggestion(std::string_view reply, std::span<const std::string> asked) {
    std::string_view line;
    for (std::string_view candidate : text::split(reply, "\n"))
        if (!text::trim(candidate).empty()) {
            line = text::trim(candidate);
            break;
        }
    if (line.empty()) return std::nullopt;
    line = strip_chars(line, false, is_list_lead);
    line = text::trim(strip_chars(line, true, is_quote_mark));
    if (line.empty() || text::equals_ci(line, "none")) return std::nullopt;
    if (suggestion_word_count(line) > 12 || text::char_count(line) > 90) return std::nullopt;
    for (const auto& message : asked)
        if (text::equals_ci(line, text::trim(message))) return std::nullopt;

    std::vector<std::string> asked_all(asked.begin(), asked.end());
    const std::string earlier = text::unicode_lower(text::join(asked_all, " "));
    for (const std::string& piece : lowered_pieces(line))
        if (std::ranges::find(k_risky_suggestion_words, std::string_view(piece)) != std::end(k_risky_suggestion_words) &&
            earlier.find(piece) == std::string::npos)
            return std::nullopt;
    return std::string(line);
}

// ---- diagram simplification ----------------------------------------------------------------

std::string_view diagram_prompt_text() {
    static constexpr std::string_view k_text =
        "You redraw one Mermaid diagram so it is simple and friendly to read. Keep the same diagram type and the "
        "same meaning.\n"
        "Rules:\n"
        "- At most 12 boxes: merge small steps into one box, and group long lists into a few boxes.\n"
        "- Every label 2 to 5 plain words, with no file names, code or jargon.\n"
        "- At most 4 boxes side by side.\n"
        "- Keep the node ids of the boxes that stay, and leave any first line that starts with \"%%\" unchanged.\n"
        "- Keep every label in the language it is already written in; never translate it.\n"
        "- Rounded boxes, written like A(\"Pick a plan\"); a diamond only for a real yes/no question; quote labels "
        "that have punctuation; no styling, classDef, colours or themes.\n"
        "Answer with the Mermaid code only: no code fence, no words before or after.";
    return k_text;
}

std::optional<std::string> extract_mermaid_code(std::string_view reply) {
    static constexpr std::string_view k_keywords[] = {"flowchart", "graph",   "sequenceDiagram", "stateDiagram",
                                                      "erDiagram", "gantt",   "timeline",        "journey",
                                                      "mindmap",   "classDiagram", "pie",        "quadrantChart"};
    constexpr std::string_view k_fence = "```";
    std::string_view s = text::trim(reply);
    if (const std::size_t fence = s.find(k_fence); fence != std::string_view::npos) {
        s = s.substr(fence + k_fence.size());
        if (s.starts_with("mermaid")) s.remove_prefix(7);
        if (const std::size_t end = s.find(k_fence); end != std::string_view::npos) s = s.substr(0, end);
    }
    const std::string_view candidate = text::trim(s);
    for (std::string_view line : text::split(candidate, "\n")) {
        line = text::trim(line);
        if (line.empty() || line.starts_with("%%")) continue;
        for (std::string_view keyword : k_keywords)
            if (line.starts_with(keyword)) return std::string(candidate);
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace brind::agent
