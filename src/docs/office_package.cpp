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

std::string package_rels(std::string_view target) {
    std::string out(k_xml_decl);
    out += "<Relationships xmlns=\"";
    out += k_ns_package_rels;
    out += "\"><Relationship Id=\"rId1\" Type=\"";
    out += k_ns_office_rels;
    out += "/officeDocument\" Target=\"";
    out += target;
    out += "\"/></Relationships>";
    return out;
}

Result<std::string> zip_package(const std::vector<PackagePart>& parts) {
    zip::ZipWriter writer;
    const zip::EntryOptions options;
    for (const auto& part : parts) TRY(zip::write_zip_entry(writer, options, part.name, part.bytes));
    return writer.finish();
}

}  // namespace brind::docs
