#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>

using namespace brind;
using namespace brind::commands;

namespace {

using enum ArgType;

// A few rows with the argument lists of the real commands, so that these tests stand on
// their own table.
constexpr std::array<ArgSpec, 0> k_none_args{};
constexpr std::array k_open_project_args{ArgSpec{"path", string}};
constexpr std::array k_pick_folder_args{ArgSpec{"title", opt_string}, ArgSpec{"start", opt_string}};
constexpr std::array k_set_prompt_suggestions_args{ArgSpec{"on", bool_}};
constexpr std::array k_term_open_args{ArgSpec{"shell", string}, ArgSpec{"cols", u16}, ArgSpec{"rows", u16},
                                 ArgSpec{"handoff", opt_string}};
constexpr std::array k_set_project_prefs_args{ArgSpec{"path", string}, ArgSpec{"prefs", record, "ProjectPrefs"}};
constexpr std::array k_create_project_args{ArgSpec{"parent", string}, ArgSpec{"name", string},
                                      ArgSpec{"openExisting", opt_bool}};

constexpr std::array k_set_chat_groups_args{ArgSpec{"groups", record_list, "ChatGroup"}};

constexpr std::array k_table{
    CommandSpec{"connectors_cancel_sign_in", CommandKind::sync, "commands", k_none_args},
    CommandSpec{"create_project", CommandKind::sync, "commands", k_create_project_args},
    CommandSpec{"open_project", CommandKind::sync, "commands", k_open_project_args},
    CommandSpec{"pick_folder", CommandKind::async, "commands", k_pick_folder_args},
    CommandSpec{"set_chat_groups", CommandKind::async, "threads", k_set_chat_groups_args},
    CommandSpec{"set_project_prefs", CommandKind::sync, "commands", k_set_project_prefs_args},
    CommandSpec{"set_prompt_suggestions", CommandKind::sync, "commands", k_set_prompt_suggestions_args},
    CommandSpec{"template_list", CommandKind::sync, "commands", k_none_args},
    CommandSpec{"term_open", CommandKind::sync, "commands", k_term_open_args},
};

// Records how a call settled.
struct Outcome {
    std::optional<shell::ReplyOutcome> value;
    int settles = 0;
};

shell::Invocation make_call(std::string name, std::variant<nlohmann::json, std::vector<std::uint8_t>> payload,
                            std::shared_ptr<Outcome> out) {
    shell::Invocation call;
    call.name = std::move(name);
    call.payload = std::move(payload);
    call.webview_label = "main";
    call.reply = shell::Reply([out](shell::ReplyOutcome o) {
        out->value = std::move(o);
        ++out->settles;
    });
    return call;
}

// A spawner that only queues, so a test can prove nothing ran before it pumps the queue.
struct QueueSpawner {
    std::shared_ptr<std::deque<std::function<void()>>> tasks = std::make_shared<std::deque<std::function<void()>>>();
    Spawner spawner() {
        return [q = tasks](std::function<void()> task) { q->push_back(std::move(task)); };
    }
    // Runs the queued tasks on another thread, as the worker pool would.
    void pump() {
        std::thread worker([q = tasks] {
            while (!q->empty()) {
                auto task = std::move(q->front());
                q->pop_front();
                task();
            }
        });
        worker.join();
    }
};

// The argument structs of the rows above.
struct OpenProjectArgs {
    std::string path;
    static constexpr auto fields = std::tuple{field("path", &OpenProjectArgs::path)};
};
struct PickFolderArgs {
    std::optional<std::string> title;
    std::optional<std::string> start;
    static constexpr auto fields = std::tuple{field("title", &PickFolderArgs::title),
                                              field("start", &PickFolderArgs::start)};
};
struct OnArgs {
    bool on = false;
    static constexpr auto fields = std::tuple{field("on", &OnArgs::on)};
};
struct TermOpenArgs {
    std::string shell;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::optional<std::string> handoff;
    static constexpr auto fields = std::tuple{field("shell", &TermOpenArgs::shell), field("cols", &TermOpenArgs::cols),
                                              field("rows", &TermOpenArgs::rows),
                                              field("handoff", &TermOpenArgs::handoff)};
};
struct SetProjectPrefsArgs {
    std::string path;
    nlohmann::json prefs;
    static constexpr auto fields = std::tuple{field("path", &SetProjectPrefsArgs::path),
                                              field("prefs", &SetProjectPrefsArgs::prefs)};
};
struct CreateProjectArgs {
    std::string parent;
    std::string name;
    std::optional<bool> open_existing;
    static constexpr auto fields = std::tuple{field("parent", &CreateProjectArgs::parent),
                                              field("name", &CreateProjectArgs::name),
                                              field("openExisting", &CreateProjectArgs::open_existing)};
};
// A record type of the test's own: decoded once, by the dispatcher, before the handler runs.
struct ChatGroup {
    std::string id;
    static Result<ChatGroup> from_json(const nlohmann::json& value) {
        auto it = value.find("id");
        if (it == value.end()) return ChatGroup{};
        if (!it->is_string()) return fail("invalid type: id must be a string");
        return ChatGroup{it->get<std::string>()};
    }
};
struct SetChatGroupsArgs {
    std::vector<ChatGroup> groups;
    static constexpr auto fields = std::tuple{field("groups", &SetChatGroupsArgs::groups)};
};

template <class T>
nlohmann::json to_echo(const T& value) {
    return value;
}
template <class T>
nlohmann::json to_echo(const std::optional<T>& value) {
    return value ? to_echo(*value) : nlohmann::json(nullptr);
}
nlohmann::json to_echo(const ChatGroup& group) {
    return group.id.empty() ? nlohmann::json::object() : nlohmann::json{{"id", group.id}};
}
template <class T>
nlohmann::json to_echo(const std::vector<T>& list) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : list) out.push_back(to_echo(e));
    return out;
}

