// Precompiled for every C++ target: the heavy headers most files include.
#pragma once
#include <nlohmann/json.hpp>

// Every file uses the same two JSON types. Without these declarations each file compiles its
// own copy of every member it calls (parser, serializer, accessors), which is most of what a
// small file costs to build; src/platform/json_instances.cpp compiles them once for the program.
extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
extern template class nlohmann::detail::serializer<nlohmann::json>;
extern template class nlohmann::detail::serializer<nlohmann::ordered_json>;

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
