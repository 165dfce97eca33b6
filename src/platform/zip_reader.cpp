#include "platform/zip_reader.hpp"

#include <zip.h>
#include <zlib.h>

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
    if (!(st.valid & ZIP_STAT_CRC)) return fail("the entry has no checksum");
    // libzip checks the local header and hands over the packed bytes; zlib inflates them here,
    // many times faster than libzip's own layers, and only as far as the caller's cap.
    zip_file_t* file = zip_fopen_index(archive, index, ZIP_FL_COMPRESSED);
    if (!file) return fail(archive_error_text(archive));
    struct Close {
        zip_file_t* f;
        ~Close() { zip_fclose(f); }
    } close_file{file};
    const bool deflated = st.comp_method == ZIP_CM_DEFLATE;
    z_stream z{};
    if (deflated && inflateInit2(&z, -MAX_WBITS) != Z_OK) return fail("zlib could not start");
    struct End {
        z_stream* z;
        bool on;
        ~End() {
            if (on) inflateEnd(z);
        }
    } end_inflate{&z, deflated};
    std::string out;
    // The declared size only spares reallocations; what comes out is still capped by the caller.
    if (st.valid & ZIP_STAT_SIZE) out.reserve(std::min<std::size_t>(st.size, max_bytes));
    std::string packed(1 << 16, '\0');
    bool stream_end = !deflated;
    bool input_done = false;
    uLong crc = crc32(0L, Z_NULL, 0);
    while (out.size() < max_bytes) {
        if (deflated && z.avail_in == 0 && !input_done) {
            const zip_int64_t n = zip_fread(file, packed.data(), packed.size());
            if (n < 0) return fail(zip_file_strerror(file));
            if (n == 0) input_done = true;
            z.next_in = reinterpret_cast<Bytef*>(packed.data());
            z.avail_in = uInt(n);
        }
        const std::size_t want = std::min<std::size_t>(1 << 20, max_bytes - out.size());
        const std::size_t at = out.size();
        // Grown without zero-filling: inflate or the read writes every byte that is kept.
        out.resize_and_overwrite(at + want, [](char*, std::size_t n) { return n; });
        std::size_t got = 0;
        if (deflated) {
            z.next_out = reinterpret_cast<Bytef*>(out.data() + at);
            z.avail_out = uInt(want);
            const int r = inflate(&z, Z_NO_FLUSH);
            got = want - z.avail_out;
            if (r == Z_STREAM_END) stream_end = true;
            else if (r == Z_BUF_ERROR && input_done && got == 0) return fail("the compressed data ends early");
            else if (r != Z_OK && r != Z_BUF_ERROR) return fail("the compressed data is corrupt");
        } else {
            const zip_int64_t n = zip_fread(file, out.data() + at, want);
            if (n < 0) return fail(zip_file_strerror(file));
            got = std::size_t(n);
            if (n == 0) input_done = true;
        }
        crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data() + at), uInt(got));
        out.resize(at + got);
        if (deflated ? stream_end : input_done) break;
    }
    // Stopped at the cap: the caller refuses the entry, so its end is never checked.
    if (out.size() >= max_bytes && !(deflated ? stream_end : input_done)) return out;
    if (!stream_end && deflated) return fail("the compressed data ends early");
    if (crc != st.crc) return fail("CRC error");
    return out;
}

}  // namespace brind::zip