// A handler that answers with the decoded arguments, so a case can check what reached it.
template <class A>
auto echo(int* runs = nullptr) {
    return [runs](const CommandContext& ctx, const A& a) -> Result<nlohmann::json> {
        if (runs) ++*runs;
        nlohmann::json out = nlohmann::json::array();
        std::apply([&](const auto&... f) { (out.push_back(to_echo(a.*(f.member))), ...); }, fields_of<A>());
        EXPECT_EQ(ctx.webview_label, "main");
        EXPECT_NE(ctx.command, nullptr);
        return out;
    };
}

// Attaches the echo handler of every row of the test table.
void echo_all(Dispatcher& d, int* runs = nullptr) {
    auto r = d.registrar("commands");
    r.add<NoArgs>("connectors_cancel_sign_in", echo<NoArgs>(runs));
    r.add<CreateProjectArgs>("create_project", echo<CreateProjectArgs>(runs));
    r.add<OpenProjectArgs>("open_project", echo<OpenProjectArgs>(runs));
    r.add<PickFolderArgs>("pick_folder", echo<PickFolderArgs>(runs));
    r.add<SetChatGroupsArgs>("set_chat_groups", echo<SetChatGroupsArgs>(runs));
    r.add<SetProjectPrefsArgs>("set_project_prefs", echo<SetProjectPrefsArgs>(runs));
    r.add<OnArgs>("set_prompt_suggestions", echo<OnArgs>(runs));
    r.add<NoArgs>("template_list", echo<NoArgs>(runs));
    r.add<TermOpenArgs>("term_open", echo<TermOpenArgs>(runs));
}

