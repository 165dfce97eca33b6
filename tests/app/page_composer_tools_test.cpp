// The tools beside Send on the real page: "Improve" asks the real back end (which, with the
// user's own provider, keeps the user's words), and, when the model asks questions first,
// sends the answers with the message for a rewrite that asks nothing more; after a turn the
// next-message suggestion is one click away. Where a model's answer is needed, the page's
// channel answers for the back end; everything else goes through to it.
#include "app/page_helpers.hpp"
#include "app/page_session.hpp"
#include "app/shared_page.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace brind::page_testing;

// The cases share one program (app/shared_page.hpp).
class PageComposerTools : public SharedPageTest {};

namespace {

const std::string k_input = "document.querySelector('#view-chat .composer-input')";

}  // namespace

TEST_F(PageComposerTools, ImproveKeepsTheWordsOrAsksItsQuestionsThenRewrites) {
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"Fine."}); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "composer_improve"};
    stand_in_for(wd, json{"improve_prompt"});
    const auto improve = [&] { js(wd, "document.querySelector('#view-chat [data-action=improve-prompt]').click();"); };

    // The back end answers null for a provider of the user's own: the words stay, and it says so.
    js(wd, k_input + ".value = 'make a page';");
    improve();
    ASSERT_TRUE(wait_js(wd, "[...document.querySelectorAll('#notices .notice-toast')].some((n) => n.textContent.startsWith("
                            "'The message stays as you wrote it.'))"))
        << js(wd, "return document.getElementById('notices').textContent;").dump();
    EXPECT_EQ(js(wd, "return " + k_input + ".value;"), "make a page");
    EXPECT_EQ(js(wd, "return window.__calls.map((c) => c.args);"),
              json::parse(R"([{"draft": "make a page", "kind": "question or chat", "project": null, "provider": null,
                                "model": null, "ask": true}])"));

    // Questions first: an option fills the answer; the rewrite is asked without questions.
    js(wd, "window.__answers.improve_prompt = [{ questions: [{ q: 'Who is it for?', options: ['Kids', 'Adults'] },"
           " { q: 'Which pages?', options: [] }] }, { text: 'Make a page for kids.' }];");
    improve();
    const std::string questions = "document.querySelector('#view-chat .improve-questions')";
    ASSERT_TRUE(wait_js(wd, questions))
        << js(wd, "return [window.__calls.length, JSON.stringify(window.__answers), document.getElementById('notices').textContent];").dump();
    EXPECT_EQ(js(wd, "return [...(" + questions + ").querySelectorAll('label')].map((l) => l.textContent);"),
              json({"Who is it for?", "Which pages?"}));
    js(wd, "[...(" + questions + ").querySelectorAll('.chip')].find((b) => b.textContent === 'Kids').click();"
           "document.querySelector('#view-chat [data-action=improve-answered]').click();");
    ASSERT_TRUE(wait_js(wd, k_input + ".value === 'Make a page for kids.'"))
        << js(wd, "return [" + k_input + ".value, window.__calls, document.getElementById('notices').textContent];").dump();
    const json second = js(wd, "return window.__calls[2].args;");
    EXPECT_EQ(second["draft"], "make a page\n\nWho is it for? Kids") << second.dump();
    EXPECT_EQ(second["ask"], false) << second.dump();
    // Undo brings the user's own words back.
    js(wd, "document.querySelector('#view-chat [data-action=improve-undo]').click();");
    EXPECT_EQ(js(wd, "return " + k_input + ".value;"), "make a page");
}

TEST_F(PageComposerTools, AfterATurnTheNextMessageIsOneClickAway) {
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"Here is the plan."}); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "composer_suggestion"};
    stand_in_for(wd, json{"suggest_next_prompt"});
    js(wd, "window.__answers.suggest_next_prompt = ['Now write the tests'];");
    ASSERT_NO_FATAL_FAILURE(send_and_wait(wd, "Plan the work", "chat"));
    const std::string chip = "document.querySelector('#view-chat [data-action=use-suggestion]')";
    ASSERT_TRUE(wait_js(wd, chip));
    EXPECT_EQ(js(wd, "return window.__calls[0].args;"),
              json::parse(R"({"asked": ["Plan the work"], "replyEnd": "Here is the plan.", "provider": null, "model": null})"));
    js(wd, chip + ".click();");
    EXPECT_EQ(js(wd, "return " + k_input + ".value;"), "Now write the tests");
    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .suggestion-panel').hidden;"), true);

    // With suggestions switched off in the settings, none is asked for.
    const json saved = wd.invoke("set_prompt_suggestions", {{"on", false}});
    ASSERT_TRUE(saved.value("ok", false)) << saved.dump();
    ASSERT_TRUE(wait_js(wd, "window.__brind && true"));
    const json reloaded = wd.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        import('./settings/settings.js').then((m) => m.loadSettings()).then(() => done(true), (e) => done(String(e)));
    )JS");
    ASSERT_EQ(reloaded, true);
    js(wd, k_input + ".value = '';");
    ASSERT_NO_FATAL_FAILURE(send_and_wait(wd, "And then?", "chat"));
    EXPECT_EQ(js(wd, "return window.__calls.length;"), 1);
}
