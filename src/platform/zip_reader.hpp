#pragma once
// A ZIP archive read in place from a buffer the caller keeps alive (nothing is copied to disk).
// Only stored and deflated entries without encryption are read: any other method (libzip
// would also inflate bzip2, xz and zstd) or an encrypted entry is refused before it is opened,
// so what an untrusted archive can make us run stays small. An entry is streamed through a
// caller's cap, so a highly compressed entry costs at most one byte past that cap.

#include "platform/result.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brind::zip {

class ZipReader {
public:
    // The archive over `bytes`; the error is libzip's text (no end record, a multi-disk archive,
    // a bad central directory...).
    static Result<ZipReader> open(std::string_view bytes);

    ZipReader(ZipReader&&) noexcept;
    ZipReader& operator=(ZipReader&&) noexcept;
    ~ZipReader();

    // Entry names in central-directory order, as the archive holds them (raw bytes).
    const std::vector<std::string>& names() const { return names_; }
    // The index of the entry named exactly `name` (bytewise, case-sensitive).
    std::optional<std::size_t> find(std::string_view name) const;
    // The entry's unpacked bytes, read until its end or until `max_bytes` came out, whichever
    // is first, so a caller that passes its limit + 1 sees when an entry is larger. The
    // declared sizes play no part. Errors: a refused method or encryption, a bad local header,
    // corrupt compressed data, a checksum mismatch (checked when the end is reached).
    Result<std::string> read(std::size_t index, std::size_t max_bytes) const;

private:
    struct Handle;
    explicit ZipReader(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
    std::vector<std::string> names_;
};

}  // namespace brind::zip
