#include "state/test_command.hpp"

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

namespace brind::state {
namespace fs = std::filesystem;

namespace {

// A metadata query that succeeds (symbolic links followed; files and folders alike).
bool present(const fs::path& p) {
    std::error_code ec;
    auto status = fs::status(p, ec);
    return !ec && status.type() != fs::file_type::not_found;
}

// The test script of package.json when it is a real one (not npm's placeholder).
bool has_node_test_script(const fs::path& folder) {
    auto text = files::read_file(folder / "package.json");
    if (!text) return false;
    auto doc = json::parse_strict(*text);
    if (!doc) return false;
    static const nlohmann::json::json_pointer k_test_script("/scripts/test");
    const nlohmann::json* script = nullptr;
    try {
        if (doc->contains(k_test_script)) script = &doc->at(k_test_script);
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    if (!script || !script->is_string()) return false;
    const auto& s = script->get_ref<const std::string&>();
    return !s.empty() && s.find("no test specified") == std::string::npos;
}

bool has_dotnet_project(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        std::string name = text::unicode_lower(text::lossy_utf8(it->path().filename().native()));
        if (name.ends_with(".sln") || name.ends_with(".csproj")) return true;
    }
    return false;
}

}  // namespace

std::optional<std::string> detect_test_command(const fs::path& folder) {
    // An empty path would make every lookup relative to the process's own folder.
    if (folder.empty()) return std::nullopt;
    if (has_node_test_script(folder)) {
        if (present(folder / "pnpm-lock.yaml")) return "pnpm test";
        if (present(folder / "yarn.lock")) return "yarn test";
        return "npm test";
    }
    if (present(folder / "Cargo.toml")) return "cargo test";
    if (has_dotnet_project(folder)) return "dotnet test";
    if (present(folder / "go.mod")) return "go test ./...";
    if (present(folder / "pytest.ini") || present(folder / "conftest.py")) return "python -m pytest";
    if (present(folder / "tests") && (present(folder / "pyproject.toml") || present(folder / "setup.py")))
        return "python -m pytest";
    return std::nullopt;
}

}  // namespace brind::state
