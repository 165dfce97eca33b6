#include "bridge/programs/provider_instances.hpp"

#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>

#include "bridge/programs/registry.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

namespace brind::bridge {

namespace {

namespace bj = brind::json;
using Json = nlohmann::json;
using nlohmann::ordered_json;

// How one field is read into its record; `required` fields have no default.
template <typename Record>
struct Field {
    std::string_view key;
    bool required;
    Result<void> (*read)(const Json& value, Record& into);
};

template <typename Record, std::string Record::*member>
Result<void> text_field(const Json& value, Record& into) {
    into.*member = TRY(bj::read_string(value));
    return {};
}

template <typename Record, bool Record::*member>
Result<void> flag_field(const Json& value, Record& into) {
    into.*member = TRY(bj::read_bool(value));
    return {};
}

Result<EnvVar> read_env_var(const Json& value);

Result<void> environment_field(const Json& value, ProviderInstance& into) {
    if (!value.is_array()) return fail(bj::invalid_type(value, "a sequence"));
    into.environment.clear();
    for (const auto& entry : value) into.environment.push_back(TRY(read_env_var(entry)));
    return {};
}

const Field<EnvVar> k_env_fields[] = {
    {"name", true, text_field<EnvVar, &EnvVar::name>},
    {"value", false, text_field<EnvVar, &EnvVar::value>},
    {"sensitive", false, flag_field<EnvVar, &EnvVar::sensitive>},
};

const Field<ProviderInstance> k_instance_fields[] = {
    {"id", true, text_field<ProviderInstance, &ProviderInstance::id>},
    {"driver", true, text_field<ProviderInstance, &ProviderInstance::driver>},
    {"displayName", false, text_field<ProviderInstance, &ProviderInstance::display_name>},
    {"accentColor", false, text_field<ProviderInstance, &ProviderInstance::accent_color>},
    {"enabled", false, flag_field<ProviderInstance, &ProviderInstance::enabled>},
    {"binaryPath", false, text_field<ProviderInstance, &ProviderInstance::binary_path>},
    {"homePath", false, text_field<ProviderInstance, &ProviderInstance::home_path>},
    {"shadowHomePath", false, text_field<ProviderInstance, &ProviderInstance::shadow_home_path>},
    {"autoCompactWindow", false, text_field<ProviderInstance, &ProviderInstance::auto_compact_window>},
    {"launchArgs", false, text_field<ProviderInstance, &ProviderInstance::launch_args>},
    {"environment", false, environment_field},
};

// An object by key (unknown keys skipped; a key given twice never gets here, the strict
// parser refuses it), or an array of the values in field order.
template <typename Record, std::size_t N>
Result<Record> read_record(const Json& value, const Field<Record> (&fields)[N], std::string_view name) {
    Record record;
    if (value.is_array()) {
        if (value.size() > N) return fail(bj::invalid_length(value.size(), "fewer elements in array"));
        for (std::size_t i = 0; i < N; ++i) {
            if (i >= value.size()) {
                if (fields[i].required)
                    return fail(bj::invalid_length(
                        value.size(), "struct " + std::string(name) + " with " + std::to_string(N) + " elements"));
                continue;
            }
            TRY(fields[i].read(value[i], record));
        }
        return record;
    }
    TRY(bj::read_object(value, name));
    for (const auto& field : fields) {
        auto found = value.find(std::string(field.key));
        if (found == value.end()) {
            if (field.required) return fail(bj::missing_field(field.key));
            continue;
        }
        TRY(field.read(*found, record));
    }
    return record;
}

Result<EnvVar> read_env_var(const Json& value) { return read_record(value, k_env_fields, "EnvVar"); }

std::vector<ProviderInstance> read_file_instances(const std::filesystem::path& path, bool& damaged) {
    auto bytes = files::read_file(path);
    if (!bytes) {
        // There but unreadable: a save must not replace what it could not read.
        std::error_code ec;
        damaged = std::filesystem::exists(path, ec);
        return {};
    }
    auto parsed = bj::parse_strict(*bytes);
    auto list = parsed ? read_provider_instances(*parsed) : Result<std::vector<ProviderInstance>>(fail(parsed.error()));
    if (!list) {
        damaged = true;
        return {};
    }
    return std::move(*list);
}

}  // namespace

Result<ProviderInstance> read_provider_instance(const Json& value) {
    return read_record(value, k_instance_fields, "ProviderInstance");
}

Result<std::vector<ProviderInstance>> read_provider_instances(const Json& value) {
    if (!value.is_array()) return fail(bj::invalid_type(value, "a sequence"));
    std::vector<ProviderInstance> out;
    out.reserve(value.size());
    for (const auto& entry : value) out.push_back(TRY(read_provider_instance(entry)));
    return out;
}

ordered_json provider_instance_json(const ProviderInstance& instance) {
    ordered_json out;
    out["id"] = instance.id;
    out["driver"] = instance.driver;
    out["displayName"] = instance.display_name;
    out["accentColor"] = instance.accent_color;
    out["enabled"] = instance.enabled;
    out["binaryPath"] = instance.binary_path;
    out["homePath"] = instance.home_path;
    out["shadowHomePath"] = instance.shadow_home_path;
    out["autoCompactWindow"] = instance.auto_compact_window;
    out["launchArgs"] = instance.launch_args;
    auto env = ordered_json::array();
    for (const auto& var : instance.environment) {
        ordered_json entry;
        entry["name"] = var.name;
        entry["value"] = var.value;
        entry["sensitive"] = var.sensitive;
        env.push_back(std::move(entry));
    }
    out["environment"] = std::move(env);
    return out;
}

std::string provider_list_text(const std::vector<ProviderInstance>& instances) {
    auto out = ordered_json::array();
    for (ProviderInstance instance : instances) {
        for (auto& var : instance.environment)
            if (var.sensitive) var.value.clear();
        out.push_back(provider_instance_json(instance));
    }
    return bj::to_pretty(out);
}

ProviderList read_provider_list(const std::filesystem::path& path,
                                const std::function<bool(const DriverSpec&)>& add_default) {
    ProviderList result;
    std::vector<ProviderInstance> all = read_file_instances(path, result.file_damaged);
    std::erase_if(all, [](const ProviderInstance& instance) {
        if (find_driver_spec(instance.driver)) return false;
        std::fprintf(stderr, "bridge: dropped provider instance %s: no driver named %s\n", instance.id.c_str(),
                     instance.driver.c_str());
        return true;
    });
    for (const auto& spec : driver_specs()) {
        std::vector<ProviderInstance> collected;
        for (const auto& instance : all)
            if (instance.driver == spec.id) collected.push_back(instance);
        if (is_single_instance_driver(spec.id) && !collected.empty()) {
            collected.resize(1);
            collected.front().home_path.clear();
            collected.front().shadow_home_path.clear();
        }
        const bool id_taken = std::ranges::any_of(
            all, [&](const ProviderInstance& instance) { return text::equals_ci(instance.id, spec.id); });
        if (!id_taken && spec.id != "acp" && add_default && add_default(spec)) {
            ProviderInstance fallback;
            fallback.id = fallback.driver = std::string(spec.id);
            result.instances.push_back(std::move(fallback));
        }
        for (auto& instance : collected) result.instances.push_back(std::move(instance));
    }
    return result;
}

std::string instance_display_name(const ProviderInstance& instance) {
    const std::string_view trimmed = text::trim(instance.display_name);
    if (!trimmed.empty()) return std::string(trimmed);
    if (const DriverSpec* spec = find_driver_spec(instance.driver)) return std::string(spec->name);
    return instance.driver;
}

}  // namespace brind::bridge
