#include "docs/office_package.hpp"

#include "platform/zip_writer.hpp"

namespace brind::docs {

std::string content_types_head() {
    std::string out(k_xml_decl);
    out += "<Types xmlns=\"";
    out += k_ns_content_types;
    out += "\"><Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
           "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
    return out;
}

std::string content_override(std::string_view part, std::string_view type) {
    return "<Override PartName=\"" + std::string(part) + "\" ContentType=\"" + std::string(type) + "\"/>";
}

std::string relationships_part(std::string_view body) {
    std::string out(k_xml_decl);
    out += "<Relationships xmlns=\"" + std::string(k_ns_package_rels) + "\">";
    out += body;
    out += "</Relationships>";
    return out;
}

std::string relationship(std::string_view id, std::string_view type, std::string_view target) {
    return "<Relationship Id=\"" + std::string(id) + "\" Type=\"" + std::string(k_ns_office_rels) + "/" +
           std::string(type) + "\" Target=\"" + std::string(target) + "\"/>";
}

std::string package_rels(std::string_view target) {
    return relationships_part(relationship("rId1", "officeDocument", target));
}

Result<std::string> zip_package(const std::vector<PackagePart>& parts) {
    zip::ZipWriter writer;
    const zip::EntryOptions options;
    for (const auto& part : parts) TRY(zip::write_zip_entry(writer, options, part.name, part.bytes));
    return writer.finish();
}

}  // namespace brind::docs
