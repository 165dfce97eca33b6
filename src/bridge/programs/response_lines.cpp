#include "bridge/programs/response_lines.hpp"

#include <nlohmann/json.hpp>

#include "platform/json.hpp"
#include "platform/process_lines.hpp"
#include "platform/text.hpp"

namespace brind::bridge {

void read_response_lines(process::UniqueFd out, runtime::Sender<nlohmann::json> sender) {
    process::LineReader reader(std::move(out));
    for (;;) {
        process::LineRead line = reader.read_line_capped(process::k_json_line_cap);
        if (!line.is_line()) break;
        auto value = json::parse_strict(text::trim(line.text));
        if (!value || !value->is_object()) continue;
        const auto type = value->find("type");
        if (type == value->end() || !type->is_string() || type->get<std::string>() != "response") continue;
        if (!sender.send(std::move(*value))) break;
    }
    reader.close();
    sender.reset();
}

}  // namespace brind::bridge
