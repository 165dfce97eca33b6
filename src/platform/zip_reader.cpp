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

namespace {

// Why an entry is not read: a compression method other than store or deflate, encryption, or
// no checksum to check it against; nothing when it can be read.
std::optional<std::string> unreadable_entry(const zip_stat_t& st) {
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)
        return "compression method " + std::to_string(st.comp_method) + " is not read";
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
        return "the entry is encrypted";
    if (!(st.valid & ZIP_STAT_CRC)) return "the entry has no checksum";
    return std::nullopt;
}

// The bytes of one entry as they come out of its packed data, stored or deflated.
class EntryBytes {
public:
    EntryBytes(zip_file_t* file, bool deflated) : file_(file), deflated_(deflated), stream_end_(!deflated) {}
    EntryBytes(const EntryBytes&) = delete;
    EntryBytes& operator=(const EntryBytes&) = delete;
    ~EntryBytes() {
        if (started_) inflateEnd(&z_);
    }

    Result<void> start() {
        if (deflated_ && inflateInit2(&z_, -MAX_WBITS) != Z_OK) return fail("zlib could not start");
        started_ = deflated_;
        return {};
    }

    // Writes up to `want` bytes at `into`; answers how many.
    Result<std::size_t> next(char* into, std::size_t want) {
        if (!deflated_) {
            const zip_int64_t n = zip_fread(file_, into, want);
            if (n < 0) return fail(zip_file_strerror(file_));
            if (n == 0) input_done_ = true;
            return std::size_t(n);
        }
        if (z_.avail_in == 0 && !input_done_) {
            const zip_int64_t n = zip_fread(file_, packed_.data(), packed_.size());
            if (n < 0) return fail(zip_file_strerror(file_));
            if (n == 0) input_done_ = true;
            z_.next_in = reinterpret_cast<Bytef*>(packed_.data());
            z_.avail_in = uInt(n);
        }
        z_.next_out = reinterpret_cast<Bytef*>(into);
        z_.avail_out = uInt(want);
        const int r = inflate(&z_, Z_NO_FLUSH);
        const std::size_t got = want - z_.avail_out;
        if (r == Z_STREAM_END) stream_end_ = true;
        else if (r == Z_BUF_ERROR && input_done_ && got == 0) return fail("the compressed data ends early");
        else if (r != Z_OK && r != Z_BUF_ERROR) return fail("the compressed data is corrupt");
        return got;
    }

    // The whole entry is out.
    bool ended() const { return deflated_ ? stream_end_ : input_done_; }
    // The deflated data reached its end mark (stored data has none to reach).
    bool stream_ended() const { return stream_end_; }

private:
    zip_file_t* file_;
    const bool deflated_;
    z_stream z_{};
    bool started_ = false;
    std::string packed_ = std::string(1 << 16, '\0');
    bool stream_end_;
    bool input_done_ = false;
};

}  // namespace

Result<std::string> ZipReader::read(std::size_t index, std::size_t max_bytes) const {
    zip_t* archive = handle_->archive;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0) return fail(archive_error_text(archive));
    if (auto why = unreadable_entry(st)) return fail(std::move(*why));
    // libzip checks the local header and hands over the packed bytes; zlib inflates them here,
    // many times faster than libzip's own layers, and only as far as the caller's cap.
    zip_file_t* file = zip_fopen_index(archive, index, ZIP_FL_COMPRESSED);
    if (!file) return fail(archive_error_text(archive));
    struct Close {
        zip_file_t* f;
        ~Close() { zip_fclose(f); }
    } close_file{file};
    EntryBytes bytes(file, st.comp_method == ZIP_CM_DEFLATE);
    TRY(bytes.start());
    std::string out;
    // The declared size only spares reallocations; what comes out is still capped by the caller.
    if (st.valid & ZIP_STAT_SIZE) out.reserve(std::min<std::size_t>(st.size, max_bytes));
    uLong crc = crc32(0L, Z_NULL, 0);
    while (out.size() < max_bytes) {
        const std::size_t want = std::min<std::size_t>(1 << 20, max_bytes - out.size());
        const std::size_t at = out.size();
        // Grown without zero-filling: inflate or the read writes every byte that is kept.
        out.resize_and_overwrite(at + want, [](char*, std::size_t n) { return n; });
        const std::size_t got = TRY(bytes.next(out.data() + at, want));
        crc = crc32(crc, reinterpret_cast<const Bytef*>(out.data() + at), uInt(got));
        out.resize(at + got);
        if (bytes.ended()) break;
    }
    // Stopped at the cap: the caller refuses the entry, so its end is never checked.
    if (out.size() >= max_bytes && !bytes.ended()) return out;
    if (!bytes.stream_ended()) return fail("the compressed data ends early");
    if (crc != st.crc) return fail("CRC error");
    return out;
}

}  // namespace brind::zip