TEST(Dispatcher, DecodesArgumentsByKeyWithExactErrors) {
    struct Case {
        const char* name;
        const char* payload;  // JSON text; nullptr for a bytes payload
        bool ok;
        const char* expected;  // the echoed arguments, or the error text
    };
    const Case cases[] = {
        {"open_project", R"({"path":"/p"})", true, R"(["/p"])"},
        {"open_project", R"({})", false,
         "invalid args `path` for command `open_project`: command open_project missing required key path"},
        {"open_project", R"({"path":null})", false,
         "invalid args `path` for command `open_project`: invalid type: null, expected a string"},
        {"open_project", R"([1,2])", false,
         "invalid args `path` for command `open_project`: command open_project missing required key path"},
        {"open_project", R"("x")", false,
         "invalid args `path` for command `open_project`: command open_project missing required key path"},
        {"open_project", nullptr, false,
         "invalid args `path` for command `open_project`: command open_project expected a value for key path "
         "but the IPC call used a bytes payload"},
        {"open_project", R"({"path":"/p","extra":{"x":1},"Path":2})", true, R"(["/p"])"},
        {"pick_folder", R"({"title":null})", true, "[null,null]"},
        {"pick_folder", R"({})", true, "[null,null]"},
        {"pick_folder", "null", true, "[null,null]"},
        {"pick_folder", R"({"title":"T","start":"/s"})", true, R"(["T","/s"])"},
        {"pick_folder", R"({"start":5})", false,
         "invalid args `start` for command `pick_folder`: invalid type: integer `5`, expected a string"},
        {"set_prompt_suggestions", R"({"on":"true"})", false,
         "invalid args `on` for command `set_prompt_suggestions`: invalid type: string \"true\", expected a boolean"},
        {"set_prompt_suggestions", R"({"on":false})", true, "[false]"},
        {"term_open", R"({"shell":"bash","cols":80,"rows":24})", true, R"(["bash",80,24,null])"},
        {"term_open", R"({"shell":"bash","cols":65535,"rows":0,"handoff":"h"})", true, R"(["bash",65535,0,"h"])"},
        {"term_open", R"({"shell":"bash","cols":70000,"rows":24})", false,
         "invalid args `cols` for command `term_open`: invalid value: integer `70000`, expected u16"},
        {"term_open", R"({"shell":"bash","cols":-1,"rows":24})", false,
         "invalid args `cols` for command `term_open`: invalid value: integer `-1`, expected u16"},
        {"term_open", R"({"shell":"bash","cols":80.0,"rows":24})", false,
         "invalid args `cols` for command `term_open`: invalid type: floating point `80.0`, expected u16"},
        // Arguments are decoded in list order: the first failure is the one reported.
        {"term_open", R"({"cols":-1})", false,
         "invalid args `shell` for command `term_open`: command term_open missing required key shell"},
        {"set_project_prefs", R"({"path":"/p","prefs":[]})", false,
         "invalid args `prefs` for command `set_project_prefs`: invalid type: sequence, expected struct ProjectPrefs"},
        {"set_project_prefs", R"({"path":"/p","prefs":{"verify":true}})", true, R"(["/p",{"verify":true}])"},
        {"create_project", R"({"parent":"/a","name":"n","openExisting":"yes"})", false,
         "invalid args `openExisting` for command `create_project`: invalid type: string \"yes\", expected a boolean"},
        {"set_chat_groups", R"({"groups":[{"id":"a"},{}]})", true, R"([[{"id":"a"},{}]])"},
        {"set_chat_groups", R"({"groups":[{},"g"]})", false,
         "invalid args `groups` for command `set_chat_groups`: invalid type: string \"g\", expected struct ChatGroup"},
        {"set_chat_groups", R"({"groups":{}})", false,
         "invalid args `groups` for command `set_chat_groups`: invalid type: map, expected a sequence"},
        // A command without arguments takes any payload, bytes included.
        {"template_list", nullptr, true, "[]"},
        {"template_list", R"({"x":1})", true, "[]"},
    };
    for (const auto& c : cases) {
        QueueSpawner queue;
        Dispatcher d(queue.spawner(), k_table);
        int runs = 0;
        echo_all(d, &runs);
        auto out = std::make_shared<Outcome>();
        std::variant<nlohmann::json, std::vector<std::uint8_t>> payload;
        if (c.payload)
            payload = nlohmann::json::parse(c.payload);
        else
            payload = std::vector<std::uint8_t>{1, 2, 3};
        ASSERT_TRUE(d.dispatch_invoke(make_call(c.name, std::move(payload), out))) << c.name;
        queue.pump();
        ASSERT_TRUE(out->value.has_value()) << c.name << " " << (c.payload ? c.payload : "bytes");
        EXPECT_EQ(out->settles, 1);
        EXPECT_EQ(out->value->ok, c.ok) << c.name << " " << (c.payload ? c.payload : "bytes");
        if (c.ok) {
            EXPECT_EQ(out->value->value, nlohmann::json::parse(c.expected)) << c.name;
        } else {
            EXPECT_EQ(out->value->value, nlohmann::json(c.expected)) << c.name;
            EXPECT_EQ(runs, 0) << "the handler must not run after an argument error: " << c.name;
        }
    }
}

