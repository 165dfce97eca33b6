// The tools beside Send on the real page: "Improve" is off with a provider of the user's own,
// which has no model to ask, and says why; it asks the real back end (which, without a key,
// keeps the user's words), and, when the model asks questions first,
// sends the answers with the message for a rewrite that asks nothing more; after a turn the
// next-message suggestion is one click away, and none is asked for on the user's own provider. Where a model's answer is needed, the page's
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
const std::string k_provider = "document.querySelector('#view-chat select.provider')";

// The chat side's provider for its next turn: "" follows the settings.
void choose_provider(WebDriver& wd, const std::string& provider) {
    js(wd, "const s = " + k_provider + "; s.value = arguments[0]; s.dispatchEvent(new Event('change'));", {provider});
    ASSERT_EQ(js(wd, "return " + k_provider + ".value;"), provider);
}

}  // namespace

TEST_F(PageComposerTools, ImproveKeepsTheWordsOrAsksItsQuestionsThenRewrites) {
    WireServer model;
    model.on_request([](const WireRequest&) { return streamed({"Fine."}); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "composer_improve"};
    stand_in_for(wd, json{"improve_prompt"});
    const auto improve = [&] { js(wd, "document.querySelector('#view-chat [data-action=improve-prompt]').click();"); };

    // On the loopback provider, the user's own, Improve is off and says why.
    const std::string button = "document.querySelector('#view-chat [data-action=improve-prompt]')";
    EXPECT_EQ(js(wd, "const b = " + button + "; return [b.disabled, b.title];"),
              json({true, "Improve and next-message suggestions work with the BRINDLEMARSH models only."}));

    // The back end answers null without a key: the words stay, and it says so.
    ASSERT_NO_FATAL_FAILURE(choose_provider(wd, "brindlemarsh"));
    ASSERT_TRUE(wait_js(wd, "!" + button + ".disabled"));
    js(wd, k_input + ".value = 'make a page';");
    improve();
    ASSERT_TRUE(wait_js(wd, "[...document.querySelectorAll('#notices .notice-toast')].some((n) => n.textContent.startsWith("
                            "'The message stays as you wrote it.'))"))
        << js(wd, "return document.getElementById('notices').textContent;").dump();
    EXPECT_EQ(js(wd, "return " + k_input + ".value;"), "make a page");
    const json first = js(wd, "const a = window.__calls.map((c) => c.args); a.forEach((c) => delete c.model); return a;");
    EXPECT_EQ(first, json::parse(R"([{"draft": "make a page", "kind": "question or chat", "project": null,
                                      "provider": "brindlemarsh", "ask": true}])"));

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
    ASSERT_NO_FATAL_FAILURE(choose_provider(wd, ""));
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
    // The turn ran on the user's own provider: no suggestion is asked for.
    EXPECT_EQ(js(wd, "return new Promise((r) => setTimeout(() => r(window.__calls.length), 500));"), 0);
    // The same turn's end with a model of this product's chosen.
    ASSERT_NO_FATAL_FAILURE(choose_provider(wd, "brindlemarsh"));
    const auto turn_ended = [&] {
        return wd.execute_async(R"JS(
            const done = arguments[arguments.length - 1];
            import('./chat/sessions.js').then((m) => { const v = m.sides.get('chat'); return v.turnCompleted(v.chat, 'Here is the plan.'); })
                .then(() => done(true), (e) => done(String(e)));
        )JS");
    };
    ASSERT_EQ(turn_ended(), true);
    const std::string chip = "document.querySelector('#view-chat [data-action=use-suggestion]')";
    ASSERT_TRUE(wait_js(wd, chip));
    json asked = js(wd, "return window.__calls[0].args;");
    asked.erase("model");
    EXPECT_EQ(asked, json::parse(R"({"asked": ["Plan the work"], "replyEnd": "Here is the plan.", "provider": "brindlemarsh"})"));
    js(wd, chip + ".click();");
    EXPECT_EQ(js(wd, "return " + k_input + ".value;"), "Now write the tests");
    EXPECT_EQ(js(wd, "return document.querySelector('#view-chat .suggestion-panel').hidden;"), true);

    // With suggestions switched off in the settings, none is asked for.
    const json saved = wd.invoke("set_prompt_suggestions", {{"on", false}});
    ASSERT_TRUE(saved.value("ok", false)) << saved.dump();
    ASSERT_TRUE(wait_js(wd, "window.__brind && true"));
    const json reloaded = wd.execute_async(R"JS(
        const done = arguments[arguments.length - 1];
        import('./shared/settings.js').then((m) => m.loadSettings()).then(() => done(true), (e) => done(String(e)));
    )JS");
    ASSERT_EQ(reloaded, true);
    js(wd, k_input + ".value = '';");
    ASSERT_EQ(turn_ended(), true);
    EXPECT_EQ(js(wd, "return window.__calls.length;"), 1);
    ASSERT_NO_FATAL_FAILURE(choose_provider(wd, ""));
}
