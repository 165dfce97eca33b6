#pragma once
// A ZIP archive written into a growing buffer in memory. The bytes depend only on what is
// added: every entry carries the same fixed DOS time (1980-01-01 00:00:00, the earliest the
// format stores, written as fixed fields rather than turned through a time zone) and the same
// Unix permission bits, so one input always gives the same archive. Entries are deflated with
// zlib's raw deflate. There is no ZIP64 and no encryption: an archive that would need ZIP64
// is refused with an error rather than written broken.

#include "platform/result.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brind::zip {

// What an entry is stored with.
struct EntryOptions {
    int level = -1;                        // zlib's level; -1 is its default (6)
    std::uint32_t unix_mode = 0644;        // permission bits of a regular file
    std::uint16_t dos_time = 0;            // 00:00:00
    std::uint16_t dos_date = (1 << 5) | 1; // 1980-01-01
};

// Where the format without ZIP64 ends; tests pass smaller ones to reach the refusals.
struct Limits {
    std::size_t max_entries = 0xFFFF;
    std::uint64_t max_bytes = 0xFFFFFFFFull;
};

class ZipWriter {
public:
    ZipWriter() = default;
    explicit ZipWriter(Limits limits) : limits_(limits) {}

    // Ends the entry in progress, if any, and begins one named `name` (a path with "/").
    Result<void> start_entry(std::string_view name, const EntryOptions& options);
    // Appends bytes to the entry in progress.
    Result<void> write(std::string_view bytes);
    // Ends the last entry and writes the central directory; the archive's bytes. The writer
    // is spent afterwards.
    Result<std::string> finish();

private:
    struct Entry {
        std::string name;
        EntryOptions options;
        std::uint32_t crc = 0;
        std::uint64_t compressed = 0;
        std::uint64_t size = 0;
        std::uint64_t offset = 0;
    };
    Result<void> end_entry();
    Result<void> deflate_into(const unsigned char* data, std::size_t size, bool last);
    Result<void> check_size() const;
    Error failed(std::string message);

    Limits limits_;
    std::string out_;
    std::vector<Entry> entries_;
    bool open_ = false;
    bool done_ = false;
    std::string error_;
    struct Stream;
    struct StreamDeleter {
        void operator()(Stream* s) const;
    };
    std::unique_ptr<Stream, StreamDeleter> stream_;
};

// Starts an entry with `options` and writes all of `bytes` into it.
Result<void> write_zip_entry(ZipWriter& writer, const EntryOptions& options, std::string_view name,
                             std::string_view bytes);

}  // namespace brind::zip
