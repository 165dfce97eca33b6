// Real pages (Debian's Python and Debian handbook HTML, and ../shared/testdata/web-pages where
// present) re-encoded by iconv into legacy encodings and labelled in the header or in a meta
// tag, or given byte order marks: the page text must equal the UTF-8 original's. Characters an
// encoding cannot hold are written as numeric references, as browsers write them in forms.

#include "search/page_decode.hpp"
#include "search/page_text.hpp"

#include <gtest/gtest.h>

#include <iconv.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/text.hpp"

namespace brind::search {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t k_pages_per_source = 4;
constexpr std::uintmax_t k_largest_page = 80 * 1024;

std::vector<fs::path> sample_pages(const fs::path& root) {
    std::vector<fs::path> found;
    if (!fs::is_directory(root)) return found;
    for (const auto& e : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
        const auto ext = e.path().extension();
        if (e.is_regular_file() && (ext == ".html" || ext == ".htm") && e.file_size() <= k_largest_page)
            found.push_back(e.path());
    }
    std::sort(found.begin(), found.end());
    std::vector<fs::path> out;
    const std::size_t step = std::max<std::size_t>(1, found.size() / k_pages_per_source);
    for (std::size_t i = 0; i < found.size() && out.size() < k_pages_per_source; i += step) out.push_back(found[i]);
    return out;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One conversion by iconv; nothing when iconv refuses some of it.
std::optional<std::string> convert(const std::string& from_text, const char* to, const char* from) {
    iconv_t cd = iconv_open(to, from);
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << to;
    std::string out(from_text.size() * 4 + 8, '\0');
    char* in = const_cast<char*>(from_text.data());
    std::size_t in_left = from_text.size(), out_left = out.size();
    char* o = out.data();
    const std::size_t rc = iconv(cd, &in, &in_left, &o, &out_left);
    iconv_close(cd);
    if (rc == static_cast<std::size_t>(-1)) return std::nullopt;
    out.resize(out.size() - out_left);
    return out;
}

// `utf8` in `charset` by iconv. A character the charset cannot hold, or holds only as a
// best fit that reads back as another character, becomes "&#N;".
std::string reencode(const std::string& utf8, const char* charset) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        const auto c = text::decode_char(utf8, pos);
        const std::string one = utf8.substr(pos, c.len);
        pos += c.len;
        if (c.valid && c.value < 0x80) {
            out += one;
            continue;
        }
        auto encoded = convert(one, charset, "UTF-8");
        if (encoded && convert(*encoded, "UTF-8", charset) == one) out += *encoded;
        else out += "&#" + std::to_string(c.valid ? static_cast<std::uint32_t>(c.value) : 0xFFFDu) + ";";
    }
    return out;
}

std::string page_text(const std::string& body, const std::string& type) {
    FetchedPage page{body, std::nullopt, type, 200, false};
    auto r = html_to_text(page, nullptr);
    return r ? r->text : "error: " + r.error().message();
}

// A page that names its charset before the meta tag given here would still say UTF-8.
std::string drop_charset_declarations(std::string html) {
    std::string lower = text::ascii_lower(html);
    for (std::size_t at = lower.find("charset"); at != std::string::npos; at = lower.find("charset", at + 1)) {
        html.replace(at, 7, "chrset_");
        lower.replace(at, 7, "chrset_");
    }
    return html;
}

TEST(RealPages, ReencodedPagesReadLikeTheirUtf8Originals) {
    std::vector<fs::path> pages;
    for (const std::string& root : std::vector<std::string>{"/usr/share/doc/python3.11/html",
                                                            "/usr/share/doc/debian-handbook/html/en-US",
                                                            BRIND_SHARED_TESTDATA + "/web-pages"})
        for (auto& p : sample_pages(root)) pages.push_back(std::move(p));
    if (pages.empty())
        GTEST_SKIP() << "no real pages: install python3.11-doc and debian-handbook (scripts/setup) or add "
                        "../shared/testdata/web-pages";

    const std::pair<const char*, const char*> k_encodings[] = {
        {"windows-1252", "CP1252"}, {"windows-1251", "CP1251"}, {"Shift_JIS", "CP932"},
        {"GBK", "GBK"},             {"EUC-KR", "CP949"},
    };
    for (const auto& path : pages) {
        SCOPED_TRACE(path.string());
        const std::string original = drop_charset_declarations(text::lossy_utf8(read_file(path)));
        const std::string want = page_text(original, "text/html");
        ASSERT_FALSE(want.empty());
        for (const auto& [label, iconv_name] : k_encodings) {
            SCOPED_TRACE(label);
            const std::string bytes = reencode(original, iconv_name);
            EXPECT_EQ(page_text(bytes, std::string("text/html; charset=") + label), want);
            EXPECT_EQ(page_text("<meta charset=\"" + std::string(label) + "\">" + bytes, "text/html"), want);
            // Unlabelled, the page is read as UTF-8: its words may turn into U+FFFD, nothing else.
            const std::string unlabelled = page_text(bytes, "text/html");
            EXPECT_TRUE(text::is_valid_utf8(unlabelled));
        }
        EXPECT_EQ(page_text("\xEF\xBB\xBF" + original, "text/html; charset=windows-1252"), want);
        EXPECT_EQ(page_text("\xFF\xFE" + convert(original, "UTF-16LE", "UTF-8").value_or(""), "text/html"), want);
        EXPECT_EQ(page_text("\xFE\xFF" + convert(original, "UTF-16BE", "UTF-8").value_or(""), "text/html"), want);
    }
}

}  // namespace
}  // namespace brind::search
