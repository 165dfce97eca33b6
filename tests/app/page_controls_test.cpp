// The page's controls for the features a user reaches through it: files attached from the
// composer reach the model's request, a reply saved as Word, Excel and PowerPoint files that
// LibreOffice opens, the project menu (a project from a template renamed, pinned and taken
// off the recent list), and the usage screen with a call of the ledger and its cost. Each new
// screen passes axe-core in the light and the dark theme.
#include "app/page_helpers.hpp"
#include "app/page_session.hpp"
#include "app/shared_page.hpp"
#include "docs/word_writer.hpp"
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace brind::page_testing;

// The cases share one program (app/shared_page.hpp).
class PageControls : public SharedPageTest {};
namespace fs = std::filesystem;
namespace process = brind::process;

namespace {

// A one-page PDF with a line of text, small enough to write out by hand.
std::string tiny_pdf() {
    const std::string stream = "BT /F1 12 Tf 72 720 Td (Quarterly figures) Tj ET";
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t o : offsets) {
        std::string n = std::to_string(o);
        out += std::string(10 - n.size(), '0') + n + " 00000 n \n";
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

// Runs an X tool on `display`, the program's.
std::string run_text(const std::string& display, std::vector<std::string> argv) {
    process::SpawnOptions o;
    o.argv = std::move(argv);
    o.env_set = {{"DISPLAY", display}};
    auto r = process::run(o, std::chrono::seconds(30), nullptr);
    return r && r->status.success() ? r->out : std::string();
}

// The program's own save dialog (GTK's, there being no portal here) is answered the way a
// user does: the file name field takes the whole path, Enter saves. A dialog found before it
// took the keyboard is answered again, until the file is there.
bool answer_save_dialog(const std::string& display, const std::string& title, const fs::path& path) {
    return WebDriver::wait_until([&] {
        std::string id = run_text(display, {"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
        if (auto nl = id.find('\n'); nl != std::string::npos) id.resize(nl);
        if (id.empty()) return fs::exists(path);
        run_text(display, {"xdotool", "windowfocus", "--sync", id});
        run_text(display, {"xdotool", "key", "--clearmodifiers", "ctrl+a"});
        run_text(display, {"xdotool", "type", "--delay", "2", path.string()});
        run_text(display, {"xdotool", "key", "Return"});
        return WebDriver::wait_until([&] { return fs::exists(path); }, std::chrono::seconds(5));
    }, std::chrono::seconds(90));
}

std::optional<std::string> soffice() {
    for (const char* p : {"/usr/bin/soffice", "/usr/bin/libreoffice"})
        if (fs::exists(p)) return std::string(p);
    return std::nullopt;
}

// Converts `files` to PDF with LibreOffice in one start; the conversions that did not come out.
std::vector<std::string> not_converted(const std::string& program, const fs::path& profile, const std::vector<fs::path>& files) {
    process::SpawnOptions o;
    o.argv = {program, "-env:UserInstallation=file://" + profile.string(), "--headless", "--norestore",
              "--convert-to", "pdf", "--outdir", (profile / "pdf").string()};
    for (const fs::path& f : files) o.argv.push_back(f.string());
    o.env_set = {{"HOME", profile.string()}};
    auto r = process::run(o, std::chrono::seconds(120), nullptr);
    std::vector<std::string> missing;
    for (const fs::path& f : files) {
        const fs::path pdf = profile / "pdf" / f.filename().replace_extension(".pdf");
        std::error_code ec;
        if (!fs::exists(pdf) || fs::file_size(pdf, ec) == 0) missing.push_back(f.filename().string() + (r ? "" : ": " + r.error().message()));
    }
    return missing;
}

// A page script that runs a menu item of a menu button.
std::string pick_from_menu(const std::string& button, const std::string& action) {
    return "document.querySelector(" + json(button).dump() + ").click();"
           "document.querySelector('.menu-popup:not([hidden]) [data-action=" + action + "]').click();";
}

// axe-core on `context` in both themes (the theme is the root's data attribute the look
// screen sets).
void expect_accessible_both(WebDriver& wd, const std::string& context) {
    for (const std::string theme : {"light", "dark"}) {
        js(wd, "document.documentElement.dataset.theme = arguments[0];", {theme});
        expect_accessible(wd, context);
    }
}

json projects(WebDriver& wd) {
    json r = wd.invoke("project_list");
    return r.value("ok", false) ? r["value"] : json::array();
}

}  // namespace

TEST_F(PageControls, FilesAttachedFromTheComposerAreNamedInTheModelsRequest) {
    std::mutex mutex;
    std::vector<std::string> bodies;
    WireServer model;
    model.on_request([&](const WireRequest& req) {
        if (!is_chat_call(req)) return not_here();
        std::lock_guard lock(mutex);
        bodies.push_back(req.body);
        return streamed({"Read them."});
    });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "controls_attach"};
    TempDir dir;
    const fs::path pdf = dir.path() / "quarterly.pdf";
    const fs::path docx = dir.path() / "minutes.docx";
    write_file(pdf, tiny_pdf());
    auto word = brind::docs::markdown_to_docx("# Minutes\n\nWe met and agreed.");
    ASSERT_TRUE(word) << word.error().message();
    write_file(docx, *word);

    answer_chooser(wd, "pick_files", "attach_files", {{"paths", {pdf.string(), docx.string()}}});
    js(wd, "document.querySelector('#view-chat [data-action=attach-files]').click();");
    ASSERT_TRUE(wait_js(wd, "document.querySelectorAll('#view-chat .attachment-chip').length === 2"));
    EXPECT_EQ(js(wd, "return [...document.querySelectorAll('#view-chat .attachment-name')].map((n) => n.textContent);"),
              json({"quarterly.pdf", "minutes.docx"}));
    expect_accessible_both(wd, "#view-chat .composer");

    type_and_send(wd, "Summarise these");
    ASSERT_TRUE(wait_js(wd, reply_starts_with("Read them.")));
    EXPECT_TRUE(js(wd, "return document.querySelector('#view-chat .attachments').hidden;") == true) << "the tray empties on send";
    std::lock_guard lock(mutex);
    ASSERT_FALSE(bodies.empty());
    EXPECT_NE(bodies.back().find("quarterly.pdf"), std::string::npos) << bodies.back();
    EXPECT_NE(bodies.back().find("minutes.docx"), std::string::npos) << bodies.back();
}

TEST_F(PageControls, AReplySavedAsWordExcelAndPowerPointOpensInLibreOffice) {
    const auto program = soffice();
    if (!program) GTEST_SKIP() << "LibreOffice is not installed";
    WireServer model;
    model.on_request([](const WireRequest& req) {
        if (!is_chat_call(req)) return not_here();
        return streamed({"# Sales\n\n", "| Region | Total |\n|---|---|\n| North | 12 |\n| South | 30 |\n\n", "Both grew."});
    });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    type_and_send(wd, "Sales table please");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-chat .msg.assistant .reply-actions .reply-save')"));
    js(wd, "document.querySelector('#view-chat .reply-save').click();");
    EXPECT_EQ(js(wd, "return [...document.querySelectorAll('#view-chat .menu-popup [role=menuitem]')].map((b) => b.textContent);"),
              json({"Word document…", "Excel spreadsheet…", "PowerPoint slides…", "Text file…"}));
    expect_accessible_both(wd, "#view-chat .msg.assistant");
    js(wd, "document.querySelector('#view-chat .reply-save').click();");

    TempDir out;
    std::vector<fs::path> saved;
    for (const auto& [action, title, name] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"save-word", "Save as Word document", "sales.docx"},
             {"save-xlsx", "Save as Excel spreadsheet", "sales.xlsx"},
             {"save-pptx", "Save as PowerPoint slides", "sales.pptx"}}) {
        js(wd, pick_from_menu("#view-chat .reply-save", action));
        ASSERT_TRUE(answer_save_dialog(wd.display(), title, out.path() / name))
            << name << ": " << js(wd, "return document.getElementById('notices').textContent;").dump();
        saved.push_back(out.path() / name);
    }
    TempDir profile;
    EXPECT_EQ(not_converted(*program, profile.path(), saved), std::vector<std::string>{});
}

