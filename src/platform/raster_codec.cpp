// PNG and JPEG reading and writing for raster.hpp, over libpng and libjpeg-turbo.
//
// Both libraries report a fault by calling back into us, and the callback leaves by longjmp
// to the setjmp of the function that started the work. So that nothing is lost or freed twice
// on that jump, every object the work changes lives behind a pointer made before the setjmp
// (the pointer itself never changes), and the callbacks themselves hold nothing that needs
// destroying.

#include "platform/raster.hpp"

#include <png.h>
// jpeglib.h needs FILE and size_t declared before it.
#include <cstdio>
#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>

namespace brind::raster {
namespace {

constexpr unsigned char k_png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// A progressive JPEG may hold any number of scans, each a pass over the whole picture; real
// files have a dozen. More than this is a file made to keep the decoder busy.
constexpr int k_max_jpeg_scans = 1000;

Error too_many_pixels(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels) {
    return Error("the picture is " + std::to_string(width) + "x" + std::to_string(height) + " pixels, more than " +
                 std::to_string(max_pixels) + " can be opened");
}

bool over_bound(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels) {
    return width != 0 && height > max_pixels / width;
}

// ---- PNG ----

// Deflate makes at most 1032 bytes of one: a picture whose compressed data is too short for its
// pixels is damaged, and is refused before its raster is made.
constexpr std::uint64_t k_deflate_ceiling = 1032;
constexpr std::uint64_t k_deflate_slack = 1024;

// The bytes of the IDAT chunks of the PNG file in `bytes`, as far as the file holds them.
std::uint64_t png_idat_bytes(std::string_view bytes) {
    const auto be32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    std::uint64_t total = 0;
    std::size_t at = sizeof k_png_signature;
    while (bytes.size() - at >= 8) {
        const std::uint64_t length = be32(at);
        const std::string_view type = bytes.substr(at + 4, 4);
        const std::uint64_t held = std::min<std::uint64_t>(length, bytes.size() - at - 8);
        if (type == "IDAT") total += held;
        if (type == "IEND" || held < length || bytes.size() - at - 8 - held < 4) break;
        at += std::size_t(8 + length + 4);
    }
    return total;
}

// Whether the inflated data of the file's IDAT chunks could hold `width` x `height` samples of
// `bits` bits a pixel (the filter bytes and interlacing only add to what is needed).
bool png_data_can_hold(std::string_view bytes, std::uint64_t width, std::uint64_t height, std::uint64_t bits) {
    const std::uint64_t needed_bits = width * height * bits;  // under the pixel bound, so no overflow
    return needed_bits / 8 <= png_idat_bytes(bytes) * k_deflate_ceiling + k_deflate_slack;
}

struct PngSource {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    std::size_t at = 0;
};

struct PngFault {
    char text[200] = {};
};

void png_fault(png_structp png, png_const_charp message) {
    auto* fault = static_cast<PngFault*>(png_get_error_ptr(png));
    std::snprintf(fault->text, sizeof fault->text, "%s", message ? message : "unknown fault");
    png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

void png_read_bytes(png_structp png, png_bytep out, std::size_t count) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    if (source->size - source->at < count) png_error(png, "the file ends early");
    std::memcpy(out, source->data + source->at, count);
    source->at += count;
}

void png_write_bytes(png_structp png, png_bytep data, std::size_t count) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), count);
}

void png_flush_nothing(png_structp) {}

