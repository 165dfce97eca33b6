#pragma once
// A scratch data folder and the real dispatcher with the stored-chat commands attached; calls
// run inline, so each answer is there when call() returns.

#include "commands/dispatcher.hpp"
#include "commands/thread_commands.hpp"
#include "platform/files.hpp"
#include "shell/invocation.hpp"
#include "state/paths.hpp"
#include "threads/thread_keys.hpp"

#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace brind::testing {

struct Answer {
    bool ok = false;
    nlohmann::ordered_json value;  // the result, or the error text as a string
};

class ThreadCommands {
public:
    // The chats live in the services' own data folder.
    ThreadCommands()
        : dispatcher_([](std::function<void()> task) { task(); },
                      std::make_shared<commands::Services>(commands::Services{.data_dir = data_.path()})) {
        commands::register_threads_commands(dispatcher_);
        folder_ = *threads::threads_dir(data_.path());
    }

    Answer call(const std::string& name, nlohmann::json args) {
        auto answer = std::make_shared<Answer>();
        shell::Invocation call{name, std::move(args), "main", shell::Reply([answer](shell::ReplyOutcome o) {
                                   answer->ok = o.ok;
                                   answer->value = std::move(o.value);
                               })};
        EXPECT_TRUE(dispatcher_.dispatch_invoke(std::move(call)));
        return *answer;
    }
    // The result of a call that must succeed.
    nlohmann::ordered_json ok(const std::string& name, nlohmann::json args) {
        Answer a = call(name, std::move(args));
        EXPECT_TRUE(a.ok) << name << ": " << a.value.dump();
        return a.value;
    }
    // The error text of a call that must fail.
    std::string error(const std::string& name, nlohmann::json args) {
        Answer a = call(name, std::move(args));
        EXPECT_FALSE(a.ok) << name << " succeeded: " << a.value.dump();
        return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
    }

    const std::filesystem::path& folder() const { return folder_; }
    std::string read(const std::string& name) const {
        return files::read_file(folder_ / name).value_or("<missing>");
    }
    void write(const std::string& name, std::string_view bytes) const {
        ASSERT_TRUE(files::write_file_atomically(folder_ / name, bytes));
    }

private:
    TempDir data_;
    commands::Dispatcher dispatcher_;
    std::filesystem::path folder_;
};

}  // namespace brind::testing
