#pragma once
// The page's usage commands: the signed-in account, the usage panel's summary and the report
// queue that the page relays to the account server.

namespace brind::commands {
class Dispatcher;
}

namespace brind::usage {

// Attaches usage_set_account, usage_summary, usage_report_due and usage_mark_reported.
void register_usage_commands(commands::Dispatcher& dispatcher);

}  // namespace brind::usage
