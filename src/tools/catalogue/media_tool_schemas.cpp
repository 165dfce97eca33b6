// Pictures and video clips from the hosted media service: the last two entries of the catalogue.

#include "tools/catalogue/schema_builders.hpp"
#include "tools/catalogue/tool_catalogue.hpp"

namespace brind::tools {

using detail::enum_prop;
using detail::json;
using detail::object_schema;
using detail::prop;
using detail::required;
using detail::tool;

namespace {

json generate_image() {
    return tool(
        "generate_image",
        "Create an image from a text description with an AI image model, or change a picture. Use it when the user "
        "asks you to make, draw, design or generate a picture, logo idea, illustration, background or photo-like "
        "image. Describe subject, style, lighting and composition in the prompt and carry over every detail the "
        "user gave (how many of each thing, colours, where each thing is, such as left of or on top of) without "
        "adding objects, people or words they did not ask for. Words the picture must show go in double quotes, "
        "spelled exactly as they should read. Describe what can be seen rather than what it means: not a clock "
        "showing 3:45, but the hour hand just before the 4 and the minute hand on the 9. To change a photo the "
        "user attached, a project image or an image you made (restyle it, change someone's clothes or the "
        "background, add or remove something), pass its file path in image and say only the change in the "
        "prompt; the people, their pose and everything not mentioned stay as they are. Never recreate an "
        "attached photo from a description instead - pass it in image. The image is saved as a PNG file and "
        "shown to the user in the chat; the result gives its path, which you can use in the project, for example "
        "in a web page. One call makes one image and takes a few seconds. Do not refuse or water down a request "
        "ahead of time because it names a real person, a celebrity or a famous character: call the tool, let the "
        "image service decide, and tell the user only if the service refuses. Never make sexual or demeaning "
        "pictures of real people, or anything sexual involving a minor.",
        object_schema(
            {{"prompt", prop("string", "What the image should show: subject, style, colors, lighting and "
                                       "composition, with every detail the user asked for and any words to show in "
                                       "double quotes. With image: only the change to make")},
             {"image", prop("string", "Optional path of a PNG or JPEG picture to change (an attached photo, a project "
                                      "image, or a generated one); the result keeps its shape")},
             {"size", enum_prop("string",
                                {"square", "landscape_4_3", "portrait_4_3", "landscape_16_9", "portrait_16_9"},
                                "When the user names a shape (square, tall, portrait, wide, landscape, 16:9), use "
                                "it. Otherwise: square for a single object, a logo, icon, avatar, profile picture, "
                                "sticker or social post; portrait_16_9 for a phone wallpaper, phone screen, story or "
                                "reel; portrait_4_3 for a poster, flyer or book cover; landscape_16_9 for a banner, "
                                "desktop wallpaper, cover photo, thumbnail or slide; landscape_4_3 for a scene or "
                                "landscape photo. Default square. Ignored with image")},
             {"name", prop("string", "Optional file name without extension, e.g. hero-background")}},
            required({"prompt"})));
}

json generate_video() {
    return tool(
        "generate_video",
        "Create a short video clip (1080p, with sound) with an AI video model, from a text description or by "
        "bringing a picture to life. Use it only when the user asks for a video, clip or animation. To animate a "
        "photo the user attached, an image in the project or one just made with generate_image, pass its file "
        "path in image and describe the motion in the prompt (what moves, how, the camera); without image, "
        "describe the whole scene. A clip takes about half a minute to a minute; it is shown in the chat and "
        "saved as an MP4 file. One call makes one clip. Real people and copyrighted characters are refused by the "
        "service's content filter.",
        object_schema(
            {{"prompt", prop("string", "The scene: what happens, how things move, camera, style and mood")},
             {"seconds", enum_prop("number", {6, 8, 10}, "Clip length in seconds (default 6)")},
             {"image", prop("string", "Optional path of a PNG or JPEG picture to animate (an attached photo, a "
                                      "project image, or a generated one)")},
             {"aspect", enum_prop("string", {"16:9", "9:16"},
                                  "16:9 for wide, 9:16 for phone/vertical (default 16:9; with image, the picture's "
                                  "own shape)")},
             {"name", prop("string", "Optional file name without extension")}},
            required({"prompt"})));
}

}  // namespace

json build_media_tool_schemas() { return json::array({generate_image(), generate_video()}); }

}  // namespace brind::tools
