#include "agent/run/agent_turn.hpp"

#include "agent/run/chat_message_json.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

#include <nlohmann/json.hpp>

namespace brind::agent {

namespace {

using Json = nlohmann::json;
namespace bj = brind::json;

constexpr std::size_t k_attachment_fields = 6;

using brind::json::invalid_length;

// Fields in their declared order, so that of several faults the first field's is reported.
Result<Attachment> read_attachment_object(const Json& object) {
    auto rec = TRY(bj::RecordReader::open(object, "Attachment"));
    Attachment a;
    a.path = TRY(rec.required("path", bj::read_string));
    a.name = TRY(rec.required("name", bj::read_string));
    a.kind = TRY(rec.required("kind", bj::read_string));
    a.mime = TRY(rec.required("mime", bj::read_string));
    a.size = TRY(rec.required("size", bj::read_u64));
    a.preview_data_url = TRY(rec.optional("previewDataUrl", bj::read_string));
    return a;
}

// The same six values as an array; the preview may be left off the end. Elements are read
// one by one, so a bad element is reported before a short array is.
Result<Attachment> read_attachment_array(const Json& array) {
    const std::size_t n = array.size();
    const auto element = [&](std::size_t i) -> Result<const Json*> {
        if (i >= n) return fail(invalid_length(i, "struct Attachment with 6 elements"));
        return &array[i];
    };
    Attachment a;
    a.path = TRY(bj::read_string(*TRY(element(0))));
    a.name = TRY(bj::read_string(*TRY(element(1))));
    a.kind = TRY(bj::read_string(*TRY(element(2))));
    a.mime = TRY(bj::read_string(*TRY(element(3))));
    a.size = TRY(bj::read_u64(*TRY(element(4))));
    if (n > 5) a.preview_data_url = TRY(bj::read_optional_string(array[5]));
    if (n > k_attachment_fields) return fail(invalid_length(n, "fewer elements in array"));
    return a;
}

Result<std::vector<Attachment>> read_attachments(const Json& value) {
    if (!value.is_array()) return fail(bj::invalid_type(value, "a sequence"));
    std::vector<Attachment> out;
    out.reserve(value.size());
    for (const Json& element : value) out.push_back(TRY(read_attachment(element)));
    return out;
}

// Trimmed of Unicode white space, ASCII letters lower-cased: how the page's choice words are
// compared, so that " IEEE " and "ieee" are the same choice.
std::string choice_word(const std::optional<std::string>& text) {
    return text ? text::ascii_lower(text::trim(*text)) : std::string();
}

// The depth is compared exactly: the page sends these words itself, and anything else means
// the user did not ask for a report.
std::optional<ReportLength> research_depth(AgentMode mode, const std::optional<std::string>& research) {
    if (mode != AgentMode::chat || !research) return std::nullopt;
    if (*research == "short") return ReportLength::short_;
    if (*research == "standard") return ReportLength::standard;
    if (*research == "long") return ReportLength::long_;
    return std::nullopt;
}

CitationStyle citation_style(const std::optional<std::string>& style) {
    const std::string word = choice_word(style);
    if (word == "mla") return CitationStyle::mla;
    if (word == "chicago") return CitationStyle::chicago;
    if (word == "ieee") return CitationStyle::ieee;
    return CitationStyle::apa;
}

}  // namespace

Result<Attachment> read_attachment(const Json& value) {
    if (value.is_array()) return read_attachment_array(value);
    if (value.is_object()) return read_attachment_object(value);
    return fail(bj::invalid_type(value, "struct Attachment"));
}

Result<AgentTurn> read_agent_turn(const Json& args) {
    auto rec = TRY(bj::RecordReader::open(args, "RunAgentArgs"));
    AgentTurn turn;
    // Read in the record's declared key order, so the first faulty key is the one reported.
    turn.session_id = TRY(rec.required("sessionId", bj::read_string));
    turn.prompt = TRY(rec.required("prompt", bj::read_string));
    if (const Json* v = rec.find("history")) turn.history = TRY(read_chat_history(*v));
    const auto profile = TRY(rec.optional("profile", bj::read_string));
    if (const Json* v = rec.find("attachments")) turn.attachments = TRY(read_attachments(*v));
    turn.provider = TRY(rec.optional("provider", bj::read_string));
    turn.model = TRY(rec.optional("model", bj::read_string));
    turn.compact = TRY(rec.or_default("compact", bj::read_bool, false));
    turn.swarm = TRY(rec.or_default("swarm", bj::read_bool, false));
    turn.remote = TRY(rec.or_default("remote", bj::read_bool, false));
    turn.scoped = TRY(rec.or_default("scoped", bj::read_bool, false));
    turn.project = TRY(rec.optional("project", bj::read_string));
    auto custom_name = TRY(rec.optional("customModeName", bj::read_string));
    auto custom_instructions = TRY(rec.optional("customModeInstructions", bj::read_string));
    turn.fast = TRY(rec.or_default("fast", bj::read_bool, false));
    turn.fusion = TRY(rec.or_default("fusion", bj::read_bool, false));
    turn.chat_read_local = TRY(rec.or_default("chatReadLocal", bj::read_bool, false));
    turn.chat_effort = TRY(rec.optional("chatEffort", bj::read_string));
    turn.chat_group = TRY(rec.optional("chatGroup", bj::read_string));
    const auto research = TRY(rec.optional("research", bj::read_string));
    const auto style = TRY(rec.optional("citationStyle", bj::read_string));
    turn.ephemeral = TRY(rec.or_default("ephemeral", bj::read_bool, false));

    turn.mode = parse_agent_mode(profile.value_or(std::string()));
    turn.research = research_depth(turn.mode, research);
    turn.citation_style = citation_style(style);
    // A custom mode without instructions would only put an empty heading into the prompt.
    if (custom_name && custom_instructions && !text::trim(*custom_instructions).empty()) {
        turn.custom_mode_name = std::move(custom_name);
        turn.custom_mode_instructions = std::move(custom_instructions);
    }
    return turn;
}

}  // namespace brind::agent