TEST(Dispatcher, UnknownAndNearMissNamesAreLeftToTheShell) {
    QueueSpawner queue;
    Dispatcher d(queue.spawner(), k_table);
    int runs = 0;
    echo_all(d, &runs);
    for (std::string name : {std::string("Open_project"), std::string("OPEN_PROJECT"), std::string(" open_project"),
                             std::string("open_project "), std::string("open_projectx"), std::string("open_projec"),
                             std::string("pick_folders"), std::string(""), std::string("no_such_command"),
                             std::string("open_project\0", 13)}) {
        auto out = std::make_shared<Outcome>();
        EXPECT_FALSE(d.dispatch_invoke(make_call(name, nlohmann::json{{"path", "/p"}}, out))) << name;
        EXPECT_EQ(out->settles, 0) << name;
    }
    EXPECT_TRUE(queue.tasks->empty());
    EXPECT_EQ(runs, 0);
}

TEST(Dispatcher, SyncRunsInlineAndAsyncOnlyThroughTheSpawner) {
    QueueSpawner queue;
    Dispatcher d(queue.spawner(), k_table);
    const auto caller = std::this_thread::get_id();
    std::thread::id sync_thread, async_thread;
    auto r = d.registrar("commands");
    r.add<OpenProjectArgs>("open_project", [&](const CommandContext&, const OpenProjectArgs&) -> Result<nlohmann::json> {
        sync_thread = std::this_thread::get_id();
        return "opened";
    });
    r.add<PickFolderArgs>("pick_folder", [&](const CommandContext&, const PickFolderArgs& a) -> Result<nlohmann::json> {
        async_thread = std::this_thread::get_id();
        return *a.title;
    });

    auto sync_out = std::make_shared<Outcome>();
    ASSERT_TRUE(d.dispatch_invoke(make_call("open_project", nlohmann::json{{"path", "/p"}}, sync_out)));
    ASSERT_EQ(sync_out->settles, 1) << "a synchronous command settles before dispatch returns";
    EXPECT_EQ(sync_out->value->value, "opened");
    EXPECT_EQ(sync_thread, caller);
    EXPECT_TRUE(queue.tasks->empty());

    auto async_out = std::make_shared<Outcome>();
    ASSERT_TRUE(d.dispatch_invoke(make_call("pick_folder", nlohmann::json{{"title", "T"}}, async_out)));
    EXPECT_EQ(async_out->settles, 0);
    EXPECT_EQ(async_thread, std::thread::id());
    ASSERT_EQ(queue.tasks->size(), 1u);
    // The bad arguments of an asynchronous call are also found by its task, not by the caller.
    auto bad_out = std::make_shared<Outcome>();
    ASSERT_TRUE(d.dispatch_invoke(make_call("pick_folder", nlohmann::json{{"title", 1}}, bad_out)));
    EXPECT_EQ(bad_out->settles, 0);

    queue.pump();
    ASSERT_EQ(async_out->settles, 1);
    EXPECT_TRUE(async_out->value->ok);
    EXPECT_EQ(async_out->value->value, "T");
    EXPECT_NE(async_thread, caller);
    ASSERT_EQ(bad_out->settles, 1);
    EXPECT_FALSE(bad_out->value->ok);
    EXPECT_EQ(bad_out->value->value,
              "invalid args `title` for command `pick_folder`: invalid type: integer `1`, expected a string");
}

