#include "platform/zip_writer.hpp"

#include <zlib.h>

#include <sys/stat.h>

#include <algorithm>

namespace brind::zip {

namespace {

constexpr std::uint16_t k_version = 20;  // 2.0: deflate, no ZIP64
constexpr std::uint16_t k_made_by_unix = (3 << 8) | k_version;
constexpr std::uint16_t k_method_deflate = 8;

void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void set32(std::string& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

struct ZipWriter::Stream {
    z_stream z{};
};

void ZipWriter::StreamDeleter::operator()(Stream* s) const {
    deflateEnd(&s->z);
    delete s;
}

Error ZipWriter::failed(std::string message) {
    error_ = message;
    stream_.reset();
    return Error(std::move(message));
}

Result<void> ZipWriter::check_size() const {
    if (out_.size() > limits_.max_bytes)
        return fail("the archive is over 4 GiB, too large for a ZIP file");
    return {};
}

Result<void> ZipWriter::start_entry(std::string_view name, const EntryOptions& options) {
    if (!error_.empty()) return fail(error_);
    if (done_) return fail("the archive is already finished");
    TRY(end_entry());
    if (entries_.size() >= limits_.max_entries)
        return fail(failed("the archive has too many entries for a ZIP file"));
    if (name.empty() || name.size() > 0xFFFF) return fail(failed("a ZIP entry name must be 1 to 65,535 bytes"));

    auto stream = std::unique_ptr<Stream, StreamDeleter>(new Stream);
    if (deflateInit2(&stream->z, options.level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        // A failed init leaves nothing to end.
        delete stream.release();
        return fail(failed("the compressor could not start"));
    }
    stream_ = std::move(stream);

    Entry entry;
    entry.name = std::string(name);
    entry.options = options;
    entry.offset = out_.size();
    put32(out_, 0x04034b50);
    put16(out_, k_version);
    put16(out_, 0);  // flags
    put16(out_, k_method_deflate);
    put16(out_, options.dos_time);
    put16(out_, options.dos_date);
    put32(out_, 0);  // CRC-32, sizes: filled in when the entry ends
    put32(out_, 0);
    put32(out_, 0);
    put16(out_, static_cast<std::uint16_t>(name.size()));
    put16(out_, 0);  // no extra field
    out_.append(name);
    entries_.push_back(std::move(entry));
    open_ = true;
    if (auto ok = check_size(); !ok) return fail(failed(ok.error().message()));
    return {};
}

Result<void> ZipWriter::deflate_into(const unsigned char* data, std::size_t size, bool last) {
    auto& z = stream_->z;
    unsigned char buffer[64 * 1024];
    // zlib counts in 32-bit units; feed large inputs in slices.
    do {
        const std::size_t slice = std::min<std::size_t>(size, 1u << 30);
        z.next_in = const_cast<unsigned char*>(data);
        z.avail_in = static_cast<uInt>(slice);
        const int flush = (last && slice == size) ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        do {
            z.next_out = buffer;
            z.avail_out = sizeof buffer;
            rc = deflate(&z, flush);
            if (rc == Z_STREAM_ERROR) return fail(failed("the compressor failed"));
            const std::size_t produced = sizeof buffer - z.avail_out;
            out_.append(reinterpret_cast<const char*>(buffer), produced);
            entries_.back().compressed += produced;
            TRY(check_size());
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
        data += slice;
        size -= slice;
    } while (size > 0);
    return {};
}

Result<void> ZipWriter::write(std::string_view bytes) {
    if (!error_.empty()) return fail(error_);
    if (!open_) return fail("no ZIP entry is open");
    auto& entry = entries_.back();
    entry.size += bytes.size();
    if (entry.size > limits_.max_bytes) return fail(failed("a ZIP entry is over 4 GiB, too large for a ZIP file"));
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t left = bytes.size();
    while (left > 0) {
        const std::size_t slice = std::min<std::size_t>(left, 1u << 30);
        entry.crc = static_cast<std::uint32_t>(crc32(entry.crc, data, static_cast<uInt>(slice)));
        data += slice;
        left -= slice;
    }
    if (auto ok = deflate_into(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), false); !ok)
        return fail(failed(ok.error().message()));
    return {};
}

Result<void> ZipWriter::end_entry() {
    if (!open_) return {};
    open_ = false;
    if (auto ok = deflate_into(nullptr, 0, true); !ok) return fail(failed(ok.error().message()));
    stream_.reset();
    const auto& entry = entries_.back();
    set32(out_, entry.offset + 14, entry.crc);
    set32(out_, entry.offset + 18, static_cast<std::uint32_t>(entry.compressed));
    set32(out_, entry.offset + 22, static_cast<std::uint32_t>(entry.size));
    return {};
}

Result<std::string> ZipWriter::finish() {
    if (!error_.empty()) return fail(error_);
    if (done_) return fail("the archive is already finished");
    TRY(end_entry());
    const std::uint64_t directory_at = out_.size();
    for (const auto& e : entries_) {
        put32(out_, 0x02014b50);
        put16(out_, k_made_by_unix);
        put16(out_, k_version);
        put16(out_, 0);
        put16(out_, k_method_deflate);
        put16(out_, e.options.dos_time);
        put16(out_, e.options.dos_date);
        put32(out_, e.crc);
        put32(out_, static_cast<std::uint32_t>(e.compressed));
        put32(out_, static_cast<std::uint32_t>(e.size));
        put16(out_, static_cast<std::uint16_t>(e.name.size()));
        put16(out_, 0);  // extra field
        put16(out_, 0);  // comment
        put16(out_, 0);  // disk
        put16(out_, 0);  // internal attributes
        put32(out_, static_cast<std::uint32_t>(S_IFREG | (e.options.unix_mode & 07777)) << 16);
        put32(out_, static_cast<std::uint32_t>(e.offset));
        out_.append(e.name);
    }
    const std::uint64_t directory_size = out_.size() - directory_at;
    put32(out_, 0x06054b50);
    put16(out_, 0);
    put16(out_, 0);
    put16(out_, static_cast<std::uint16_t>(entries_.size()));
    put16(out_, static_cast<std::uint16_t>(entries_.size()));
    put32(out_, static_cast<std::uint32_t>(directory_size));
    put32(out_, static_cast<std::uint32_t>(directory_at));
    put16(out_, 0);  // comment
    if (auto ok = check_size(); !ok) return fail(failed(ok.error().message()));
    done_ = true;
    return std::move(out_);
}

Result<void> write_zip_entry(ZipWriter& writer, const EntryOptions& options, std::string_view name,
                             std::string_view bytes) {
    TRY(writer.start_entry(name, options));
    return writer.write(bytes);
}

}  // namespace brind::zip
