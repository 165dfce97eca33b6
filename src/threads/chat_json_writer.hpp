#pragma once
// The one form every chat file is written in, so that the same chat always gives the same
// bytes: compact (no spaces or line breaks), the keys of every object at every depth in
// ascending byte order, standard escaping with non-ASCII characters as UTF-8, integers as
// integers and other numbers in their shortest form that reads back to the same double
// (1.5, 2.0, 1e21, 1e-7).

#include <nlohmann/json_fwd.hpp>

#include <string>

namespace brind::threads {

std::string chat_json_text(const nlohmann::json& value);

}  // namespace brind::threads
