#pragma once
// The accessibility check of a screen of the real page: axe-core (installed from the npm
// registry into tests/npm by scripts/setup) is loaded into the page a WebDriver session
// shows and run over it; the findings of the impacts a test names come back as one
// readable text per rule broken.
#include "fixtures/webdriver.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace brind::page_testing {

inline std::filesystem::path axe_script() {
    return std::filesystem::path(BRIND_SOURCE_DIR) / "tests/npm/node_modules/axe-core/axe.min.js";
}

// Why the check cannot run here, or empty when it can.
inline std::string axe_missing() {
    if (!std::filesystem::exists(axe_script())) return "axe-core is not installed (run npm ci in tests/npm)";
    return {};
}

#define BRIND_REQUIRE_AXE()                                                   \
    do {                                                                      \
        if (auto why = ::brind::page_testing::axe_missing(); !why.empty())    \
            GTEST_SKIP() << why;                                              \
    } while (0)

// Loads axe into the page unless it is there already (a reload drops it). The script is
// run by the driver, which the page's content security policy does not govern.
inline bool load_axe(brind::testing::WebDriver& wd) {
    if (wd.execute_sync("return typeof window.axe === 'object' && typeof window.axe.run === 'function';") == true)
        return true;
    std::ifstream in(axe_script(), std::ios::binary);
    const std::string source{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (source.empty()) return false;
    return wd.execute_sync(source + "\n;return typeof window.axe === 'object' && typeof window.axe.run === 'function';") ==
           true;
}

// The rules broken within `context` (a CSS selector, or the whole document when empty) at
// one of `impacts`, each as "rule (impact): help -- where (why); ...". Hidden parts of the
// page are not looked at, as axe itself skips them.
inline std::vector<std::string> axe_findings(brind::testing::WebDriver& wd, const std::string& context = {},
                                             const std::vector<std::string>& impacts = {"serious", "critical"}) {
    if (!load_axe(wd)) return {"axe-core could not be loaded into the page"};
    const nlohmann::json out = wd.execute_async(R"JS(
        const [selector, impacts] = arguments;
        const done = arguments[arguments.length - 1];
        const context = selector ? document.querySelector(selector) : document;
        if (!context) { done({ error: 'nothing matches ' + selector }); return; }
        window.axe.run(context, { resultTypes: ['violations'] }).then((r) => {
            done({ found: r.violations.filter((v) => impacts.includes(v.impact)).map((v) =>
                `${v.id} (${v.impact}): ${v.help} -- ${v.nodes.map((n) => `${n.target.join(' ')} (${n.failureSummary})`).join('; ')}`) });
        }, (e) => done({ error: String(e) }));
    )JS", {context, impacts});
    if (out.is_object() && out.contains("error")) return {"axe failed: " + out["error"].dump()};
    if (!out.is_object() || !out.contains("found") || !out["found"].is_array()) return {"no answer from axe: " + out.dump()};
    return out["found"].get<std::vector<std::string>>();
}

}  // namespace brind::page_testing
