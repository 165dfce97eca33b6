#include "docs/pdf_pictures.hpp"

#include <vector>

namespace brind::docs {
namespace {

enum class PictureColor { gray, rgb, cmyk, indexed };

// Indexes are one byte, so no palette entry past the 256th can ever be used.
constexpr std::size_t k_palette_bytes = 256 * 3;

std::int64_t int_entry(QPDFObjectHandle dict, const char* key) {
    QPDFObjectHandle v = dict.getKey(key);
    return v.isInteger() ? v.getIntValue() : 0;
}

std::vector<std::string> filter_names(QPDFObjectHandle dict) {
    std::vector<std::string> out;
    QPDFObjectHandle filter = dict.getKey("/Filter");
    if (filter.isName()) {
        out.push_back(filter.getName());
    } else if (filter.isArray()) {
        for (int i = 0, n = filter.getArrayNItems(); i < n; ++i) {
            QPDFObjectHandle item = filter.getArrayItem(i);
            if (item.isName()) out.push_back(item.getName());
        }
    }
    return out;
}

bool accepted_picture_filter(const std::string& name) {
    static constexpr std::string_view k_names[] = {"/FlateDecode",    "/Fl",  "/LZWDecode",      "/ASCII85Decode",
                                                   "/ASCIIHexDecode", "/AHx", "/RunLengthDecode"};
    for (std::string_view n : k_names)
        if (name == n) return true;
    return false;
}

std::optional<raster::Image> decode_jpeg(const std::string& bytes) {
    // The page is written at most 1600 pixels on its longer side, so the decoder may scale a
    // large scan down itself; the bound on the declared size is the dictionary's own.
    raster::DecodeOptions options;
    options.max_pixels = std::uint64_t(k_max_picture_side) * std::uint64_t(k_max_picture_side);
    options.needed_side = 1600;
    auto image = raster::decode(bytes, options);
    if (!image) return std::nullopt;
    return std::move(*image);
}

struct Colour {
    PictureColor kind = PictureColor::gray;
    std::vector<std::array<std::uint8_t, 3>> palette;
};

std::optional<Colour> colour_of(QPDFObjectHandle dict) {
    Colour c;
    QPDFObjectHandle cs = dict.getKey("/ColorSpace");
    if (cs.isNull()) return c;
    if (cs.isName()) {
        const std::string n = cs.getName();
        c.kind = n == "/DeviceGray" ? PictureColor::gray : n == "/DeviceCMYK" ? PictureColor::cmyk : PictureColor::rgb;
        return c;
    }
    c.kind = PictureColor::rgb;
    if (!cs.isArray() || cs.getArrayNItems() == 0 || !cs.getArrayItem(0).isName()) return c;
    const std::string family = cs.getArrayItem(0).getName();
    if (family == "/CalGray") {
        c.kind = PictureColor::gray;
    } else if (family == "/ICCBased") {
        QPDFObjectHandle profile = cs.getArrayNItems() > 1 ? cs.getArrayItem(1) : QPDFObjectHandle::newNull();
        if (profile.isStream()) {
            QPDFObjectHandle n = profile.getDict().getKey("/N");
            if (n.isInteger() && n.getIntValue() == 1) c.kind = PictureColor::gray;
            if (n.isInteger() && n.getIntValue() == 4) c.kind = PictureColor::cmyk;
        }
    } else if (family == "/Indexed") {
        if (cs.getArrayNItems() < 4) return std::nullopt;
        auto table = pdf_object_bytes(cs.getArrayItem(3), k_palette_bytes);
        if (!table) return std::nullopt;
        QPDFObjectHandle base = cs.getArrayItem(1);
        const auto* t = reinterpret_cast<const std::uint8_t*>(table->data());
        if (base.isName() && base.getName() == "/DeviceGray") {
            for (std::size_t i = 0; i < table->size() && i < 256; ++i)
                c.palette.push_back({t[i], t[i], t[i]});
        } else {
            for (std::size_t i = 0; i + 2 < table->size(); i += 3)
                c.palette.push_back({t[i], t[i + 1], t[i + 2]});
        }
        c.kind = PictureColor::indexed;
    }
    return c;
}

std::size_t samples_needed(PictureColor kind, int bits, std::uint32_t w, std::uint32_t h) {
    if (bits == 1) return std::size_t(h) * ((std::size_t(w) + 7) / 8);
    const std::size_t pixels = std::size_t(w) * std::size_t(h);
    switch (kind) {
        case PictureColor::rgb: return pixels * 3;
        case PictureColor::cmyk: return pixels * 4;
        default: return pixels;
    }
}

std::optional<raster::Image> from_samples(const std::string& samples, const Colour& colour, int bits, bool invert,
                                          std::uint32_t w, std::uint32_t h) {
    const std::size_t need = samples_needed(colour.kind, bits, w, h);
    if (samples.size() < need) return std::nullopt;
    const auto* s = reinterpret_cast<const std::uint8_t*>(samples.data());
    const std::size_t pixels = std::size_t(w) * std::size_t(h);
    raster::Image img;
    img.width = w;
    img.height = h;
    if (bits == 1) {
        img.layout = raster::Layout::rgb;
        img.pixels.resize(pixels * 3);
        const std::size_t row = (std::size_t(w) + 7) / 8;
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                unsigned bit = (s[y * row + x / 8] >> (7 - x % 8)) & 1u;
                if (invert) bit ^= 1u;
                std::array<std::uint8_t, 3> px;
                if (colour.kind == PictureColor::indexed && bit < colour.palette.size()) px = colour.palette[bit];
                else px = bit ? std::array<std::uint8_t, 3>{255, 255, 255} : std::array<std::uint8_t, 3>{0, 0, 0};
                std::copy(px.begin(), px.end(), img.at(x, y));
            }
        return img;
    }
    switch (colour.kind) {
        case PictureColor::gray:
            img.layout = raster::Layout::grey;
            img.pixels.assign(s, s + pixels);
            return img;
        case PictureColor::rgb:
            img.layout = raster::Layout::rgb;
            img.pixels.assign(s, s + pixels * 3);
            return img;
        case PictureColor::cmyk:
            img.layout = raster::Layout::rgb;
            img.pixels.resize(pixels * 3);
            for (std::size_t i = 0; i < pixels; ++i) {
                const unsigned k = 255u - s[4 * i + 3];
                for (int ch = 0; ch < 3; ++ch)
                    img.pixels[3 * i + ch] = static_cast<std::uint8_t>((255u - s[4 * i + ch]) * k / 255u);
            }
            return img;
        case PictureColor::indexed:
            if (colour.palette.empty()) return std::nullopt;
            img.layout = raster::Layout::rgb;
            img.pixels.resize(pixels * 3);
            for (std::size_t i = 0; i < pixels; ++i) {
                const std::array<std::uint8_t, 3> px =
                    s[i] < colour.palette.size() ? colour.palette[s[i]] : std::array<std::uint8_t, 3>{255, 255, 255};
                std::copy(px.begin(), px.end(), img.pixels.data() + 3 * i);
            }
            return img;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> decode_ascii_hex(std::string_view bytes) {
    std::string out;
    int high = -1;
    for (char ch : bytes) {
        if (ch == '\t' || ch == '\n' || ch == '\f' || ch == '\r' || ch == ' ') continue;
        if (ch == '>') break;
        int v;
        if (ch >= '0' && ch <= '9') v = ch - '0';
        else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
        else return std::nullopt;
        if (high < 0) {
            high = v;
        } else {
            out += static_cast<char>((high << 4) | v);
            high = -1;
        }
    }
    if (high >= 0) out += static_cast<char>(high << 4);
    return out;
}

std::optional<std::string> pdf_object_bytes(QPDFObjectHandle object, std::size_t limit) {
    if (object.isString()) return object.getStringValue().substr(0, limit);
    if (!object.isStream()) return std::nullopt;
    if (auto decoded = decoded_stream_bytes(object, limit)) return decoded;
    return raw_stream_bytes(object).substr(0, limit);
}

std::optional<raster::Image> decode_pdf_image(QPDFObjectHandle stream, std::uint32_t width, std::uint32_t height) {
    QPDFObjectHandle dict = stream.getDict();
    const std::vector<std::string> filters = filter_names(dict);
    const bool jpeg = std::any_of(filters.begin(), filters.end(),
                                  [](const std::string& f) { return f == "/DCTDecode" || f == "/DCT"; });
    if (jpeg) {
        if (filters.size() == 1) return decode_jpeg(raw_stream_bytes(stream));
        // The JPEG inside other filters is no larger than the file it came from.
        if (auto inner = decoded_stream_bytes(stream, k_pdf_max_bytes))
            if (auto image = decode_jpeg(*inner)) return image;
        return decode_jpeg(raw_stream_bytes(stream));
    }
    for (const std::string& f : filters)
        if (!accepted_picture_filter(f)) return std::nullopt;

    QPDFObjectHandle bpc = dict.getKey("/BitsPerComponent");
    const std::int64_t bits = bpc.isInteger() ? bpc.getIntValue() : 8;
    if (bits != 1 && bits != 8) return std::nullopt;
    auto colour = colour_of(dict);
    if (!colour) return std::nullopt;
    QPDFObjectHandle decode = dict.getKey("/Decode");
    const bool invert = decode.isArray() && decode.getArrayNItems() > 0 && decode.getArrayItem(0).isInteger() &&
                        decode.getArrayItem(0).getIntValue() == 1;

    const std::size_t need = samples_needed(colour->kind, int(bits), width, height);
    std::optional<std::string> samples;
    if (filters.empty()) {
        samples = raw_stream_bytes(stream);
    } else if (filters.size() == 1 && (filters[0] == "/ASCIIHexDecode" || filters[0] == "/AHx")) {
        samples = decode_ascii_hex(raw_stream_bytes(stream));
    } else {
        samples = decoded_stream_bytes(stream, need);
    }
    if (!samples) return std::nullopt;
    return from_samples(*samples, *colour, int(bits), invert, width, height);
}

void find_largest_image(QPDFObjectHandle resources, int depth, LargestPicture& largest) {
    if (depth >= k_max_form_depth) return;
    QPDFObjectHandle xobjects = resources.getKey("/XObject");
    if (!xobjects.isDictionary()) return;
    for (auto& [name, value] : xobjects.ditems()) {
        (void)name;
        if (!value.isStream()) continue;
        QPDFObjectHandle dict = value.getDict();
        QPDFObjectHandle subtype = dict.getKey("/Subtype");
        if (!subtype.isName()) continue;
        if (subtype.getName() == "/Image") {
            QPDFObjectHandle mask = dict.getKey("/ImageMask");
            if (mask.isBool() && mask.getBoolValue()) continue;
            const std::int64_t w = int_entry(dict, "/Width");
            const std::int64_t h = int_entry(dict, "/Height");
            if (w < 1 || w > k_max_picture_side || h < 1 || h > k_max_picture_side) continue;
            const std::uint64_t area = std::uint64_t(w) * std::uint64_t(h);
            if (largest.picture && area <= largest.area) continue;
            if (auto picture = decode_pdf_image(value, std::uint32_t(w), std::uint32_t(h))) {
                largest.picture = std::move(picture);
                largest.area = area;
            }
        } else if (subtype.getName() == "/Form") {
            QPDFObjectHandle form_resources = dict.getKey("/Resources");
            if (form_resources.isDictionary()) find_largest_image(form_resources, depth + 1, largest);
        }
    }
}

}  // namespace brind::docs
