#pragma once
// Helpers shared by the catalogue tests.

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/catalogue/tool_catalogue.hpp"

namespace brind::tools::testing {

using nlohmann::json;

inline std::string name_of(const json& definition) { return definition.at("function").at("name").get<std::string>(); }

inline const json& by_name(const json& list, std::string_view name) {
    for (const auto& d : list)
        if (d.at("function").at("name") == name) return d;
    throw std::runtime_error("no tool named " + std::string(name));
}

// Calls `visit` with every member (key and value) of every object at any depth.
inline void walk(const json& j, const std::function<void(const std::string&, const json&)>& visit) {
    if (j.is_object()) {
        for (const auto& [k, v] : j.items()) {
            visit(k, v);
            walk(v, visit);
        }
    } else if (j.is_array()) {
        for (const auto& v : j) walk(v, visit);
    }
}

// Every string value at any depth, joined by newlines.
inline std::string all_text(const json& j) {
    std::string out;
    std::function<void(const json&)> go = [&](const json& v) {
        if (v.is_string()) out += v.get<std::string>() + "\n";
        else if (v.is_structured())
            for (const auto& e : v) go(e);
    };
    go(j);
    return out;
}

// A media catalogue with one entry that makes images and videos.
inline json media_entry(std::vector<std::string> makes, json models) {
    return json{{"makes", makes}, {"models", std::move(models)}};
}

inline json model(std::string kind, json id) { return json{{"kind", std::move(kind)}, {"id", std::move(id)}}; }

}  // namespace brind::tools::testing
