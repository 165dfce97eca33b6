#include "tools/plan/plan_tool.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "platform/json.hpp"
#include "platform/text.hpp"

namespace brind::tools {

namespace bj = brind::json;

namespace {

constexpr std::string_view k_ellipsis = "\u2026";

constexpr std::array<std::pair<std::string_view, PlanStatus>, 16> k_status_words{{
    {"pending", PlanStatus::pending},
    {"todo", PlanStatus::pending},
    {"not_started", PlanStatus::pending},
    {"in_progress", PlanStatus::in_progress},
    {"active", PlanStatus::in_progress},
    {"doing", PlanStatus::in_progress},
    {"working", PlanStatus::in_progress},
    {"done", PlanStatus::done},
    {"complete", PlanStatus::done},
    {"completed", PlanStatus::done},
    {"finished", PlanStatus::done},
    {"skipped", PlanStatus::skipped},
    {"skip", PlanStatus::skipped},
    {"dropped", PlanStatus::skipped},
    {"canceled", PlanStatus::skipped},
    {"cancelled", PlanStatus::skipped},
}};

bool is_unfinished(PlanStatus s) { return s == PlanStatus::pending || s == PlanStatus::in_progress; }

// Runs of white space become one blank, none at either end; over 200 characters the text is
// cut to 199 and an ellipsis.
std::string normalise_step_text(std::string_view raw) {
    const std::string repaired = text::lossy_utf8(raw);
    const std::string_view s = repaired;
    std::string out;
    out.reserve(s.size());
    bool pending_blank = false;
    for (std::size_t pos = 0; pos < s.size();) {
        const auto c = text::decode_char(s, pos);
        if (text::is_unicode_space(c.value)) {
            pending_blank = !out.empty();
        } else {
            if (pending_blank) out += ' ';
            pending_blank = false;
            out.append(s.substr(pos, c.len));
        }
        pos += c.len;
    }
    if (text::char_count(out) > k_plan_max_text_chars) {
        std::string cut(text::take_chars(out, k_plan_max_text_chars - 1));
        cut += k_ellipsis;
        return cut;
    }
    return out;
}

std::optional<PlanStatus> read_status_word(std::string_view raw) {
    std::string word = text::ascii_lower(text::trim(raw));
    std::ranges::replace(word, ' ', '_');
    std::ranges::replace(word, '-', '_');
    for (const auto& [name, status] : k_status_words)
        if (name == word) return status;
    return std::nullopt;
}

// The value when it is a string, "" when it is anything else.
std::string string_or_empty(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

std::pair<std::string, std::string> raw_step(const nlohmann::json& element) {
    if (element.is_string()) return {element.get<std::string>(), "pending"};
    if (!element.is_object()) return {"", "pending"};
    std::string raw_text;
    if (auto it = element.find("text"); it != element.end())
        raw_text = string_or_empty(*it);
    else if (auto step = element.find("step"); step != element.end())
        raw_text = string_or_empty(*step);
    std::string raw_status = "pending";
    if (auto it = element.find("status"); it != element.end() && it->is_string())
        raw_status = it->get<std::string>();
    return {std::move(raw_text), std::move(raw_status)};
}

// `items`, read as JSON text when the model sent it as a string; null when that text does not
// parse.
nlohmann::json items_value(const nlohmann::json& items) {
    if (!items.is_string()) return items;
    auto parsed = bj::parse_strict(items.get_ref<const std::string&>());
    return parsed ? std::move(*parsed) : nlohmann::json();
}

std::string_view next_hint(const std::vector<PlanItem>& items) {
    const auto in_progress = std::ranges::count(items, PlanStatus::in_progress, &PlanItem::status);
    if (unfinished_plan_steps(items).empty())
        return "Every step is finished or skipped. Check the result, then call done.";
    if (in_progress == 0) return "Mark the step you start next in_progress, then work on it.";
    if (in_progress == 1)
        return "Carry on with the step in progress, and update the plan when it is finished.";
    return "Keep one step in_progress at a time: finish it, mark it done, then start the next.";
}

}  // namespace

std::string_view plan_status_word(PlanStatus status) {
    switch (status) {
        case PlanStatus::pending: return "pending";
        case PlanStatus::in_progress: return "in_progress";
        case PlanStatus::done: return "done";
        case PlanStatus::skipped: return "skipped";
    }
    return "pending";
}

Result<std::vector<PlanItem>> parse_plan_items(const nlohmann::json& args) {
    if (!args.is_object() || !args.contains("items"))
        return fail("send `items`: every step of the plan, each with text and status");
    const nlohmann::json items = items_value(args["items"]);
    if (!items.is_array()) return fail("`items` must be a list of steps, each with text and status");
    if (items.empty()) return fail("the plan needs at least one step");
    if (items.size() > k_plan_max_steps)
        return fail("keep the plan to " + std::to_string(k_plan_max_steps) +
                    " steps or fewer - group small steps together");
    std::vector<PlanItem> out;
    out.reserve(items.size());
    std::size_t n = 0;
    for (const auto& element : items) {
        ++n;
        auto [raw_text, raw_status] = raw_step(element);
        std::string step_text = normalise_step_text(raw_text);
        if (step_text.empty()) return fail("step " + std::to_string(n) + " has no text");
        auto status = read_status_word(raw_status);
        if (!status)
            return fail("step " + std::to_string(n) +
                        " needs a status of pending, in_progress, done or skipped");
        out.push_back(PlanItem{std::move(step_text), *status});
    }
    return out;
}

std::vector<std::reference_wrapper<const PlanItem>> unfinished_plan_steps(
    const std::vector<PlanItem>& items) {
    std::vector<std::reference_wrapper<const PlanItem>> out;
    for (const auto& item : items)
        if (is_unfinished(item.status)) out.emplace_back(item);
    return out;
}

Result<nlohmann::json> tool_update_plan(const nlohmann::json& args) {
    const auto items = TRY(parse_plan_items(args));
    nlohmann::json listed = nlohmann::json::array();
    for (const auto& item : items)
        listed.push_back({{"text", item.text}, {"status", plan_status_word(item.status)}});
    const std::size_t finished = items.size() - unfinished_plan_steps(items).size();
    return nlohmann::json{
        {"items", std::move(listed)},
        {"finished", finished},
        {"total", items.size()},
        {"next", next_hint(items)},
    };
}

}  // namespace brind::tools
