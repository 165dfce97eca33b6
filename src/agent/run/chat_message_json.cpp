#include "agent/run/chat_message_json.hpp"

#include "platform/json.hpp"

#include <nlohmann/json.hpp>

namespace brind::agent {

namespace {

using Json = nlohmann::json;
namespace bj = brind::json;

constexpr std::string_view k_record = "ChatMessage";
constexpr std::size_t k_field_count = 7;

Result<std::optional<std::vector<std::string>>> optional_images(const Json& v) {
    if (v.is_null()) return std::optional<std::vector<std::string>>();
    return std::optional<std::vector<std::string>>(TRY(bj::read_string_list(v)));
}

std::optional<Json> optional_value(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return v;
}

using brind::json::invalid_length;

// The fields are read in their declared order, so that of several faults the first field's
// is the one reported, whatever order the keys came in.
Result<llm::ChatMessage> read_object_form(const Json& object) {
    auto rec = TRY(bj::RecordReader::open(object, k_record));
    llm::ChatMessage m;
    m.role = TRY(rec.required("role", bj::read_string));
    m.content = TRY(rec.or_default<std::string>("content", bj::read_string, std::string()));
    if (const Json* v = rec.find("images")) m.images = TRY(optional_images(*v));
    if (const Json* v = rec.find("tool_call_id")) m.tool_call_id = TRY(bj::read_optional_string(*v));
    if (const Json* v = rec.find("tool_name")) m.tool_name = TRY(bj::read_optional_string(*v));
    if (const Json* v = rec.find("tool_calls")) m.tool_calls = optional_value(*v);
    if (const Json* v = rec.find("provider_state")) m.provider_state = optional_value(*v);
    return m;
}

Result<llm::ChatMessage> read_array_form(const Json& array) {
    const std::size_t n = array.size();
    if (n == 0) return std::unexpected(invalid_length(0, "struct ChatMessage with 7 elements"));
    llm::ChatMessage m;
    m.role = TRY(bj::read_string(array[0]));
    if (n > 1) m.content = TRY(bj::read_string(array[1]));
    if (n > 2) m.images = TRY(optional_images(array[2]));
    if (n > 3) m.tool_call_id = TRY(bj::read_optional_string(array[3]));
    if (n > 4) m.tool_name = TRY(bj::read_optional_string(array[4]));
    if (n > 5) m.tool_calls = optional_value(array[5]);
    if (n > 6) m.provider_state = optional_value(array[6]);
    if (n > k_field_count) return std::unexpected(invalid_length(n, "fewer elements in array"));
    return m;
}

// The strict parser names the place of a repeated key ("duplicate field `role` at line 1
// column 27"); the message record's refusal is the bare sentence, like its other field
// errors, which a parsed value cannot place either.
Error without_position(Error error) {
    const std::string& text = error.message();
    if (!text.starts_with("duplicate field `")) return error;
    const auto at = text.rfind(" at line ");
    if (at == std::string::npos) return error;
    return Error(text.substr(0, at));
}

Result<Json> parse_text(std::string_view text) {
    auto parsed = bj::parse_strict(text);
    if (!parsed) return std::unexpected(without_position(std::move(parsed).error()));
    return std::move(*parsed);
}

nlohmann::ordered_json message_object(const llm::ChatMessage& m) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["role"] = m.role;
    out["content"] = m.content;
    if (m.images) out["images"] = *m.images;
    if (m.tool_call_id) out["tool_call_id"] = *m.tool_call_id;
    if (m.tool_name) out["tool_name"] = *m.tool_name;
    if (m.tool_calls) out["tool_calls"] = nlohmann::ordered_json(*m.tool_calls);
    if (m.provider_state) out["provider_state"] = nlohmann::ordered_json(*m.provider_state);
    return out;
}

}  // namespace

Result<llm::ChatMessage> read_chat_message(const Json& value) {
    if (value.is_array()) return read_array_form(value);
    if (value.is_object()) return read_object_form(value);
    return std::unexpected(bj::invalid_type(value, "struct ChatMessage"));
}

Result<std::vector<llm::ChatMessage>> read_chat_history(const Json& value) {
    if (!value.is_array()) return std::unexpected(bj::invalid_type(value, "a sequence"));
    std::vector<llm::ChatMessage> out;
    out.reserve(value.size());
    for (const Json& element : value) out.push_back(TRY(read_chat_message(element)));
    return out;
}

Result<llm::ChatMessage> parse_chat_message(std::string_view text) {
    return read_chat_message(TRY(parse_text(text)));
}

Result<std::vector<llm::ChatMessage>> parse_chat_history(std::string_view text) {
    return read_chat_history(TRY(parse_text(text)));
}

std::string write_chat_message(const llm::ChatMessage& message) {
    return bj::to_compact(message_object(message));
}

std::string write_chat_history(const std::vector<llm::ChatMessage>& messages) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& m : messages) out.push_back(message_object(m));
    return bj::to_compact(out);
}

}  // namespace brind::agent