struct PngRead {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngSource source;
    PngFault fault;
    Image image;
    std::vector<png_bytep> rows;
    Size size;
    bool refused = false;  // over the pixel bound
    ~PngRead() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Reads the header, and the pixels unless `header_only`; sets `refused` over the bound.
bool png_read_into(PngRead& r, std::uint64_t max_pixels, bool header_only) {
    png_set_read_fn(r.png, &r.source, png_read_bytes);
    png_read_info(r.png, r.info);
    r.size = {png_get_image_width(r.png, r.info), png_get_image_height(r.png, r.info)};
    if (header_only) return true;
    if (over_bound(r.size.width, r.size.height, max_pixels)) {
        r.refused = true;
        return false;
    }
    const int depth = png_get_bit_depth(r.png, r.info);
    const int type = png_get_color_type(r.png, r.info);
    if (!png_data_can_hold(std::string_view(reinterpret_cast<const char*>(r.source.data), r.source.size), r.size.width,
                           r.size.height, std::uint64_t(depth) * png_get_channels(r.png, r.info)))
        png_error(r.png, "the data is too short for the picture's size");
    // The exact 16-to-8 reduction: the simplified API would also gamma-convert.
    if (depth == 16) png_set_scale_16(r.png);
    if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r.png);
    if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(r.png);
    if (png_get_valid(r.png, r.info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(r.png);
    png_set_interlace_handling(r.png);
    png_read_update_info(r.png, r.info);
    const int channels = png_get_channels(r.png, r.info);
    if (channels < 1 || channels > 4 || png_get_bit_depth(r.png, r.info) != 8) png_error(r.png, "unexpected layout");
    r.image.width = r.size.width;
    r.image.height = r.size.height;
    r.image.layout = static_cast<Layout>(channels);
    if (png_get_rowbytes(r.png, r.info) != r.image.row_bytes()) png_error(r.png, "unexpected row size");
    r.image.pixels.resize(r.image.row_bytes() * r.image.height);
    r.rows.resize(r.image.height);
    for (std::uint32_t y = 0; y < r.image.height; ++y) r.rows[y] = r.image.pixels.data() + y * r.image.row_bytes();
    png_read_image(r.png, r.rows.data());
    return true;
}

Result<std::unique_ptr<PngRead>> png_open(std::string_view bytes, std::uint64_t max_pixels, bool header_only) {
    auto r = std::make_unique<PngRead>();
    r->source = {reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0};
    r->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r->fault, png_fault, png_quiet);
    if (!r->png) return fail("the PNG reader could not be set up");
    r->info = png_create_info_struct(r->png);
    if (!r->info) return fail("the PNG reader could not be set up");
    PngRead* const state = r.get();
    if (setjmp(png_jmpbuf(state->png))) return fail(Error("the PNG picture is damaged: " + std::string(state->fault.text)));
    if (!png_read_into(*state, max_pixels, header_only)) return fail(too_many_pixels(state->size.width, state->size.height, max_pixels));
    return r;
}

struct PngWrite {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngFault fault;
    std::string out;
    std::vector<png_bytep> rows;
    ~PngWrite() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

void png_write_from(PngWrite& w, const Image& image) {
    static constexpr int k_types[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                      PNG_COLOR_TYPE_RGB_ALPHA};
    png_set_write_fn(w.png, &w.out, png_write_bytes, png_flush_nothing);
    png_set_IHDR(w.png, w.info, image.width, image.height, 8, k_types[image.channels()], PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(w.png, w.info);
    w.rows.resize(image.height);
    for (std::uint32_t y = 0; y < image.height; ++y)
        w.rows[y] = const_cast<png_bytep>(image.pixels.data() + y * image.row_bytes());
    png_write_image(w.png, w.rows.data());
    png_write_end(w.png, nullptr);
}

// ---- JPEG ----

struct JpegFault {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
    char text[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void jpeg_fault(j_common_ptr common) {
    auto* fault = reinterpret_cast<JpegFault*>(common->err);
    (*common->err->format_message)(common, fault->text);
    std::longjmp(fault->jump, 1);
}

// Warnings pass, except the two for data that ends early, the file or a scan: the library
// would fill the rest of the picture with grey and call it whole.
void jpeg_message(j_common_ptr common, int level) {
    if (level >= 0) return;
    if (common->err->msg_code == JWRN_JPEG_EOF || common->err->msg_code == JWRN_HIT_MARKER) jpeg_fault(common);
    ++common->err->num_warnings;
}

void jpeg_watch_scans(j_common_ptr common) {
    if (common->is_decompressor && reinterpret_cast<j_decompress_ptr>(common)->input_scan_number > k_max_jpeg_scans) {
        auto* fault = reinterpret_cast<JpegFault*>(common->err);
        std::snprintf(fault->text, sizeof fault->text, "more than %d scans", k_max_jpeg_scans);
        std::longjmp(fault->jump, 1);
    }
}

JpegFault* jpeg_fault_setup(JpegFault& fault) {
    jpeg_std_error(&fault.manager);
    fault.manager.error_exit = jpeg_fault;
    fault.manager.emit_message = jpeg_message;
    return &fault;
}

// Pillow's CMYK to RGB: each colour is (255 - k) less its ink's share of that.
std::uint8_t ink_to_light(int ink, int not_black) {
    const int t = ink * not_black + 128;
    return static_cast<std::uint8_t>(std::clamp(not_black - (((t >> 8) + t) >> 8), 0, 255));
}

struct JpegRead {
    jpeg_decompress_struct info{};
    JpegFault fault;
    jpeg_progress_mgr progress{};
    bool created = false;
    Image image;
    std::vector<std::uint8_t> row;
    Size size;
    bool refused = false;
    ~JpegRead() {
        if (created) jpeg_destroy_decompress(&info);
    }
};

bool jpeg_read_into(JpegRead& r, std::string_view bytes, const DecodeOptions& options, bool header_only) {
    const std::uint64_t max_pixels = options.max_pixels;
    jpeg_mem_src(&r.info, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    jpeg_read_header(&r.info, TRUE);
    r.size = {r.info.image_width, r.info.image_height};
    if (header_only) return true;
    if (over_bound(r.size.width, r.size.height, max_pixels)) {
        r.refused = true;
        return false;
    }
    const bool cmyk = r.info.jpeg_color_space == JCS_CMYK || r.info.jpeg_color_space == JCS_YCCK;
    const bool grey = r.info.jpeg_color_space == JCS_GRAYSCALE;
    r.info.out_color_space = cmyk ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_RGB;
    const std::uint64_t longest = std::max(r.size.width, r.size.height);
    if (options.needed_side > 0)
        for (const unsigned denominator : {8u, 4u, 2u})
            if ((longest + denominator - 1) / denominator >= options.needed_side) {
                r.info.scale_num = 1;
                r.info.scale_denom = denominator;
                break;
            }
    r.info.progress = &r.progress;
    r.progress.progress_monitor = jpeg_watch_scans;
    jpeg_start_decompress(&r.info);
    r.image.width = r.info.output_width;
    r.image.height = r.info.output_height;
    r.image.layout = grey ? Layout::grey : Layout::rgb;
    r.row.resize(std::size_t(r.image.width) * r.info.output_components);
    // Adobe's files store the inks inverted.
    const bool inverted = r.info.saw_Adobe_marker;
    // The raster grows with the rows decoded, so a header that claims far more than its data
    // holds costs only the rows before the data runs out.
    const std::size_t whole = r.image.row_bytes() * r.image.height;
    while (r.info.output_scanline < r.info.output_height) {
        const std::uint32_t y = r.info.output_scanline;
        const std::size_t needed = (std::size_t(y) + 1) * r.image.row_bytes();
        if (needed > r.image.pixels.capacity())
            r.image.pixels.reserve(std::min(whole, std::max(needed, r.image.pixels.capacity() * 2)));
        r.image.pixels.resize(needed);
        JSAMPROW target = cmyk ? r.row.data() : r.image.pixels.data() + y * r.image.row_bytes();
        if (jpeg_read_scanlines(&r.info, &target, 1) != 1) break;
        if (!cmyk) continue;
        std::uint8_t* out = r.image.pixels.data() + y * r.image.row_bytes();
        for (std::uint32_t x = 0; x < r.image.width; ++x) {
            int ink[4];
            for (int i = 0; i < 4; ++i) ink[i] = inverted ? 255 - r.row[x * 4 + i] : r.row[x * 4 + i];
            const int not_black = 255 - ink[3];
            for (int i = 0; i < 3; ++i) out[x * 3 + i] = ink_to_light(ink[i], not_black);
        }
    }
    r.image.pixels.resize(whole);
    jpeg_finish_decompress(&r.info);
    return true;
}

Result<std::unique_ptr<JpegRead>> jpeg_open(std::string_view bytes, const DecodeOptions& options, bool header_only) {
    auto r = std::make_unique<JpegRead>();
    JpegRead* const state = r.get();
    state->info.err = &jpeg_fault_setup(state->fault)->manager;
    if (setjmp(state->fault.jump)) return fail(Error("the JPEG picture is damaged: " + std::string(state->fault.text)));
    jpeg_create_decompress(&state->info);
    state->created = true;
    if (!jpeg_read_into(*state, bytes, options, header_only))
        return fail(too_many_pixels(state->size.width, state->size.height, options.max_pixels));
    return r;
}

struct JpegWrite {
    jpeg_compress_struct info{};
    JpegFault fault;
    bool created = false;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    ~JpegWrite() {
        if (created) jpeg_destroy_compress(&info);
        std::free(buffer);
    }
};

void jpeg_write_from(JpegWrite& w, const Image& image, int quality) {
    jpeg_mem_dest(&w.info, &w.buffer, &w.size);
    w.info.image_width = image.width;
    w.info.image_height = image.height;
    w.info.input_components = image.channels();
    w.info.in_color_space = image.layout == Layout::grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&w.info);
    jpeg_set_quality(&w.info, quality, TRUE);
    jpeg_start_compress(&w.info, TRUE);
    while (w.info.next_scanline < w.info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + w.info.next_scanline * image.row_bytes());
        jpeg_write_scanlines(&w.info, &row, 1);
    }
    jpeg_finish_compress(&w.info);
}

}  // namespace

std::optional<Format> sniff_format(std::string_view bytes) {
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), k_png_signature, 8) == 0) return Format::png;
    if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xD8 &&
        static_cast<unsigned char>(bytes[2]) == 0xFF)
        return Format::jpeg;
    return std::nullopt;
}