TEST(Dispatcher, HandlerErrorsMissingHandlersAndThrowsSettleAsFailures) {
    QueueSpawner queue;
    Dispatcher d(queue.spawner(), k_table);
    auto r = d.registrar("commands");
    r.add<OpenProjectArgs>("open_project", [](const CommandContext&, const OpenProjectArgs&) -> Result<nlohmann::json> {
        return fail(Error("Permission denied (os error 13)").context("That folder cannot be opened."));
    });
    r.add<PickFolderArgs>("pick_folder", [](const CommandContext&, const PickFolderArgs&) -> Result<nlohmann::json> {
        return nlohmann::json::parse("{");  // throws
    });

    struct Case {
        const char* name;
        nlohmann::json payload;
        std::string error;
    };
    const Case cases[] = {
        // The whole chain: the reason follows the sentence that says what failed.
        {"open_project", {{"path", "/p"}}, "That folder cannot be opened. Permission denied (os error 13)"},
        {"term_open", {{"shell", "sh"}, {"cols", 1}, {"rows", 1}}, "Command term_open is not available in this build yet"},
        // An argument error comes before the missing handler.
        {"term_open", {{"shell", "sh"}, {"cols", -1}, {"rows", 1}},
         "invalid args `cols` for command `term_open`: invalid value: integer `-1`, expected u16"},
    };
    for (const auto& c : cases) {
        auto out = std::make_shared<Outcome>();
        ASSERT_TRUE(d.dispatch_invoke(make_call(c.name, c.payload, out)));
        ASSERT_EQ(out->settles, 1) << c.name;
        EXPECT_FALSE(out->value->ok);
        EXPECT_EQ(out->value->value, c.error);
    }
    EXPECT_EQ(not_available_text("x"), "Command x is not available in this build yet");

    auto thrown = std::make_shared<Outcome>();
    ASSERT_TRUE(d.dispatch_invoke(make_call("pick_folder", nlohmann::json::object(), thrown)));
    queue.pump();
    ASSERT_EQ(thrown->settles, 1);
    EXPECT_FALSE(thrown->value->ok);
}

TEST(Dispatcher, ADeferredReplyIsSettledOnlyByTheWorkThatTookIt) {
    Dispatcher d(nullptr, k_table);
    shell::Reply later;
    auto r = d.registrar("commands");
    r.add<OpenProjectArgs>("open_project", [&](const CommandContext& ctx, const OpenProjectArgs&) -> Result<nlohmann::json> {
        later = ctx.defer();
        return "ignored";
    });
    auto out = std::make_shared<Outcome>();
    ASSERT_TRUE(d.dispatch_invoke(make_call("open_project", nlohmann::json{{"path", "/p"}}, out)));
    EXPECT_EQ(out->settles, 0) << "the handler returned but its work has not answered yet";
    std::thread([later]() mutable { later.ok("done"); }).join();
    ASSERT_EQ(out->settles, 1);
    EXPECT_EQ(out->value->value, "done");

    // A handler that defers and then fails settles the call with its error at once.
    r.add<OpenProjectArgs>("open_project", [&](const CommandContext& ctx, const OpenProjectArgs&) -> Result<nlohmann::json> {
        later = ctx.defer();
        return fail("could not start");
    });
    auto failed = std::make_shared<Outcome>();
    ASSERT_TRUE(d.dispatch_invoke(make_call("open_project", nlohmann::json{{"path", "/p"}}, failed)));
    ASSERT_EQ(failed->settles, 1);
    EXPECT_EQ(failed->value->value, "could not start");
    later.ok("too late");
    EXPECT_EQ(failed->settles, 1);
}

