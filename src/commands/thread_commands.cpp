#include "commands/thread_commands.hpp"

#include "commands/dispatcher.hpp"
#include "threads/chat_files.hpp"
#include "threads/chat_folder.hpp"
#include "threads/run_checkpoint.hpp"
#include "threads/thread_keys.hpp"
#include "threads/thread_list.hpp"
#include "threads/thread_search.hpp"

#include <nlohmann/json.hpp>

namespace brind::commands {
namespace {

using Value = nlohmann::ordered_json;
using Opt = std::optional<std::string>;

std::optional<std::string_view> view(const Opt& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

// A deleted chat's undo record goes with it; one that cannot be removed now goes at the next
// start.
void discard_undo_records(const CommandContext& ctx, const std::vector<std::string>& ids) {
    const auto& data = ctx.services().data_dir;
    if (!data) return;
    for (const auto& id : ids)
        if (threads::is_valid_session_id(id)) (void)threads::discard_run_checkpoint(threads::checkpoints_dir(*data), id);
}

struct KeyArgs {
    Opt project;
    Opt side;
    static constexpr auto fields = std::tuple{field("project", &KeyArgs::project), field("side", &KeyArgs::side)};
};

struct IdArgs {
    Opt project;
    std::string id;
    Opt side;
    static constexpr auto fields =
        std::tuple{field("project", &IdArgs::project), field("id", &IdArgs::id), field("side", &IdArgs::side)};
};

struct SaveArgs {
    Opt project;
    nlohmann::json thread;
    Opt side;
    static constexpr auto fields = std::tuple{field("project", &SaveArgs::project), field("thread", &SaveArgs::thread),
                                              field("side", &SaveArgs::side)};
};

struct RenameArgs {
    Opt project;
    std::string id;
    std::string title;
    Opt side;
    static constexpr auto fields = std::tuple{field("project", &RenameArgs::project), field("id", &RenameArgs::id),
                                              field("title", &RenameArgs::title), field("side", &RenameArgs::side)};
};

struct SearchArgs {
    Opt project;
    Opt side;
    std::string query;
    static constexpr auto fields = std::tuple{field("project", &SearchArgs::project), field("side", &SearchArgs::side),
                                              field("query", &SearchArgs::query)};
};

void register_file_commands(Dispatcher::Registrar& r) {
    r.add<SaveArgs>("save_thread", [](const CommandContext& ctx, const SaveArgs& a) -> Result<Value> {
        const auto dir = TRY(threads_folder(ctx));
        TRY(threads::write_thread_file(dir, view(a.project), a.thread, view(a.side)));
        return Value();
    });
    r.add<IdArgs>("load_thread", [](const CommandContext& ctx, const IdArgs& a) -> Result<Value> {
        const auto dir = TRY(threads_folder(ctx));
        // The chat goes back as stored: its keys are already in byte order.
        return Value(TRY(threads::read_thread_file(dir, view(a.project), a.id, view(a.side))));
    });
    r.add<RenameArgs>("rename_thread", [](const CommandContext& ctx, const RenameArgs& a) -> Result<Value> {
        const auto dir = TRY(threads_folder(ctx));
        TRY(threads::rename_thread_file(dir, view(a.project), a.id, a.title, view(a.side)));
        return Value();
    });
    r.add<IdArgs>("fork_thread", [](const CommandContext& ctx, const IdArgs& a) -> Result<Value> {
        const auto dir = TRY(threads_folder(ctx));
        return Value(TRY(threads::fork_thread_file(dir, view(a.project), a.id, view(a.side))));
    });
    r.add<IdArgs>("delete_thread", [](const CommandContext& ctx, const IdArgs& a) -> Result<Value> {
        const auto dir = TRY(threads_folder(ctx));
        TRY(threads::delete_thread_file(dir, view(a.project), a.id, view(a.side)));
        discard_undo_records(ctx, {a.id});
        return Value();
    });
    r.add<KeyArgs>("delete_all_threads", [](const CommandContext& ctx, const KeyArgs& a) -> Result<Value> {
        const auto dir = TRY(threads_folder(ctx));
        const auto chats = threads::chat_files_of_key(dir, threads::thread_side_key(view(a.project), view(a.side)));
        const Value removed(TRY(threads::delete_all_thread_files(dir, view(a.project), view(a.side))));
        std::vector<std::string> gone;
        for (const auto& chat : chats.value_or(std::vector<threads::ChatEntry>{}))
            if (!std::filesystem::exists(dir / chat.name)) gone.push_back(chat.id);
        discard_undo_records(ctx, gone);
        return removed;
    });
}

}  // namespace

Result<std::filesystem::path> threads_folder(const CommandContext& ctx) {
    return threads::threads_dir(TRY(need_data_dir(ctx.services())));
}

void register_threads_commands(Dispatcher& dispatcher) {
    auto r = dispatcher.registrar("threads");
    register_file_commands(r);
    r.add<KeyArgs>("list_threads", [](const CommandContext& ctx, const KeyArgs& a) -> Result<Value> {
        const auto dir = TRY(threads_folder(ctx));
        return threads::list_thread_rows(dir, view(a.project), view(a.side));
    });
    r.add<SearchArgs>("search_threads", [](const CommandContext& ctx, const SearchArgs& a) -> Result<Value> {
        const auto dir = TRY(threads_folder(ctx));
        return Value(threads::search_thread_texts(dir, view(a.project), view(a.side), a.query));
    });
}

}  // namespace brind::commands