Result<Size> read_size(std::string_view bytes) {
    const auto format = sniff_format(bytes);
    if (!format) return fail("the picture is neither PNG nor JPEG");
    if (*format == Format::png) return TRY(png_open(bytes, k_max_pixels, true))->size;
    return TRY(jpeg_open(bytes, DecodeOptions{}, true))->size;
}

Result<Image> decode(std::string_view bytes, std::uint64_t max_pixels) {
    return decode(bytes, DecodeOptions{.max_pixels = max_pixels});
}

Result<Image> decode(std::string_view bytes, const DecodeOptions& options) {
    const auto format = sniff_format(bytes);
    if (!format) return fail("the picture is neither PNG nor JPEG");
    if (*format == Format::png) return std::move(TRY(png_open(bytes, options.max_pixels, false))->image);
    return std::move(TRY(jpeg_open(bytes, options, false))->image);
}

Result<std::string> encode_png(const Image& image) {
    if (image.empty()) return fail("an empty picture cannot be written");
    auto w = std::make_unique<PngWrite>();
    w->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w->fault, png_fault, png_quiet);
    if (!w->png) return fail("the PNG writer could not be set up");
    w->info = png_create_info_struct(w->png);
    if (!w->info) return fail("the PNG writer could not be set up");
    PngWrite* const state = w.get();
    if (setjmp(png_jmpbuf(state->png))) return fail(Error("the PNG picture could not be written: " + std::string(state->fault.text)));
    png_write_from(*state, image);
    return std::move(state->out);
}

Result<std::string> encode_jpeg(const Image& image, int quality) {
    if (image.empty()) return fail("an empty picture cannot be written");
    if (has_alpha(image.layout)) return fail("a JPEG picture has no transparency");
    auto w = std::make_unique<JpegWrite>();
    JpegWrite* const state = w.get();
    state->info.err = &jpeg_fault_setup(state->fault)->manager;
    if (setjmp(state->fault.jump)) return fail(Error("the JPEG picture could not be written: " + std::string(state->fault.text)));
    jpeg_create_compress(&state->info);
    state->created = true;
    jpeg_write_from(*state, image, std::clamp(quality, 1, 100));
    return std::string(reinterpret_cast<const char*>(state->buffer), state->size);
}

}  // namespace brind::raster
