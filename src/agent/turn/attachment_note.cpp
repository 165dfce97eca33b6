#include "agent/turn/attachment_note.hpp"

#include <cstdio>
#include <future>

#include "agent/run/agent_routines.hpp"
#include "platform/files.hpp"
#include "platform/images.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace brind::agent {

namespace {

bool is_old_office_file(std::string_view name) {
    const std::string lower = text::ascii_lower(name);
    return lower.ends_with(".doc") || lower.ends_with(".xls") || lower.ends_with(".ppt");
}

// "- {name} ({mime}, {size}) at {path} - " and the rest of the line.
std::string plain_line(const Attachment& a, std::string_view rest) {
    return "- " + a.name + " (" + a.mime + ", " + attachment_size_text(a.size) + ") at " + a.path + " - " +
           std::string(rest) + "\n";
}

// The same with the kind in front of the media type: "- {name} ({kind}, {mime}, {size}) at {path} - ".
std::string kind_line(const Attachment& a, std::string_view kind, std::string_view rest) {
    return "- " + a.name + " (" + std::string(kind) + ", " + a.mime + ", " + attachment_size_text(a.size) + ") at " +
           a.path + " - " + std::string(rest) + "\n";
}

constexpr std::string_view k_old_office_chat =
    "an older Office file in the binary format, which can't be read; ask the user to re-save it as "
    ".docx/.xlsx/.pptx.";
constexpr std::string_view k_old_office_code =
    "an older Office file in the binary format, so its text is not directly readable. Ask the user to re-save it "
    "as .docx/.xlsx/.pptx.";

// Both sides offer view_image (read_file refuses a picture).
std::string image_line(const Attachment& a, bool sent) {
    if (sent)
        return kind_line(a, "image",
                         a.size > k_inline_image_bytes ? "shown to you in this message as a scaled-down copy."
                                                       : "shown to you in this message.");
    return kind_line(a, "image", "not sent inline; look at it with `view_image`.");
}

std::string document_line(const Attachment& a, bool chat_side) {
    if (chat_side) return plain_line(a, is_old_office_file(a.name) ? k_old_office_chat : "saved on disk; read it with `read_document`.");
    if (a.mime == "application/pdf") {
        // The PDF line names the kind first and the media type after the size.
        return "- " + a.name + " (PDF, " + attachment_size_text(a.size) + ", " + a.mime + ") at " + a.path +
               " - a document, saved on disk. Extracting its text is often awkward; `take_screenshot` with this path "
               "opens it and captures real pixels, which is usually the fastest way to read it.\n";
    }
    if (auto place = office_text_location(a.name))
        return plain_line(a, "an Office file, which is really a ZIP of XML. Its text can be read without any extra "
                             "tools: print " + std::string(*place) +
                                 " from the ZIP with unzip (for example `unzip -p report.docx word/document.xml`).");
    if (is_old_office_file(a.name)) return plain_line(a, k_old_office_code);
    return plain_line(a, "read it from that path.");
}

}  // namespace

std::optional<std::string> inline_image_data_url(const Attachment& attachment) {
    if (!image_fits_inline(attachment)) return std::nullopt;
    if (attachment.size <= k_inline_image_bytes) {
        if (attachment.preview_data_url) return attachment.preview_data_url;
        auto bytes = files::read_file(attachment.path);
        if (!bytes) return std::nullopt;
        return images::data_url(attachment.mime, *bytes);
    }
    auto bytes = files::read_file(attachment.path);
    if (!bytes) return std::nullopt;
    auto url = images::fitting_jpeg_data_url(*bytes, k_inline_jpeg_sides, k_inline_jpeg_qualities,
                                             k_inline_base64_chars);
    if (!url) return std::nullopt;
    return std::move(*url);
}

std::string build_attachment_note(std::span<const Attachment> attachments, const std::vector<bool>& sent_inline,
                                  bool chat_side) {
    if (attachments.empty()) return {};
    std::string note = "\n\n[Attached files]\n";
    for (std::size_t i = 0; i < attachments.size(); ++i) {
        const Attachment& a = attachments[i];
        if (a.kind == "image")
            note += image_line(a, i < sent_inline.size() && sent_inline[i]);
        else if (a.kind == "video")
            note += kind_line(a, "video",
                              "saved on disk. Watch it with `watch_video`: it returns a contact sheet of frames "
                              "already shown to you, with a legend of the frame times. Never extract frames by hand "
                              "with ffmpeg.");
        else if (a.kind == "audio")
            note += kind_line(a, "audio", "saved on disk; you cannot listen to it.");
        else
            note += document_line(a, chat_side);
    }
    return note;
}

std::pair<std::string, std::vector<std::string>> attach_files(std::span<const Attachment> attachments,
                                                              bool chat_side) {
    if (attachments.empty()) return {};
    std::vector<Attachment> copies(attachments.begin(), attachments.end());
    auto pictures = std::make_shared<std::promise<std::vector<std::optional<std::string>>>>();
    auto ready = pictures->get_future();
    runtime::spawn_blocking([pictures, copies = std::move(copies)] {
        std::vector<std::optional<std::string>> urls;
        urls.reserve(copies.size());
        for (const auto& a : copies) urls.push_back(inline_image_data_url(a));
        pictures->set_value(std::move(urls));
    });
    const std::vector<std::optional<std::string>> urls = ready.get();

    std::vector<std::string> images;
    std::vector<bool> sent(urls.size(), false);
    for (std::size_t i = 0; i < urls.size(); ++i)
        if (urls[i]) {
            images.push_back(*urls[i]);
            sent[i] = true;
        }
    return {build_attachment_note(attachments, sent, chat_side), std::move(images)};
}

}  // namespace brind::agent
