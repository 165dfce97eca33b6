// The quick XML walk held against libxml2's: on every part, what the handler hears and how the
// walk ends are the same, whether the quick scanner reads the part itself or leaves it.

#include "docs/office_xml.hpp"

#include "docs/office_text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

// Its own namespace: the tests are built in unity batches.
namespace brind::docs::office_xml_test {

namespace {

// Writes down everything it hears, adjacent text as one piece, with the values of the attribute
// names the cases use; fails at the start numbered `stop_at` when asked.
struct Recorder final : XmlHandler {
    std::string log;
    std::string pending_text;
    int starts = 0;
    int stop_at = 0;

    void flush() {
        if (pending_text.empty()) return;
        log += "[" + pending_text + "]";
        pending_text.clear();
    }
    Result<void> start(std::string_view name, const XmlAttributes& attributes) override {
        flush();
        log += "<" + std::string(name);
        for (const char* a : {"r", "t", "x:r", "y:r", "xml:space", "xmlns", "xmlns:x", "b", "a"})
            if (auto v = attributes.get(a)) log += " " + std::string(a) + "=\"" + std::string(*v) + "\"";
        log += ">";
        if (++starts == stop_at) return fail("stopped by the handler");
        return {};
    }
    Result<void> end(std::string_view name) override {
        flush();
        log += "</" + std::string(name) + ">";
        return {};
    }
    void text(std::string_view characters) override { pending_text += characters; }
    void restart() override {
        log.clear();
        pending_text.clear();
        starts = 0;
    }
};

// What the handler heard and how the walk ended; of a damaged part only that, since every
// caller throws away what it heard of one.
std::string outcome(const Result<void>& r, Recorder& recorder) {
    recorder.flush();
    if (!r && r.error().message() == k_office_damaged) return "damaged";
    return recorder.log + " => " + (r ? "ok" : r.error().message());
}

struct Walks {
    std::string libxml2, walked;
    bool quick_took_it = false;
};

Walks walk_both(std::string_view part, int stop_at = 0) {
    Walks w;
    Recorder by_libxml2, by_walk, quick_alone;
    by_libxml2.stop_at = by_walk.stop_at = quick_alone.stop_at = stop_at;
    w.libxml2 = outcome(walk_xml_with_libxml2(part, by_libxml2), by_libxml2);
    w.walked = outcome(walk_xml(part, by_walk), by_walk);
    const auto quick = walk_xml_quickly(part, quick_alone);
    w.quick_took_it = quick.has_value();
    if (quick) {
        EXPECT_EQ(outcome(*quick, quick_alone), w.libxml2) << part;
    }
    return w;
}

std::string nested(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<a>";
    for (int i = 0; i < depth; ++i) s += "</a>";
    return s;
}

}  // namespace

TEST(OfficeXml, TheQuickWalkHearsWhatLibxml2Hears) {
    struct Case {
        std::string part;
        bool quick;  // the quick scanner reads it itself
    };
    const Case cases[] = {
        // What Office programs write.
        {"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\r\n<w:document xmlns:w=\"u\"><w:body><w:p>"
         "<w:r><w:t xml:space=\"preserve\"> a b </w:t></w:r></w:p></w:body></w:document>",
         true},
        {"<?xml version='1.0' encoding='utf-8'?><a/>", true},
        {"<a>x&amp;y&lt;&gt;&quot;&apos;&#65;&#x42;&#x1f600;&#13;&#000065;z</a>", true},
        {"<a r=\"C7\" t='s' x:r=\"1&amp;2&#10;\" b=\"tab\there\nline\r\nend\rcr\" a=\"'\"/>", true},
        {"<a xmlns:x=\"u\" xmlns:y=\"u\" x:r=\"1\" y:r=\"2\" xmlns=\"d\"/>", true},
        {"<a>one\r\ntwo\rthree\r</a>", true},
        {"  <a  r = \"1\" ></a >  \n", true},
        {"<a t=\"\xC3\xA9\">\xE6\x97\xA5\xE6\x9C\xAC \xE2\x82\xAC \x7F \xC2\x85 \xEF\xBF\xBD</a>", true},
        {"<a>]] ] a>b \" '</a>", true},
        {"<w:a><w:b>t<w:c/>u</w:b>\t\n<w:d></w:d></w:a>", true},
        {nested(100), true},
        {"", true},
        {std::string("<\0a\0", 4), true},
        // What the quick scanner leaves to libxml2.
        {"<a><!-- c --></a>", false},
        {"<a><![CDATA[x]]></a>", false},
        {"<a><?pi x?></a>", false},
        {"<!DOCTYPE a><a/>", false},
        {"\xEF\xBB\xBF<a>x</a>", false},
        {"<a></b>", false},
        {"<a><b></a></b>", false},
        {"<a></ab>", false},
        {"<ab></a>", false},
        {"<a>", false},
        {"<a>x</a>y", false},
        {"<a/><b/>", false},
        {"<a/><!-- after -->", false},
        {"<a r=\"1\" r=\"2\"/>", false},
        {"<a xmlns:x=\"u\" xmlns:x=\"v\"/>", false},
        {"<a xmlns:x=\"\"/>", false},
        {"<a r=\"1\"t=\"2\"/>", false},
        {"<a r=\"<\"/>", false},
        {"<a r=1/>", false},
        {"<a>&nbsp;</a>", false},
        {"<a>&#0;</a>", false},
        {"<a>&#xFFFE;</a>", false},
        {"<a>&#xD800;</a>", false},
        {"<a>&#X41;</a>", false},
        {"<a>&#65</a>", false},
        {"<a>&amp</a>", false},
        {"<a>&</a>", false},
        {"<a>\x01</a>", false},
        {"<a>x]]>y</a>", false},
        {"<a>\xEF\xBF\xBF</a>", false},
        {"<a>\xC3</a>", false},
        {"<a r=\"\xC3\"/>", false},
        {"<\xC3\xA9/>", false},
        {"<a:b:c/>", false},
        {"<a:/>", false},
        {"<xmlns:a/>", false},
        {"<a xmlns:xml=\"u\"/>", false},
        {"<?xml version=\"1.1\"?><a/>", false},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xE9</a>", false},
        {"<?xml version=\"1.0\"encoding=\"UTF-8\"?><a/>", false},
        {"  <?xml version=\"1.0\"?><a/>", false},
        {"<?xml-stylesheet href=\"x\"?><a/>", false},
        {"  \n", false},
        {nested(200), false},
        {nested(300), false},
    };
    for (const auto& c : cases) {
        const Walks w = walk_both(c.part);
        EXPECT_EQ(w.walked, w.libxml2) << c.part;
        EXPECT_EQ(w.quick_took_it, c.quick) << c.part;
    }
}

TEST(OfficeXml, AHandlerThatStopsEndsBothWalksAtTheSamePlace) {
    // The second start fails: both walks end there, and a document type anywhere in the part
    // still makes it damaged, even after the place where the handler stopped.
    for (const char* part : {"<a><b/><c/></a>", "<a><b>x</b></a><!DOCTYPE a>", "<a><b/><!-- c --></a>"}) {
        const Walks w = walk_both(part, 2);
        EXPECT_EQ(w.walked, w.libxml2) << part;
        EXPECT_TRUE(w.quick_took_it) << part;
    }
}

// Parts put together at random from pieces of markup, well-formed or not: the walk and
// libxml2's agree on each, and the quick scanner reads some itself and leaves others.
TEST(OfficeXml, RandomPartsWalkAsLibxml2WalksThem) {
    const std::vector<std::string> pieces = {
        "<a>", "</a>", "<b r=\"1\">", "</b>", "<w:t>", "</w:t>", "<c/>", "text", " ", "\r\n", "\r", "\t",
        "&amp;", "&#65;", "&#x20AC;", "&bogus;", "&", "]]>", "]", ">", "<", "'", "\"", "<!-- c -->",
        "<![CDATA[z]]>", "\x01", "\xC3\xA9", "\xEF\xBF\xBF", "\xC3", "<?p x?>", "<d a='x' a='y'/>",
        "<e a=\"\t\n&lt;\"/>", "<f\r\ng = 'h'/>", "<x:g x:r=\"2\" t=\"s\"/>", "</ a>", "<a/ >", "<a b>",
    };
    std::mt19937 random(20240607);
    int quick = 0, left = 0;
    for (int round = 0; round < 10000; ++round) {
        std::string part = random() % 3 ? "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" : "";
        part += "<r>";
        const int count = int(random() % 12);
        for (int i = 0; i < count; ++i) part += pieces[random() % pieces.size()];
        if (random() % 4) part += "</r>";
        const Walks w = walk_both(part, int(random() % 5));
        EXPECT_EQ(w.walked, w.libxml2) << part;
        ++(w.quick_took_it ? quick : left);
    }
    EXPECT_GT(quick, 100);
    EXPECT_GT(left, 100);
}

}  // namespace brind::docs::office_xml_test
