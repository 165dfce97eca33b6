#include "platform/zip_reader.hpp"

#include <zip.h>

#include <algorithm>

namespace brind::zip {

struct ZipReader::Handle {
    zip_t* archive = nullptr;
    ~Handle() {
        if (archive) zip_discard(archive);
    }
};

namespace {

std::string libzip_text(zip_error_t* error) {
    std::string text = zip_error_strerror(error);
    zip_error_fini(error);
    return text;
}

std::string archive_error_text(zip_t* archive) {
    const char* text = zip_strerror(archive);
    return text ? text : "unknown ZIP error";
}

}  // namespace

ZipReader::ZipReader(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
ZipReader::ZipReader(ZipReader&&) noexcept = default;
ZipReader& ZipReader::operator=(ZipReader&&) noexcept = default;
ZipReader::~ZipReader() = default;

Result<ZipReader> ZipReader::open(std::string_view bytes) {
    zip_error_t error;
    zip_error_init(&error);
    // libzip rejects a null buffer even when it is empty.
    static const char empty = 0;
    zip_source_t* source = zip_source_buffer_create(bytes.empty() ? &empty : bytes.data(), bytes.size(), 0, &error);
    if (!source) return fail(libzip_text(&error));
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
        zip_source_free(source);
        return fail(libzip_text(&error));
    }
    zip_error_fini(&error);
    auto handle = std::make_unique<Handle>();
    handle->archive = archive;
    ZipReader reader(std::move(handle));
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    reader.names_.reserve(std::size_t(std::max<zip_int64_t>(count, 0)));
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(archive, zip_uint64_t(i), ZIP_FL_ENC_RAW);
        reader.names_.emplace_back(name ? name : "");
    }
    return reader;
}

std::optional<std::size_t> ZipReader::find(std::string_view name) const {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    const zip_int64_t index = zip_name_locate(handle_->archive, std::string(name).c_str(), ZIP_FL_ENC_RAW);
    if (index < 0) return std::nullopt;
    return std::size_t(index);
}

Result<std::string> ZipReader::read(std::size_t index, std::size_t max_bytes) const {
    zip_t* archive = handle_->archive;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0) return fail(archive_error_text(archive));
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
        return fail("compression method " + std::to_string(st.comp_method) + " is not read");
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
        return fail("the entry is encrypted");
    zip_file_t* file = zip_fopen_index(archive, index, 0);
    if (!file) return fail(archive_error_text(archive));
    std::string out;
    constexpr std::size_t k_chunk = 1 << 16;
    while (out.size() < max_bytes) {
        const std::size_t want = std::min(k_chunk, max_bytes - out.size());
        const std::size_t at = out.size();
        out.resize(at + want);
        const zip_int64_t n = zip_fread(file, out.data() + at, want);
        if (n < 0) {
            std::string text = zip_file_strerror(file);
            zip_fclose(file);
            return fail(std::move(text));
        }
        out.resize(at + std::size_t(n));
        if (n == 0) break;
    }
    zip_fclose(file);
    return out;
}

}  // namespace brind::zip
