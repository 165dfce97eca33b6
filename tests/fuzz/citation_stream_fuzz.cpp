// Random answers through the citation filter of a research report, and random page fields
// through the citation parts. The first byte of the input picks the style and where the
// answer is cut in two; the answer must come out the same whole and cut, and every citation
// text must be valid UTF-8 when its input is.

#include "platform/json.hpp"
#include "platform/text.hpp"
#include "search/citations.hpp"
#include "search/research_session.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace search = brind::search;

namespace {

std::unique_ptr<search::ResearchSession> prepared(search::CitationStyle style, std::string_view field) {
    auto session = std::make_unique<search::ResearchSession>(style, search::ReportLength::short_);
    const std::string f = brind::text::lossy_utf8(field);
    for (const auto& page : {nlohmann::json{{"url", "https://a.example/" + f}, {"title", f}, {"authors", {f}}, {"date", f}},
                             nlohmann::json{{"url", "https://b.example/x.pdf"}, {"title", "Rain " + f}, {"site", f}}})
        search::capture_research_source(session->material(), brind::json::to_compact(page));
    search::begin_research_report(*session, {{"s", true, "[S1][S2]"}});
    return session;
}

std::string run(search::CitationStyle style, std::string_view field, std::string_view answer, std::size_t cut) {
    auto session = prepared(style, field);
    std::string out = search::rewrite_research_stream(*session, answer.substr(0, cut));
    out += search::rewrite_research_stream(*session, answer.substr(cut));
    return out + search::finish_research_stream(*session);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const auto style = static_cast<search::CitationStyle>(data[0] % 4);
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::size_t split = rest.find('\x01');
    const std::string_view field = split == std::string_view::npos ? std::string_view("Alda Quenby") : rest.substr(0, split);
    const std::string_view answer = split == std::string_view::npos ? rest : rest.substr(split + 1);
    const std::size_t cut = answer.empty() ? 0 : (data[0] / 4u) % (answer.size() + 1);
    const std::string whole = run(style, field, answer, answer.size());
    const std::string parted = run(style, field, answer, cut);
    if (whole != parted) {
        std::fprintf(stderr, "the answer came out differently when cut at %zu\n", cut);
        std::abort();
    }
    if (brind::text::is_valid_utf8(answer) && !brind::text::is_valid_utf8(whole)) {
        std::fprintf(stderr, "the filtered answer is not UTF-8\n");
        std::abort();
    }
    return 0;
}
