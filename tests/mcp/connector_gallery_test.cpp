// The gallery the page draws its connector cards and forms from, against its golden copy.
#include "mcp/connector_gallery.hpp"

#include "platform/files.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace brind;

namespace {

TEST(ConnectorGallery, CatalogueAnswerMatchesTheGoldenCopy) {
    const auto golden = files::read_file(std::string(BRIND_SOURCE_DIR) + "/tests/fixtures/mcp/connector_gallery.json");
    ASSERT_TRUE(golden) << golden.error().message();
    // Compared as text, so the key order of every object counts too.
    EXPECT_EQ(mcp::connector_catalogue_json().dump(2) + "\n", *golden);
}

TEST(ConnectorGallery, ChatIdsAreGalleryIdsInTheirOrder) {
    EXPECT_EQ(mcp::chat_connector_ids_json().dump(),
              R"(["notion","atlassian","linear","clickup","monday","github","context7"])");
    const auto gallery = mcp::build_connector_catalogue();
    for (auto id : mcp::k_chat_connector_ids)
        EXPECT_TRUE(std::any_of(gallery.begin(), gallery.end(), [&](const auto& e) { return e.id == id; })) << id;
    // Every hosted row is a gallery entry that signs in, and the add operation finds its address.
    for (const auto& row : mcp::hosted_connectors()) {
        auto it = std::find_if(gallery.begin(), gallery.end(), [&](const auto& e) { return e.id == row.id; });
        ASSERT_NE(it, gallery.end()) << row.id;
        EXPECT_TRUE(it->sign_in);
        EXPECT_TRUE(row.url.starts_with("https://")) << row.id;
    }
}

}  // namespace
