#include "media/studio_catalogue.hpp"

#include <gtest/gtest.h>

#include "fixtures/scoped_manual_clock.hpp"
#include "media/media_client.hpp"

namespace brind::media {
namespace {

using nlohmann::json;

// A fresh catalogue on a manual clock: no read starts a refresh.
class StudioReads : public ::testing::Test {
protected:
    StudioReads() { reset_media_state_for_tests(); }
    ~StudioReads() override { reset_media_state_for_tests(); }
    void store(json servers) { store_catalogue_for_tests(std::move(servers), clock.mono()); }
    testing::ScopedManualClock clock;
    MediaService service;  // no key: a refresh would empty the catalogue, which the tests would see
};

const json k_server = json::parse(R"({"label": "S", "makes": ["image", "video"], "models": [
    {"id": "A", "kind": "image", "name": "Model A", "default": true},
    {"id": "A/edit", "kind": "image"},
    {"id": "B", "kind": "video"}]})");

TEST_F(StudioReads, TheFirstServerThatMakesAKindServesIt) {
    store(json::array({"junk", {{"label", "no makes"}}, {{"label", "first"}, {"makes", {7, "image"}}},
                       {{"label", "second"}, {"makes", {"image", "video"}}}}));
    EXPECT_EQ(studio_server_for_kind(service, "image").value()["label"], "first");
    EXPECT_EQ(studio_server_for_kind(service, "video").value()["label"], "second");
    EXPECT_FALSE(studio_server_for_kind(service, "Image"));
}

TEST_F(StudioReads, ModelsOfAKindLeaveOutEditingVariantsWhichCanStillBeOffered) {
    EXPECT_EQ(studio_model_ids(k_server, "image"), json::array({"A"}));
    EXPECT_EQ(studio_model_ids(k_server, "video"), json::array({"B"}));
    EXPECT_TRUE(studio_offers_model(k_server, "image", "A/edit"));
    EXPECT_FALSE(studio_offers_model(k_server, "video", "A/edit"));
    EXPECT_EQ(studio_model_ids(json::parse(R"({"models": [{"kind": "image"}, 5]})"), "image"), json::array({nullptr}));
    EXPECT_EQ(studio_models_of_kind(json::parse(R"({"makes": ["image"]})"), "image"), json::array());
}

TEST_F(StudioReads, TheModelChoiceTakesTheCallsModelOrThePickWhenOffered) {
    struct Case {
        json args;
        std::optional<std::string> picked;
        bool picture;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {{{"model", "A"}}, std::nullopt, true, "A/edit"},
        {{{"model", "A"}}, std::nullopt, false, "A"},
        {{{"model", "a"}}, std::nullopt, false, std::nullopt},
        {{{"model", " A"}}, std::nullopt, false, std::nullopt},
        {json::object(), "A", false, "A"},
        {{{"model", "Z"}}, "A", false, std::nullopt},  // an unknown request is dropped, the pick not tried
        {{{"model", 5}}, "A", false, "A"},
        {json::object(), std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        pick_studio_model(c.picked);
        EXPECT_EQ(choose_studio_model(k_server, "image", c.args, c.picture), c.want) << c.args.dump();
    }
    pick_studio_model(std::nullopt);
    EXPECT_EQ(choose_studio_model(k_server, "video", {{"model", "B"}}, true), "B");
}

TEST_F(StudioReads, TheStudioListGivesImageRowsBeforeVideoRowsPerServer) {
    store(json::array({k_server, json::parse(R"({"models": [{"id": "C", "kind": "image"}, {"id": "D", "kind": "audio"}]})"),
                       {{"label", "S"}, {"models", {{{"id", "A"}, {"kind", "image"}}}}}}));
    const auto rows = studio_model_rows(service);
    EXPECT_EQ(rows.dump(), R"([{"id":"A","name":"Model A","kind":"image","default":true,"label":"S"},)"
                           R"({"id":"B","name":null,"kind":"video","default":null,"label":"S"},)"
                           R"({"id":"C","name":null,"kind":"image","default":null,"label":null},)"
                           R"({"id":"A","name":null,"kind":"image","default":null,"label":"S"}])");
}

TEST_F(StudioReads, ABlankPickClearsItAndAnyOtherIsKeptAsSent) {
    for (const std::optional<std::string>& clear : {std::optional<std::string>(), std::optional<std::string>(""),
                                                   std::optional<std::string>("   ")}) {
        pick_studio_model("X");
        pick_studio_model(clear);
        EXPECT_FALSE(picked_studio_model());
    }
    pick_studio_model(" A ");
    EXPECT_EQ(picked_studio_model(), " A ");
}

}  // namespace
}  // namespace brind::media
