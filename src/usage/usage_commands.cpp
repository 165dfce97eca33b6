#include "usage/usage_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "usage/usage_book.hpp"

namespace brind::usage {

namespace {

using commands::CommandContext;
using commands::field;
using commands::NoArgs;
using Value = nlohmann::ordered_json;

constexpr std::string_view k_usage_module = "usage";

struct SetAccountArgs {
    std::optional<std::string> account;
    static constexpr auto fields = std::tuple{field("account", &SetAccountArgs::account)};
};

struct MarkReportedArgs {
    std::uint64_t used = 0;
    std::uint64_t at = 0;
    static constexpr auto fields =
        std::tuple{field("used", &MarkReportedArgs::used), field("at", &MarkReportedArgs::at)};
};

Result<UsageBook*> book_of(const CommandContext& ctx) {
    if (!ctx.services().usage) return fail(std::string(commands::k_not_set_up_text));
    return ctx.services().usage.get();
}

Result<Value> null_or(Result<void> done) {
    if (!done) return fail(std::move(done).error());
    return Value(nullptr);
}

}  // namespace

void register_usage_commands(commands::Dispatcher& dispatcher) {
    auto r = dispatcher.registrar(k_usage_module);
    r.add<SetAccountArgs>("usage_set_account", [](const CommandContext& ctx, const SetAccountArgs& a) -> Result<Value> {
        return null_or(TRY(book_of(ctx))->set_account(a.account));
    });
    r.add<NoArgs>("usage_summary", [](const CommandContext& ctx, const NoArgs&) -> Result<Value> {
        return summary_json(TRY(book_of(ctx))->summary());
    });
    r.add<NoArgs>("usage_report_due", [](const CommandContext& ctx, const NoArgs&) -> Result<Value> {
        return report_json(TRY(book_of(ctx))->report_due());
    });
    r.add<MarkReportedArgs>("usage_mark_reported",
                            [](const CommandContext& ctx, const MarkReportedArgs& a) -> Result<Value> {
                                return null_or(TRY(book_of(ctx))->mark_reported(a.used, a.at));
                            });
}

}  // namespace brind::usage
