#include "state/credentials.hpp"

#include "platform/secret_store.hpp"
#include "platform/text.hpp"
#include "state/paths.hpp"

namespace brind::state {

namespace {

// Names the store client on every item; not used to find items.
constexpr std::string_view k_application = "brindlemarsh";
constexpr std::string_view k_target = "default";

struct Entry {
    secret_store::Attributes lookup;  // service, username, target
    std::string label;
};

// The entry for `name`. Attribute values travel as D-Bus strings, so a name that is not
// valid UTF-8 or holds a NUL cannot form an entry.
Result<Entry> open_secret_entry(std::string_view name) {
    if (!text::is_valid_utf8(name) || name.find('\0') != std::string_view::npos) return fail("keyring entry");
    const std::string& service = app_identifier();
    std::string account = secret_account(name);
    Entry e;
    e.label = account + "@" + service + ":" + std::string(k_target) + " (" + std::string(k_application) + ")";
    e.lookup = {{"service", service}, {"username", std::move(account)}, {"target", std::string(k_target)}};
    return e;
}

}  // namespace

std::string secret_account(std::string_view name) {
    std::string account = app_identifier();
    account += '.';
    account += name;
    return account;
}

Result<void> save_secret_to_keyring(std::string_view name, std::string_view secret) {
    Entry e = TRY(open_secret_entry(name));
    return secret_store::store(e.lookup, e.label, secret, {{"application", std::string(k_application)}});
}

Result<void> delete_secret_from_keyring(std::string_view name) {
    Entry e = TRY(open_secret_entry(name));
    (void)secret_store::remove(e.lookup);  // a missing entry or a failing store is not an error
    return {};
}

Result<std::optional<std::string>> read_secret_entry(std::string_view name) {
    Entry e = TRY(open_secret_entry(name));
    auto secret = TRY(secret_store::lookup(e.lookup));
    // Entries hold text; bytes another program stored that are not UTF-8 are read lossily
    // rather than handed on as invalid text.
    if (secret && !text::is_valid_utf8(*secret)) secret = text::lossy_utf8(*secret);
    return secret;
}

Result<bool> secret_entry_exists(std::string_view name) {
    Entry e = TRY(open_secret_entry(name));
    return secret_store::exists(e.lookup);
}

}  // namespace brind::state