TEST_F(PageControls, AProjectFromATemplateIsRenamedPinnedAndTakenOffTheRecentList) {
    WireServer model;
    model.on_request([](const WireRequest&) { return not_here(); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    Screenshot shot{wd, "controls_project"};
    js(wd, "import('./chat/sessions.js').then((m) => m.showSide('code'));");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-code .project-menu-button')"));
    js(wd, "document.querySelector('#view-code .project-menu-button').click();");
    expect_accessible_both(wd, "#view-code .project-bar");
    js(wd, "document.querySelector('#view-code .menu-popup [data-action=project-from-template]').click();");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#template-dialog .template-choice')"));
    expect_accessible_both(wd, "#template-dialog");
    js(wd, "document.querySelector('#template-dialog .template-choice').click();");
    ASSERT_TRUE(wait_js(wd, "!document.getElementById('template-dialog') && document.querySelector('#view-code .project-path').dataset.path"));
    const std::string path = js(wd, "return document.querySelector('#view-code .project-path').dataset.path;").get<std::string>();
    EXPECT_TRUE(fs::is_directory(path)) << path;
    ASSERT_EQ(projects(wd).size(), 1u);

    js(wd, pick_from_menu("#view-code .project-menu-button", "rename-project"));
    ASSERT_TRUE(wait_js(wd, "document.getElementById('rename-project-dialog-input')"));
    expect_accessible_both(wd, "#rename-project-dialog");
    js(wd, "const i = document.getElementById('rename-project-dialog-input'); i.value = 'Shop front';"
           "document.querySelector('#rename-project-dialog [data-answer=confirm]').click();");
    ASSERT_TRUE(wait_js(wd, "!document.getElementById('rename-project-dialog')"));
    ASSERT_TRUE(WebDriver::wait_until([&] { return projects(wd)[0].value("name", "") == "Shop front"; })) << projects(wd).dump();

    js(wd, pick_from_menu("#view-code .project-menu-button", "pin-project"));
    ASSERT_TRUE(WebDriver::wait_until([&] { return projects(wd)[0].value("pinned", false); })) << projects(wd).dump();
    ASSERT_TRUE(wait_js(wd, "[...document.querySelectorAll('#view-code .recent-projects option')].some((o) => o.textContent === 'Shop front (pinned)')"));

    js(wd, pick_from_menu("#view-code .project-menu-button", "remove-recent-project"));
    ASSERT_TRUE(wait_js(wd, "document.getElementById('remove-recent-dialog')"));
    js(wd, "document.querySelector('#remove-recent-dialog [data-answer=confirm]').click();");
    ASSERT_TRUE(WebDriver::wait_until([&] { return projects(wd).empty(); })) << projects(wd).dump();
    EXPECT_TRUE(fs::is_directory(path)) << "the folder stays";
}

// Turns on a provider of the user's own key are not counted (only the product's gateway is),
// and the gateway cannot be pointed at a loopback model; so the ledger gets its call the way
// the back end keeps it, in the usage file of an account, and the screen's Account field
// switches to that account.
TEST_F(PageControls, TheUsageScreenShowsAnAccountsCallAndItsCostInTheEconomicsView) {
    WireServer model;
    model.on_request([](const WireRequest&) { return not_here(); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    write_file(data_folder(wd) / "usage-tester.json",
               json::array({{{"ts", now - 60000}, {"model", "loop-model"}, {"input", 120000}, {"output", 30000}, {"cache", 0}, {"weight", nullptr}}}).dump());
    js(wd, "import('./chat/sessions.js').then((m) => m.showSide('settings'));");
    ASSERT_TRUE(wait_js(wd, "document.getElementById('settings-nav-usage')"));
    js(wd, "document.getElementById('settings-nav-usage').click();");
    ASSERT_TRUE(wait_js(wd, "document.getElementById('usage-status').textContent === 'Nothing used in the last 7 days.'"));
    js(wd, "const a = document.getElementById('usage-account'); a.value = 'tester'; a.dispatchEvent(new Event('change'));");
    const std::string row = "document.querySelector('#usage-table tbody tr[data-model=\"loop-model\"]')";
    ASSERT_TRUE(wait_js(wd, row)) << js(wd, "return document.getElementById('settings-screen-usage').textContent;").dump();
    const json cells = js(wd, "const r = " + row + "; return Object.fromEntries([...r.children].map((c) => [c.dataset.key, c.textContent]));");
    EXPECT_EQ(cells["input"], "120,000") << cells.dump();
    EXPECT_EQ(cells["output"], "30,000") << cells.dump();
    // Money shows only in the economics view, which the screen's own switch turns on.
    EXPECT_FALSE(cells.contains("cost")) << cells.dump();
    EXPECT_EQ(js(wd, "return [...document.querySelectorAll('#usage-table th')].some((h) => h.textContent === 'Cost') ||"
                     " document.getElementById('settings-screen-usage').textContent.includes('PHP');"), false);
    js(wd, "const e = document.getElementById('usage-economics'); e.checked = true; e.dispatchEvent(new Event('change'));");
    ASSERT_TRUE(wait_js(wd, row + ".querySelector('[data-key=cost]')"));
    // A model of no price list: 50 an input token and 200 an output token, over 6,000,000.
    EXPECT_EQ(js(wd, "return " + row + ".querySelector('[data-key=cost]').textContent;"), "2.00 PHP");
    EXPECT_EQ(js(wd, "return [...document.querySelectorAll('#usage-table thead th')].map((h) => h.textContent).pop();"), "Cost");
    expect_accessible_both(wd, "#settings-screen-usage");
    js(wd, "localStorage.removeItem('brind.usageEconomics');");
    js(wd, "const a = document.getElementById('usage-account'); a.value = ''; a.dispatchEvent(new Event('change'));");
    ASSERT_TRUE(wait_js(wd, "!document.querySelector('#usage-table tbody tr')"));

    js(wd, "document.getElementById('settings-nav-app').click();");
    ASSERT_TRUE(wait_js(wd, "!document.getElementById('settings-screen-app').hidden && document.getElementById('computer-name').textContent"));
    expect_accessible_both(wd, "#settings-screen-app");
}

TEST_F(PageControls, ANewProjectIsMadeInAFolderOfTheBrowserOnceItsNameIsFine) {
    WireServer model;
    model.on_request([](const WireRequest&) { return not_here(); });
    ASSERT_NO_FATAL_FAILURE(open_shared_page(model));
    WebDriver& wd = this->wd();
    js(wd, "import('./chat/sessions.js').then((m) => m.showSide('code'));");
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#view-code .project-menu-button')"));
    js(wd, pick_from_menu("#view-code .project-menu-button", "new-project"));
    // The program's own home, where its projects go by default.
    const json home_answer = wd.invoke("projects_home");
    ASSERT_TRUE(home_answer.value("ok", false)) << home_answer.dump();
    const fs::path home = home_answer["value"].get<std::string>();
    ASSERT_TRUE(wait_js(wd, "document.getElementById('new-project-parent').value === arguments[0]", {home.string()}))
        << js(wd, "return document.getElementById('new-project-parent').value;").dump() << " " << home;

    // A folder made in the browser becomes the place.
    js(wd, "document.getElementById('new-folder-name').value = 'clients';"
           "document.querySelector('#new-project-dialog [data-action=make-folder]').click();");
    ASSERT_TRUE(wait_js(wd, "document.getElementById('new-project-parent').value === arguments[0]", {(home / "clients").string()}));
    EXPECT_TRUE(fs::is_directory(home / "clients"));

    // The name is checked as it is typed.
    const std::string type_name = "const i = document.getElementById('new-project-name'); i.value = arguments[0];"
                                  "i.dispatchEvent(new Event('input'));";
    js(wd, type_name, {"shop:front"});
    ASSERT_TRUE(wait_js(wd, "document.querySelector('#new-project-name-error .error')"));
    expect_accessible_both(wd, "#new-project-dialog");
    js(wd, type_name, {"Shop front"});
    ASSERT_TRUE(wait_js(wd, "!document.querySelector('#new-project-name-error .error')"));
    js(wd, "document.querySelector('#new-project-dialog [data-answer=confirm]').click();");
    ASSERT_TRUE(wait_js(wd, "!document.getElementById('new-project-dialog') && "
                            "document.querySelector('#view-code .project-path').dataset.path === arguments[0]",
                        {(home / "clients" / "Shop front").string()}))
        << js(wd, "return document.querySelector('#view-code .project-path').dataset.path;").dump();
    EXPECT_TRUE(fs::is_directory(home / "clients" / "Shop front"));
}