TEST(Dispatcher, MissingHandlersAndUnknownRegistration) {
    Dispatcher d(nullptr, k_table);
    auto r = d.registrar("commands");
    r.add<NoArgs>("connectors_cancel_sign_in", echo<NoArgs>());
    r.add<OpenProjectArgs>("open_project", echo<OpenProjectArgs>());
    auto missing = d.missing_handlers();
    EXPECT_EQ(missing, (std::vector<std::string_view>{"create_project", "pick_folder", "set_chat_groups", "set_project_prefs",
                                                      "set_prompt_suggestions", "template_list", "term_open"}));
    EXPECT_EQ(d.attached_by("open_project"), "commands");
    EXPECT_EQ(d.attached_by("pick_folder"), "");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(r.add<OpenProjectArgs>("open_projects", echo<OpenProjectArgs>()), "open_projects");
}

}  // namespace

namespace {

TEST(Dispatcher, ARecordIsDecodedOnceBeforeTheHandlerWithTheArgumentError) {
    Dispatcher d(nullptr, k_table);
    int runs = 0;
    echo_all(d, &runs);
    auto out = std::make_shared<Outcome>();
    ASSERT_TRUE(d.dispatch_invoke(make_call("set_chat_groups", nlohmann::json::parse(R"({"groups":[{},{"id":5}]})"), out)));
    ASSERT_EQ(out->settles, 1);
    EXPECT_FALSE(out->value->ok);
    EXPECT_EQ(out->value->value,
              "invalid args `groups` for command `set_chat_groups`: invalid type: id must be a string");
    EXPECT_EQ(runs, 0);
}

// An argument struct that does not match its row is a programming error found at set-up.
struct WrongKey {
    std::string folder;
    static constexpr auto fields = std::tuple{field("folder", &WrongKey::folder)};
};
struct WrongType {
    std::optional<std::string> path;
    static constexpr auto fields = std::tuple{field("path", &WrongType::path)};
};
struct TooFew {
    std::string shell;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    static constexpr auto fields = std::tuple{field("shell", &TooFew::shell), field("cols", &TooFew::cols),
                                              field("rows", &TooFew::rows)};
};
struct TooMany {
    std::string path;
    bool extra = false;
    static constexpr auto fields = std::tuple{field("path", &TooMany::path), field("extra", &TooMany::extra)};
};
struct WideInteger {
    std::string shell;
    std::uint32_t cols = 0;
    std::uint16_t rows = 0;
    std::optional<std::string> handoff;
    static constexpr auto fields = std::tuple{field("shell", &WideInteger::shell), field("cols", &WideInteger::cols),
                                              field("rows", &WideInteger::rows),
                                              field("handoff", &WideInteger::handoff)};
};

TEST(Dispatcher, AnArgumentStructThatDoesNotMatchItsRowAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Dispatcher d(nullptr, k_table);
    auto r = d.registrar("commands");
    EXPECT_DEATH(r.add<WrongKey>("open_project", echo<WrongKey>()), "open_project.*field 0 .`folder`");
    EXPECT_DEATH(r.add<WrongType>("open_project", echo<WrongType>()), "open_project.*field 0 .`path`");
    EXPECT_DEATH(r.add<TooMany>("open_project", echo<TooMany>()), "open_project.*field 1 .`extra`");
    EXPECT_DEATH(r.add<NoArgs>("open_project", echo<NoArgs>()), "open_project.*it has 0 fields");
    EXPECT_DEATH(r.add<TooFew>("term_open", echo<TooFew>()), "term_open.*it has 3 fields");
    EXPECT_DEATH(r.add<WideInteger>("term_open", echo<WideInteger>()), "term_open.*field 1 .`cols`");
    EXPECT_DEATH(r.add<OpenProjectArgs>("template_list", echo<OpenProjectArgs>()), "template_list.*field 0");
}

constexpr std::array k_plugin_table{
    CommandSpec{"open_project", CommandKind::sync, "commands", k_open_project_args},
    CommandSpec{"plugin:window|show", CommandKind::sync, "shell", k_none_args},
};

TEST(Dispatcher, PluginCommandsAreRowsAndAnUnknownPluginIsAnswered) {
    Dispatcher d(nullptr, k_plugin_table);
    d.registrar("shell").add<NoArgs>("plugin:window|show", [](const CommandContext& ctx, const NoArgs&) -> Result<nlohmann::json> {
        return ctx.webview_label;
    });
    auto shown = std::make_shared<Outcome>();
    ASSERT_TRUE(d.dispatch_invoke(make_call("plugin:window|show", nlohmann::json(nullptr), shown)));
    EXPECT_EQ(shown->value->value, "main");

    auto unknown = std::make_shared<Outcome>();
    ASSERT_TRUE(d.dispatch_invoke(make_call("plugin:zzz|x", nlohmann::json::object(), unknown)));
    ASSERT_EQ(unknown->settles, 1);
    EXPECT_EQ(unknown->value->value, "plugin zzz not found");
    auto bare = std::make_shared<Outcome>();
    ASSERT_TRUE(d.dispatch_invoke(make_call("plugin:zzz", nlohmann::json::object(), bare)));
    EXPECT_EQ(bare->value->value, "plugin zzz not found");
    // A plugin with rows, asked for a command it does not have, is the shell's "not found".
    for (const char* name : {"plugin:window|fly", "plugin:window|", "plugin:window"}) {
        auto out = std::make_shared<Outcome>();
        EXPECT_FALSE(d.dispatch_invoke(make_call(name, nlohmann::json::object(), out))) << name;
        EXPECT_EQ(out->settles, 0) << name;
    }
}

// A handler sees the dispatcher's services, and so does the task of an asynchronous call
// even when the dispatcher is gone by the time it runs.
TEST(Dispatcher, HandlersSeeTheDispatchersServices) {
    auto services = std::make_shared<Services>();
    services->data_dir = "/data/here";
    QueueSpawner queue;
    auto d = std::make_unique<Dispatcher>(queue.spawner(), k_table, services);
    auto data_dir = [](const CommandContext& ctx, const auto&) -> Result<nlohmann::json> {
        return ctx.services().data_dir ? nlohmann::json(ctx.services().data_dir->string()) : nlohmann::json(nullptr);
    };
    auto r = d->registrar("commands");
    r.add<OpenProjectArgs>("open_project", data_dir);
    r.add<PickFolderArgs>("pick_folder", data_dir);
    auto sync = std::make_shared<Outcome>();
    ASSERT_TRUE(d->dispatch_invoke(make_call("open_project", nlohmann::json{{"path", "/p"}}, sync)));
    EXPECT_EQ(sync->value->value, "/data/here");
    auto async = std::make_shared<Outcome>();
    ASSERT_TRUE(d->dispatch_invoke(make_call("pick_folder", nlohmann::json::object(), async)));
    d.reset();
    services.reset();
    queue.pump();
    ASSERT_EQ(async->settles, 1);
    EXPECT_EQ(async->value->value, "/data/here");

    // Without services of its own a dispatcher gives its handlers empty ones.
    Dispatcher bare(nullptr, k_table);
    bare.registrar("commands").add<OpenProjectArgs>("open_project", data_dir);
    auto none = std::make_shared<Outcome>();
    ASSERT_TRUE(bare.dispatch_invoke(make_call("open_project", nlohmann::json{{"path", "/p"}}, none)));
    EXPECT_EQ(none->value->value, nullptr);
}

}  // namespace
