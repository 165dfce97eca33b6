#include "pane/actions/page_target.hpp"

#include "pane/scripts/action_scripts.hpp"
#include "pane/scripts/page_scripts.hpp"
#include "pane/view/pane_facade.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace brind::pane {
namespace {

using nlohmann::json;

std::optional<std::string> filled(const json& args, std::string_view key) {
    const json* m = brind::json::member(args, key);
    if (!m || !m->is_string()) return std::nullopt;
    std::string_view t = text::trim(m->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

json member_or_null(const json& args, std::string_view key) {
    const json* m = brind::json::member(args, key);
    return m ? *m : json(nullptr);
}

std::string string_or_empty(const json& answer, const char* key) {
    auto it = answer.find(key);
    return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool has_selector_or_name(const json& args) { return filled(args, "selector") || filled(args, "name"); }

std::optional<json> element_target_from_args(const json& args) {
    json out = json::object();
    if (auto t = filled(args, "text")) out["text"] = *t;
    if (auto s = filled(args, "selector")) out["selector"] = *s;
    if (out.empty()) return std::nullopt;
    return out;
}

json lookup_args(const json& args, bool allow_text) {
    const bool named = allow_text || has_selector_or_name(args);
    const json* scroll = brind::json::member(args, "forScroll");
    return json{{"selector", named ? member_or_null(args, "selector") : json(nullptr)},
                {"name", named ? member_or_null(args, "name") : json(nullptr)},
                {"text", allow_text ? member_or_null(args, "text") : json(nullptr)},
                {"x", member_or_null(args, "x")},
                {"y", member_or_null(args, "y")},
                {"forScroll", scroll && *scroll == json(true)}};
}

Result<json> find_page_element(const PaneEnv& env, const json& args, bool allow_text) {
    return pane_evaluate(env, script_call(detail::lookup_script(), lookup_args(args, allow_text)));
}

Result<PageTarget> parse_page_target(const json& answer) {
    if (!answer.is_object()) return fail(std::string(k_nothing_matched_text));
    if (auto error = answer.find("error"); error != answer.end() && error->is_string())
        return fail(error->get<std::string>());
    auto x = answer.find("x");
    auto y = answer.find("y");
    if (x == answer.end() || y == answer.end() || !x->is_number() || !y->is_number())
        return fail(std::string(k_nothing_matched_text));
    PageTarget target;
    target.selector = string_or_empty(answer, "selector");
    target.label = string_or_empty(answer, "label");
    target.tag = string_or_empty(answer, "tag");
    target.theme = string_or_empty(answer, "theme");
    target.x = x->get<double>();
    target.y = y->get<double>();
    auto editable = answer.find("editable");
    target.editable = editable != answer.end() && editable->is_boolean() && editable->get<bool>();
    return target;
}

std::string describe_target(const PageTarget& target) {
    if (target.label.empty()) return target.tag;
    return target.tag + " \"" + target.label + "\"";
}

json after_click_state(const PaneEnv& env, const PageTarget& target) {
    auto answer = pane_evaluate(env, script_call(detail::after_click_script(),
                                                 json{{"selector", target.selector},
                                                      {"beforeLabel", target.label},
                                                      {"beforeTheme", target.theme}}));
    if (!answer || !answer->is_object()) return json::object();
    return *answer;
}

bool mark_file_input(const PaneEnv& env, std::string_view selector) {
    auto answer = pane_evaluate(env, script_call(detail::mark_file_input_script(), json(std::string(selector))));
    return answer && *answer == json(true);
}

}  // namespace brind::pane
