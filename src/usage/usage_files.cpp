#include "usage/usage_files.hpp"

#include <algorithm>
#include <cstdio>
#include <variant>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "usage/usage_cost.hpp"

namespace brind::usage {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace bj = brind::json;

constexpr std::size_t k_key_chars = 64;
constexpr std::string_view k_no_data_dir = "no app data dir";

bool key_char(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'-';
}

std::string file_name(std::string_view stem, const std::optional<std::string>& account) {
    const std::string key = account ? usage_account_file_key(*account) : std::string();
    if (key.empty()) return std::string(stem) + ".json";
    return std::string(stem) + "-" + key + ".json";
}

// A non-negative integer, or none for anything else.
std::optional<std::uint64_t> whole(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

// A member that may be missing or null; false when it is there and not a non-negative integer.
bool optional_whole(const json& object, std::string_view key, std::optional<std::uint64_t>& out) {
    const json* v = bj::member(object, key);
    if (!v || v->is_null()) return true;
    out = whole(*v);
    return out.has_value();
}

bool required_whole(const json& object, std::string_view key, std::uint64_t& out) {
    const json* v = bj::member(object, key);
    if (!v) return false;
    auto n = whole(*v);
    if (!n) return false;
    out = *n;
    return true;
}

// The entry file is read straight from its text with the strict reader's lexer (a month of
// records is 40,000 objects, read on every account switch): it refuses what parse_strict
// refuses, a key given twice in any object included, without building a value per entry.
class EntryFileReader {
public:
    explicit EntryFileReader(std::string_view text) : text_(text) {}

    std::optional<std::vector<state::UsageEntry>> read() {
        std::vector<state::UsageEntry> entries;
        if (!take('[')) return std::nullopt;
        if (!take(']')) {
            do {
                auto e = entry();
                if (!e) return std::nullopt;
                entries.push_back(std::move(*e));
            } while (take(','));
            if (!take(']')) return std::nullopt;
        }
        if (bj::skip_space(text_, at_) != text_.size()) return std::nullopt;
        return entries;
    }

private:
    // Moves past white space and then `c` when it is next.
    bool take(char c) {
        at_ = bj::skip_space(text_, at_);
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }

    std::optional<std::uint64_t> whole_number() {
        auto n = bj::lex_number(text_, at_);
        if (!n) return std::nullopt;
        if (const auto* u = std::get_if<std::uint64_t>(&*n)) return *u;
        if (const auto* i = std::get_if<std::int64_t>(&*n); i && *i >= 0) return static_cast<std::uint64_t>(*i);
        return std::nullopt;
    }

    std::optional<state::UsageEntry> entry() {
        if (!take('{')) return std::nullopt;
        state::UsageEntry e;
        std::vector<std::string> keys;
        std::optional<std::uint64_t> ts, input, output, cache;
        bool has_model = false;
        if (!take('}')) {
            do {
                at_ = bj::skip_space(text_, at_);
                if (at_ >= text_.size() || text_[at_] != '"') return std::nullopt;
                auto key = bj::lex_string(text_, at_, buffer_);
                if (!key) return std::nullopt;
                if (std::find(keys.begin(), keys.end(), *key) != keys.end()) return std::nullopt;
                keys.emplace_back(*key);
                if (!take(':')) return std::nullopt;
                at_ = bj::skip_space(text_, at_);
                const std::string& k = keys.back();
                if (k == "ts" || k == "input" || k == "output" || k == "cache") {
                    auto n = whole_number();
                    if (!n) return std::nullopt;
                    (k == "ts" ? ts : k == "input" ? input : k == "output" ? output : cache) = n;
                } else if (k == "weight") {
                    if (at_ < text_.size() && text_[at_] == 'n') {
                        if (!bj::lex_literal(text_, at_, "null")) return std::nullopt;
                    } else if (!(e.weight = whole_number())) {
                        return std::nullopt;
                    }
                } else if (k == "model") {
                    if (at_ >= text_.size() || text_[at_] != '"') return std::nullopt;
                    auto model = bj::lex_string(text_, at_, buffer_);
                    if (!model) return std::nullopt;
                    e.model = std::string(*model);
                    has_model = true;
                } else {
                    auto past = bj::skip_value(text_, at_, 2);
                    if (!past) return std::nullopt;
                    at_ = *past;
                }
            } while (take(','));
            if (!take('}')) return std::nullopt;
        }
        if (!ts || !input || !output || !cache || !has_model) return std::nullopt;
        e.ts = *ts;
        e.input = *input;
        e.output = *output;
        e.cache = *cache;
        return e;
    }

    std::string_view text_;
    std::size_t at_ = 0;
    std::string buffer_;
};

std::optional<ModelDelta> delta_of(const json& value) {
    if (!value.is_object()) return std::nullopt;
    ModelDelta d;
    const json* model = bj::member(value, "model");
    if (!model || !model->is_string()) return std::nullopt;
    d.model = model->get<std::string>();
    if (!required_whole(value, "tokens", d.tokens) || !required_whole(value, "input", d.input) ||
        !required_whole(value, "output", d.output) || !required_whole(value, "cache", d.cache))
        return std::nullopt;
    return d;
}

std::optional<PendingReport> pending_of(const json& value) {
    if (!value.is_object()) return std::nullopt;
    PendingReport p;
    const json* key = bj::member(value, "key");
    if (!key || !key->is_string()) return std::nullopt;
    p.key = key->get<std::string>();
    if (!required_whole(value, "used", p.used) || !required_whole(value, "due", p.due) ||
        !required_whole(value, "at", p.at))
        return std::nullopt;
    if (const json* models = bj::member(value, "models"); models && !models->is_null()) {
        if (!models->is_array()) return std::nullopt;
        for (const json& m : *models) {
            auto d = delta_of(m);
            if (!d) return std::nullopt;
            p.models.push_back(std::move(*d));
        }
    }
    return p;
}

ordered_json pending_json(const PendingReport& p) {
    ordered_json out = ordered_json::object();
    out["key"] = p.key;
    out["used"] = p.used;
    out["due"] = p.due;
    out["at"] = p.at;
    out["models"] = model_deltas_json(p.models);
    return out;
}

ordered_json optional_number(const std::optional<std::uint64_t>& n) {
    return n ? ordered_json(*n) : ordered_json(nullptr);
}

// Moves a file that cannot be read as what it should be out of the way, so that the next
// write does not replace it; the move is told on standard error.
void keep_aside(const std::filesystem::path& path) {
    std::filesystem::path aside = path;
    aside += ".bad-" + std::to_string(runtime::clock().wall_ms());
    std::error_code ec;
    std::filesystem::rename(path, aside, ec);
    std::string line = ec ? "usage: could not keep the damaged " + files::path_text(path) + " aside: " + ec.message()
                          : "usage: kept the damaged " + files::path_text(path) + " aside as " +
                                files::path_text(aside.filename());
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// The text of a stored file; none when it is missing or cannot be read.
std::optional<std::string> stored_text(const Result<std::filesystem::path>& path) {
    if (!path) return std::nullopt;
    auto text = files::read_file(*path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace

ordered_json model_deltas_json(const std::vector<ModelDelta>& deltas) {
    ordered_json models = ordered_json::array();
    for (const auto& d : deltas) {
        ordered_json out = ordered_json::object();
        out["model"] = d.model;
        out["tokens"] = d.tokens;
        out["input"] = d.input;
        out["output"] = d.output;
        out["cache"] = d.cache;
        models.push_back(std::move(out));
    }
    return models;
}

std::string usage_account_file_key(std::string_view account) {
    const std::string_view kept = text::take_chars(text::trim(account), k_key_chars);
    std::string key;
    for (std::size_t at = 0; at < kept.size();) {
        const text::DecodedChar c = text::decode_char(kept, at);
        key += (c.valid && key_char(c.value)) ? static_cast<char>(c.value) : '_';
        at += c.len;
    }
    return key;
}

Result<std::filesystem::path> usage_data_dir(const std::optional<std::filesystem::path>& data_dir) {
    if (!data_dir || data_dir->empty()) return fail(std::string(k_no_data_dir));
    std::error_code ec;
    std::filesystem::create_directories(*data_dir, ec);
    if (ec) return fail(ec.message());
    return *data_dir;
}

Result<std::filesystem::path> usage_entries_path(const std::optional<std::filesystem::path>& data_dir,
                                                 const std::optional<std::string>& account) {
    return TRY(usage_data_dir(data_dir)) / file_name("usage", account);
}

Result<std::filesystem::path> usage_meta_path(const std::optional<std::filesystem::path>& data_dir,
                                              const std::optional<std::string>& account) {
    return TRY(usage_data_dir(data_dir)) / file_name("usage_meta", account);
}

std::string entries_file_text(const std::vector<state::UsageEntry>& entries) {
    std::string out;
    out.reserve(entries.size() * 96 + 2);
    out += '[';
    // Most lists hold a handful of models: their JSON form is made once per run of them.
    const std::string* last_model = nullptr;
    std::string model_text;
    for (const auto& e : entries) {
        if (!last_model || *last_model != e.model) {
            model_text = bj::to_compact(json(e.model));
            last_model = &e.model;
        }
        if (out.size() > 1) out += ',';
        out += "{\"ts\":";
        out += std::to_string(e.ts);
        out += ",\"model\":";
        out += model_text;
        out += ",\"input\":";
        out += std::to_string(e.input);
        out += ",\"output\":";
        out += std::to_string(e.output);
        out += ",\"cache\":";
        out += std::to_string(e.cache);
        out += ",\"weight\":";
        out += e.weight ? std::to_string(*e.weight) : std::string("null");
        out += '}';
    }
    out += ']';
    return out;
}

std::optional<std::vector<state::UsageEntry>> parse_entries_file(std::string_view text) {
    return EntryFileReader(text).read();
}

std::string meta_file_text(const UsageMeta& meta) {
    ordered_json out = ordered_json::object();
    out["reported_used"] = optional_number(meta.reported_used);
    out["reported_at"] = optional_number(meta.reported_at);
    out["pending"] = meta.pending ? pending_json(*meta.pending) : ordered_json(nullptr);
    out["seq"] = meta.seq;
    return bj::to_compact(out);
}

std::optional<UsageMeta> parse_meta_file(std::string_view text) {
    auto parsed = bj::parse_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    UsageMeta meta;
    if (!optional_whole(*parsed, "reported_used", meta.reported_used) ||
        !optional_whole(*parsed, "reported_at", meta.reported_at))
        return std::nullopt;
    std::optional<std::uint64_t> seq;
    if (!optional_whole(*parsed, "seq", seq)) return std::nullopt;
    meta.seq = seq.value_or(0);
    if (const json* pending = bj::member(*parsed, "pending"); pending && !pending->is_null()) {
        meta.pending = pending_of(*pending);
        if (!meta.pending) return std::nullopt;
    }
    return meta;
}

std::vector<state::UsageEntry> load_usage_entries(const std::optional<std::filesystem::path>& data_dir,
                                                  const std::optional<std::string>& account) {
    const auto path = usage_entries_path(data_dir, account);
    const auto text = stored_text(path);
    if (!text) return {};
    auto entries = parse_entries_file(*text);
    if (!entries) {
        keep_aside(*path);
        return {};
    }
    for (auto& e : *entries)
        if (!e.weight) e.weight = usage_entry_cost(e);
    return std::move(*entries);
}

Result<void> save_usage_entries(const std::optional<std::filesystem::path>& data_dir,
                                const std::optional<std::string>& account,
                                const std::vector<state::UsageEntry>& entries) {
    return files::write_file_atomically(TRY(usage_entries_path(data_dir, account)), entries_file_text(entries));
}

UsageMeta load_usage_meta(const std::optional<std::filesystem::path>& data_dir,
                          const std::optional<std::string>& account) {
    const auto path = usage_meta_path(data_dir, account);
    const auto text = stored_text(path);
    if (!text) return {};
    auto meta = parse_meta_file(*text);
    if (!meta) {
        keep_aside(*path);
        return {};
    }
    return std::move(*meta);
}

Result<void> save_usage_meta(const std::optional<std::filesystem::path>& data_dir,
                             const std::optional<std::string>& account, const UsageMeta& meta) {
    return files::write_file_atomically(TRY(usage_meta_path(data_dir, account)), meta_file_text(meta));
}

bool file_exists(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::status(path, ec));
}

}  // namespace brind::usage
