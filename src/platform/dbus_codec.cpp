// The message body codec: the Writer that appends a method call's or signal's arguments and
// the Reader that walks a reply's, each refusing what the wire format cannot carry.
#include "platform/dbus.hpp"

#include <dbus/dbus.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>

namespace brind::dbus {

namespace {

Error codec_reply_error(std::string_view what) { return make_error(k_error_bad_reply, what); }

bool codec_has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

// ---- Writer ----

struct Writer::State {
    Message* message = nullptr;
    std::deque<DBusMessageIter> stack;  // deque: element addresses stay put
};

Writer::Writer(Message& message) : state_(std::make_unique<State>()) {
    state_->message = &message;
    if (!message) {
        error_ = make_error(k_error_invalid_value, "the message could not be created");
        return;
    }
    state_->stack.emplace_back();
    dbus_message_iter_init_append(message.raw(), &state_->stack.back());
}

Writer::~Writer() {
    // Containers left open must be abandoned, or libdbus keeps the message locked.
    auto& st = state_->stack;
    while (st.size() > 1) {
        DBusMessageIter child = st.back();
        st.pop_back();
        dbus_message_iter_abandon_container(&st.back(), &child);
    }
}

void Writer::refuse(std::string_view why) {
    if (!error_) error_ = make_error(k_error_invalid_value, why);
    auto& st = state_->stack;
    while (st.size() > 1) {
        DBusMessageIter child = st.back();
        st.pop_back();
        dbus_message_iter_abandon_container(&st.back(), &child);
    }
}

Writer& Writer::string(std::string_view value) {
    if (!ok()) return *this;
    std::string s(value);
    if (codec_has_nul(s) || !dbus_validate_utf8(s.c_str(), nullptr)) {
        refuse("a text argument is not valid UTF-8 or holds a NUL");
        return *this;
    }
    const char* p = s.c_str();
    if (!dbus_message_iter_append_basic(&state_->stack.back(), DBUS_TYPE_STRING, &p)) refuse("out of memory");
    return *this;
}

Writer& Writer::object_path(std::string_view value) {
    if (!ok()) return *this;
    std::string s(value);
    if (codec_has_nul(s) || !dbus_validate_path(s.c_str(), nullptr)) {
        refuse("'" + s + "' is not a valid object path");
        return *this;
    }
    const char* p = s.c_str();
    if (!dbus_message_iter_append_basic(&state_->stack.back(), DBUS_TYPE_OBJECT_PATH, &p))
        refuse("out of memory");
    return *this;
}

Writer& Writer::boolean(bool value) {
    if (!ok()) return *this;
    dbus_bool_t b = value ? TRUE : FALSE;
    if (!dbus_message_iter_append_basic(&state_->stack.back(), DBUS_TYPE_BOOLEAN, &b)) refuse("out of memory");
    return *this;
}

Writer& Writer::uint32(std::uint32_t value) {
    if (!ok()) return *this;
    dbus_uint32_t v = value;
    if (!dbus_message_iter_append_basic(&state_->stack.back(), DBUS_TYPE_UINT32, &v)) refuse("out of memory");
    return *this;
}

namespace {
template <class T>
bool append_basic(DBusMessageIter* iter, int type, T value) {
    return dbus_message_iter_append_basic(iter, type, &value);
}
}  // namespace

Writer& Writer::int32(std::int32_t value) {
    if (ok() && !append_basic<dbus_int32_t>(&state_->stack.back(), DBUS_TYPE_INT32, value)) refuse("out of memory");
    return *this;
}

Writer& Writer::int64(std::int64_t value) {
    if (ok() && !append_basic<dbus_int64_t>(&state_->stack.back(), DBUS_TYPE_INT64, value)) refuse("out of memory");
    return *this;
}

Writer& Writer::uint64(std::uint64_t value) {
    if (ok() && !append_basic<dbus_uint64_t>(&state_->stack.back(), DBUS_TYPE_UINT64, value))
        refuse("out of memory");
    return *this;
}

Writer& Writer::float64(double value) {
    if (ok() && !append_basic<double>(&state_->stack.back(), DBUS_TYPE_DOUBLE, value)) refuse("out of memory");
    return *this;
}

Writer& Writer::bytes(std::string_view value) {
    open_array(DBUS_TYPE_BYTE_AS_STRING);
    if (!ok()) return *this;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(value.data());
    static const unsigned char empty = 0;
    if (!p) p = &empty;
    if (!dbus_message_iter_append_fixed_array(&state_->stack.back(), DBUS_TYPE_BYTE, &p,
                                              static_cast<int>(value.size()))) {
        refuse("out of memory");
        return *this;
    }
    return close();
}

Writer& Writer::string_array(const std::vector<std::string>& values) {
    open_array(DBUS_TYPE_STRING_AS_STRING);
    for (const auto& v : values) string(v);
    return close();
}

Writer& Writer::object_path_array(const std::vector<std::string>& values) {
    open_array(DBUS_TYPE_OBJECT_PATH_AS_STRING);
    for (const auto& v : values) object_path(v);
    return close();
}

Writer& Writer::string_dict(const std::map<std::string, std::string>& values) {
    open_array("{ss}");
    for (const auto& [k, v] : values) open_dict_entry().string(k).string(v).close();
    return close();
}

Writer& Writer::variant_string(std::string_view value) {
    return open_variant(DBUS_TYPE_STRING_AS_STRING).string(value).close();
}

Writer& Writer::variant_bytes(std::string_view value) { return open_variant("ay").bytes(value).close(); }

Writer& Writer::variant_string_dict(const std::map<std::string, std::string>& values) {
    return open_variant("a{ss}").string_dict(values).close();
}

Writer& Writer::string_variant_dict(const std::map<std::string, std::string>& values) {
    open_array("{sv}");
    for (const auto& [k, v] : values) open_dict_entry().string(k).variant_string(v).close();
    return close();
}

Writer& Writer::open(int type, const char* signature) {
    if (!ok()) return *this;
    DBusMessageIter child;
    if (!dbus_message_iter_open_container(&state_->stack.back(), type, signature, &child)) {
        refuse("out of memory");
        return *this;
    }
    state_->stack.push_back(child);
    return *this;
}

Writer& Writer::open_array(std::string_view element_signature) {
    std::string s(element_signature);
    // Dict entries are complete types only as array elements.
    if (!dbus_signature_validate_single(("a" + s).c_str(), nullptr)) {
        refuse("'" + s + "' is not a single complete type");
        return *this;
    }
    return open(DBUS_TYPE_ARRAY, s.c_str());
}

Writer& Writer::open_variant(std::string_view content_signature) {
    std::string s(content_signature);
    if (!dbus_signature_validate_single(s.c_str(), nullptr)) {
        refuse("'" + s + "' is not a single complete type");
        return *this;
    }
    return open(DBUS_TYPE_VARIANT, s.c_str());
}

Writer& Writer::open_struct() { return open(DBUS_TYPE_STRUCT, nullptr); }
Writer& Writer::open_dict_entry() { return open(DBUS_TYPE_DICT_ENTRY, nullptr); }

Writer& Writer::close() {
    if (!ok()) return *this;
    auto& st = state_->stack;
    if (st.size() < 2) {
        refuse("close() without an open container");
        return *this;
    }
    DBusMessageIter child = st.back();
    st.pop_back();
    if (!dbus_message_iter_close_container(&st.back(), &child)) refuse("out of memory");
    return *this;
}

std::optional<Error> Writer::error() const {
    if (error_) return error_;
    if (state_->stack.size() > 1) return make_error(k_error_invalid_value, "a container was left open");
    return std::nullopt;
}

// ---- Reader ----

struct Reader::State {
    Message message;  // keeps the iterated message alive
    DBusMessageIter iter{};
    bool empty = true;
};

Reader::Reader() : state_(std::make_unique<State>()) {}

Reader::Reader(const Message& message) : state_(std::make_unique<State>()) {
    state_->message = message;
    if (message) state_->empty = !dbus_message_iter_init(message.raw(), &state_->iter);
}

Reader::~Reader() = default;
Reader::Reader(const Reader& other) : state_(std::make_unique<State>(*other.state_)) {}
Reader& Reader::operator=(const Reader& other) {
    if (this != &other) state_ = std::make_unique<State>(*other.state_);
    return *this;
}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;

int Reader::type() const {
    if (!state_ || state_->empty) return DBUS_TYPE_INVALID;
    return dbus_message_iter_get_arg_type(&state_->iter);
}

bool Reader::at_end() const { return type() == DBUS_TYPE_INVALID; }

std::string Reader::signature() const {
    if (at_end()) return "";
    char* s = dbus_message_iter_get_signature(&state_->iter);
    std::string out = s ? s : "";
    dbus_free(s);
    return out;
}

void Reader::skip() {
    if (!at_end() && !dbus_message_iter_next(&state_->iter)) state_->empty = true;
}

Result<void> Reader::expect(int t, std::string_view what) const {
    if (type() == t) return {};
    std::string got = at_end() ? "the end of the arguments" : "'" + signature() + "'";
    return fail(codec_reply_error("expected " + std::string(what) + ", found " + got));
}

Result<std::string> Reader::string() {
    TRY(expect(DBUS_TYPE_STRING, "a string"));
    const char* s = nullptr;
    dbus_message_iter_get_basic(&state_->iter, &s);
    skip();
    return std::string(s ? s : "");
}

Result<std::string> Reader::object_path() {
    TRY(expect(DBUS_TYPE_OBJECT_PATH, "an object path"));
    const char* s = nullptr;
    dbus_message_iter_get_basic(&state_->iter, &s);
    skip();
    return std::string(s ? s : "");
}

Result<bool> Reader::boolean() {
    TRY(expect(DBUS_TYPE_BOOLEAN, "a boolean"));
    dbus_bool_t b = FALSE;
    dbus_message_iter_get_basic(&state_->iter, &b);
    skip();
    return b != FALSE;
}

Result<std::uint32_t> Reader::uint32() {
    TRY(expect(DBUS_TYPE_UINT32, "a uint32"));
    dbus_uint32_t v = 0;
    dbus_message_iter_get_basic(&state_->iter, &v);
    skip();
    return v;
}

template <class T>
Result<T> Reader::basic(int t, std::string_view what) {
    TRY(expect(t, what));
    T v{};
    dbus_message_iter_get_basic(&state_->iter, &v);
    skip();
    return v;
}

Result<std::int32_t> Reader::int32() { return basic<dbus_int32_t>(DBUS_TYPE_INT32, "an int32"); }
Result<std::int64_t> Reader::int64() { return basic<dbus_int64_t>(DBUS_TYPE_INT64, "an int64"); }
Result<std::uint64_t> Reader::uint64() { return basic<dbus_uint64_t>(DBUS_TYPE_UINT64, "a uint64"); }
Result<double> Reader::float64() { return basic<double>(DBUS_TYPE_DOUBLE, "a double"); }

Result<Reader> Reader::variant(std::string_view content_signature) {
    TRY(expect(DBUS_TYPE_VARIANT, "a variant"));
    DBusMessageIter sub;
    dbus_message_iter_recurse(&state_->iter, &sub);
    char* raw = dbus_message_iter_get_signature(&sub);
    std::string inner = raw ? raw : "";
    dbus_free(raw);
    if (inner != content_signature)
        return fail(codec_reply_error("expected a variant of '" + std::string(content_signature) + "', found one of '" +
                              inner + "'"));
    return enter();
}

Result<Reader> Reader::enter() {
    int t = type();
    if (t != DBUS_TYPE_ARRAY && t != DBUS_TYPE_STRUCT && t != DBUS_TYPE_VARIANT && t != DBUS_TYPE_DICT_ENTRY)
        return fail(codec_reply_error("expected a container, found " +
                              (at_end() ? std::string("the end of the arguments") : "'" + signature() + "'")));
    Reader child;
    child.state_->message = state_->message;
    dbus_message_iter_recurse(&state_->iter, &child.state_->iter);
    child.state_->empty = false;
    skip();
    return child;
}

Result<std::string> Reader::bytes() {
    if (signature() != "ay") return fail(codec_reply_error("expected a byte array, found '" + signature() + "'"));
    DBusMessageIter sub;
    dbus_message_iter_recurse(&state_->iter, &sub);
    std::string out;
    if (dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_BYTE) {
        const unsigned char* p = nullptr;
        int n = 0;
        dbus_message_iter_get_fixed_array(&sub, &p, &n);
        if (p && n > 0) out.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    }
    skip();
    return out;
}

Result<std::vector<std::string>> Reader::string_array() {
    if (signature() != "as") return fail(codec_reply_error("expected a string array, found '" + signature() + "'"));
    Reader items = TRY(enter());
    std::vector<std::string> out;
    while (!items.at_end()) out.push_back(TRY(items.string()));
    return out;
}

Result<std::vector<std::string>> Reader::object_path_array() {
    if (signature() != "ao") return fail(codec_reply_error("expected an object path array, found '" + signature() + "'"));
    Reader items = TRY(enter());
    std::vector<std::string> out;
    while (!items.at_end()) out.push_back(TRY(items.object_path()));
    return out;
}

Result<std::map<std::string, std::string>> Reader::string_dict() {
    if (signature() != "a{ss}") return fail(codec_reply_error("expected a{ss}, found '" + signature() + "'"));
    Reader entries = TRY(enter());
    std::map<std::string, std::string> out;
    while (!entries.at_end()) {
        Reader entry = TRY(entries.enter());
        std::string key = TRY(entry.string());
        out[std::move(key)] = TRY(entry.string());
    }
    return out;
}

Result<std::vector<std::pair<std::string, Reader>>> Reader::variant_dict() {
    if (signature() != "a{sv}") return fail(codec_reply_error("expected a{sv}, found '" + signature() + "'"));
    Reader entries = TRY(enter());
    std::vector<std::pair<std::string, Reader>> out;
    while (!entries.at_end()) {
        Reader entry = TRY(entries.enter());
        std::string key = TRY(entry.string());
        out.emplace_back(std::move(key), std::move(entry));
    }
    return out;
}

}  // namespace brind::dbus
