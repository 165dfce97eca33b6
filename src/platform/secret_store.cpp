#include "platform/secret_store.hpp"

#include "platform/dbus.hpp"
#include "platform/runtime.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <array>
#include <mutex>
#include <utility>
#include <vector>

namespace brind::secret_store {

namespace {

constexpr std::string_view k_bus_name = "org.freedesktop.secrets";
constexpr std::string_view k_service_path = "/org/freedesktop/secrets";
constexpr std::string_view k_service_iface = "org.freedesktop.Secret.Service";
constexpr std::string_view k_collection_iface = "org.freedesktop.Secret.Collection";
constexpr std::string_view k_item_iface = "org.freedesktop.Secret.Item";
constexpr std::string_view k_prompt_iface = "org.freedesktop.Secret.Prompt";
constexpr std::string_view k_session_iface = "org.freedesktop.Secret.Session";

constexpr std::string_view k_error_is_locked = "org.freedesktop.Secret.Error.IsLocked";
constexpr std::string_view k_error_no_session = "org.freedesktop.Secret.Error.NoSession";
constexpr std::string_view k_error_no_such_object = "org.freedesktop.Secret.Error.NoSuchObject";

constexpr std::string_view k_no_object = "/";
constexpr std::string_view k_content_type = "text/plain";

// ---- errors ----

Error access_error(std::string_view reason, Error cause) {
    return Error(std::string(k_access_prefix) + std::string(reason), std::move(cause));
}
// No store to ask at all: the text says what the user can do about it.
Error no_store_error(std::string_view reason, Error cause) {
    return access_error(std::string(reason) + ". " + std::string(k_no_store_hint), std::move(cause));
}
Error failure_error(std::string_view reason) { return Error(std::string(k_failure_prefix) + std::string(reason)); }
Error failure_error(std::string_view reason, Error cause) {
    return Error(std::string(k_failure_prefix) + std::string(reason), std::move(cause));
}

Error locked_error() { return failure_error("the collection is locked"); }

// The text after "name: " of a D-Bus error.
std::string_view dbus_text(const Error& e) {
    std::string_view m = e.message();
    std::string_view name = dbus::error_name(e);
    if (name.empty()) return m;
    m.remove_prefix(std::min(m.size(), name.size() + 2));
    return m;
}

// A D-Bus error from a call to the service, in the two classes of store errors.
Error classify(const Error& e) {
    std::string_view name = dbus::error_name(e);
    if (name == dbus::k_error_service_unknown || name == dbus::k_error_name_has_no_owner)
        return no_store_error("no secret service is running on the session bus", e);
    if (name.starts_with("org.freedesktop.DBus.Error.Spawn."))
        return no_store_error("the secret service could not be started", e);
    if (name == dbus::k_error_disconnected) return access_error("the connection to the session bus was lost", e);
    if (name == dbus::k_error_no_reply || name == dbus::k_error_timeout)
        return access_error("the secret service did not answer in time", e);
    if (name == k_error_is_locked) return failure_error("the collection is locked", e);
    if (name == k_error_no_session) return failure_error("the session with the secret service has ended", e);
    if (name == k_error_no_such_object || name == "org.freedesktop.DBus.Error.UnknownObject")
        return failure_error("the item or collection no longer exists", e);
    if (name == "org.freedesktop.DBus.Error.AccessDenied") return failure_error("the secret service denied access", e);
    if (name == dbus::k_error_bad_reply) return failure_error("the secret service sent an unexpected reply", e);
    if (name == dbus::k_error_invalid_value)
        return failure_error("a value cannot be sent to the secret service (" + std::string(dbus_text(e)) + ")", e);
    std::string_view text = dbus_text(e);
    return failure_error("the secret service refused the request (" + std::string(text.empty() ? name : text) + ")", e);
}

// Reply parsing errors become "unexpected reply" failures.
template <typename T>
Result<T> from_reply(Result<T> r) {
    if (!r) return fail(classify(r.error()));
    return r;
}

// ---- crypto: RFC 2409 group 2 Diffie-Hellman, HKDF-SHA256, AES-128-CBC ----

constexpr std::size_t k_prime_bytes = 128;
constexpr std::size_t k_key_bytes = 16;
constexpr std::size_t k_iv_bytes = 16;

struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

Error crypto_error(std::string_view what) { return failure_error(std::string("the session could not be encrypted (") + std::string(what) + ")"); }

struct DhPair {
    Bn priv;
    std::string public_bytes;
};

Result<DhPair> dh_generate() {
    Bn p(BN_get_rfc2409_prime_1024(nullptr));
    Bn g(BN_new()), priv(BN_secure_new()), pub(BN_new()), range(BN_new());
    BnCtx ctx(BN_CTX_new());
    if (!p || !g || !priv || !pub || !range || !ctx) return fail(crypto_error("out of memory"));
    // A private exponent in [2, p - 2].
    if (!BN_set_word(g.get(), 2) || !BN_copy(range.get(), p.get()) || !BN_sub_word(range.get(), 3) ||
        !BN_priv_rand_range(priv.get(), range.get()) || !BN_add_word(priv.get(), 2))
        return fail(crypto_error("no random private key"));
    BN_set_flags(priv.get(), BN_FLG_CONSTTIME);
    if (!BN_mod_exp(pub.get(), g.get(), priv.get(), p.get(), ctx.get())) return fail(crypto_error("key generation"));
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(pub.get())), '\0');
    BN_bn2bin(pub.get(), reinterpret_cast<unsigned char*>(bytes.data()));
    return DhPair{std::move(priv), std::move(bytes)};
}

Result<std::array<unsigned char, k_key_bytes>> dh_derive_key(const DhPair& pair, std::string_view peer_public) {
    Bn p(BN_get_rfc2409_prime_1024(nullptr));
    Bn peer(BN_bin2bn(reinterpret_cast<const unsigned char*>(peer_public.data()),
                      static_cast<int>(peer_public.size()), nullptr));
    Bn shared(BN_secure_new()), limit(BN_new());
    BnCtx ctx(BN_CTX_new());
    if (!p || !peer || !shared || !limit || !ctx) return fail(crypto_error("out of memory"));
    // The peer's key must lie in [2, p - 2]; anything else gives a guessable secret.
    if (!BN_copy(limit.get(), p.get()) || !BN_sub_word(limit.get(), 1)) return fail(crypto_error("out of memory"));
    if (peer_public.empty() || peer_public.size() > k_prime_bytes || BN_is_zero(peer.get()) ||
        BN_is_one(peer.get()) || BN_cmp(peer.get(), limit.get()) >= 0)
        return fail(crypto_error("the service's public key is not valid"));
    if (!BN_mod_exp(shared.get(), peer.get(), pair.priv.get(), p.get(), ctx.get()))
        return fail(crypto_error("key agreement"));

    // The shared secret as big-endian bytes padded to the prime's length.
    std::array<unsigned char, k_prime_bytes> ikm{};
    if (BN_bn2binpad(shared.get(), ikm.data(), static_cast<int>(ikm.size())) < 0)
        return fail(crypto_error("key agreement"));

    std::array<unsigned char, k_key_bytes> key{};
    std::size_t key_len = key.size();
    EVP_PKEY_CTX* kdf = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
    bool ok = kdf && EVP_PKEY_derive_init(kdf) > 0 && EVP_PKEY_CTX_set_hkdf_md(kdf, EVP_sha256()) > 0 &&
              EVP_PKEY_CTX_set1_hkdf_key(kdf, ikm.data(), static_cast<int>(ikm.size())) > 0 &&
              EVP_PKEY_derive(kdf, key.data(), &key_len) > 0 && key_len == key.size();
    EVP_PKEY_CTX_free(kdf);
    OPENSSL_cleanse(ikm.data(), ikm.size());
    if (!ok) return fail(crypto_error("key derivation"));
    return key;
}

Result<std::string> aes_cbc(bool encrypt, const std::array<unsigned char, k_key_bytes>& key, std::string_view iv,
                            std::string_view input) {
    if (iv.size() != k_iv_bytes) return fail(failure_error("the secret could not be decrypted (bad parameters)"));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return fail(crypto_error("out of memory"));
    std::string out(input.size() + k_iv_bytes, '\0');
    int n1 = 0, n2 = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(),
                                reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) > 0 &&
              EVP_CipherUpdate(ctx, o, &n1, reinterpret_cast<const unsigned char*>(input.data()),
                               static_cast<int>(input.size())) > 0 &&
              EVP_CipherFinal_ex(ctx, o + n1, &n2) > 0;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        OPENSSL_cleanse(out.data(), out.size());
        return fail(encrypt ? crypto_error("encryption") : failure_error("the secret could not be decrypted"));
    }
    out.resize(static_cast<std::size_t>(n1 + n2));
    return out;
}

void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

struct SearchResult {
    std::vector<std::string> unlocked, locked;
};

}  // namespace

// ---- client ----

struct Client::Impl {
    Options options;
    std::unique_ptr<dbus::Connection> conn;
    std::string session;
    std::string algorithm;
    bool encrypted = false;
    std::array<unsigned char, k_key_bytes> key{};
    bool broken = false;
    std::mutex mutex;  // one operation at a time

    ~Impl() {
        if (conn && !session.empty()) {
            auto m = dbus::Message::method_call(k_bus_name, session, k_session_iface, "Close");
            (void)conn->call(m, std::chrono::milliseconds(2000));
        }
        OPENSSL_cleanse(key.data(), key.size());
    }

    void note(const Error& e) {
        std::string_view name = dbus::error_name(e);
        if (name == dbus::k_error_service_unknown || name == dbus::k_error_name_has_no_owner ||
            name == dbus::k_error_disconnected || name == k_error_no_session)
            broken = true;
    }

    // A raw call: D-Bus errors unclassified.
    Result<dbus::Message> raw_call(const dbus::Message& m, const dbus::Writer& w) {
        auto r = conn->call(m, w, options.call_timeout);
        if (!r) note(r.error());
        return r;
    }

    Result<dbus::Message> call(const dbus::Message& m, const dbus::Writer& w) {
        auto r = raw_call(m, w);
        if (!r) return fail(classify(r.error()));
        return r;
    }

    Result<void> open_session() {
        std::vector<std::string> algorithms;
        if (options.algorithm)
            algorithms.push_back(*options.algorithm);
        else
            algorithms = {std::string(k_algorithm_dh), std::string(k_algorithm_plain)};
        for (std::size_t i = 0; i < algorithms.size(); ++i) {
            const std::string& alg = algorithms[i];
            const bool dh = alg == k_algorithm_dh;
            std::optional<DhPair> pair;
            auto m = dbus::Message::method_call(k_bus_name, k_service_path, k_service_iface, "OpenSession");
            dbus::Writer w(m);
            w.string(alg);
            if (dh) {
                pair = TRY(dh_generate());
                w.variant_bytes(pair->public_bytes);
            } else {
                w.variant_string("");
            }
            auto reply = raw_call(m, w);
            if (!reply) {
                // Only a refusal of the algorithm itself moves on to the next one.
                if (dbus::error_name(reply.error()) == dbus::k_error_not_supported && i + 1 < algorithms.size())
                    continue;
                return fail(classify(reply.error()));
            }
            dbus::Reader r(*reply);
            auto output = TRY(from_reply(r.enter()));
            if (dh) {
                auto peer = TRY(from_reply(output.bytes()));
                key = TRY(dh_derive_key(*pair, peer));
            }
            session = TRY(from_reply(r.object_path()));
            algorithm = alg;
            encrypted = dh;
            return {};
        }
        return fail(failure_error("the secret service offers no usable session"));
    }

    // ---- prompts ----

    // Runs a prompt and waits for its Completed signal; the reader is the result variant's
    // content. `what` names the prompt in errors ("unlock").
    Result<dbus::Reader> run_prompt(const std::string& prompt, std::string_view what) {
        const std::string rule = dbus::signal_rule(prompt, k_prompt_iface, "Completed");
        if (auto added = conn->add_match(rule); !added) return fail(classify(added.error()));
        struct RemoveMatch {
            dbus::Connection& c;
            const std::string& rule;
            ~RemoveMatch() { (void)c.remove_match(rule); }
        } remove_match{*conn, rule};

        auto m = dbus::Message::method_call(k_bus_name, prompt, k_prompt_iface, "Prompt");
        dbus::Writer w(m);
        w.string("");  // no parent window
        TRY(call(m, w));

        auto signal = conn->wait_for(
            [&](const dbus::Message& msg) { return msg.is_signal(k_prompt_iface, "Completed") && msg.path() == prompt; },
            options.prompt_timeout, options.cancel);
        if (!signal) {
            note(signal.error());
            return fail(classify(signal.error()));
        }
        if (!*signal) {
            auto dismiss = dbus::Message::method_call(k_bus_name, prompt, k_prompt_iface, "Dismiss");
            (void)conn->call(dismiss, options.call_timeout);
            const bool cancelled = options.cancel && options.cancel->raised();
            return fail(failure_error("the " + std::string(what) + " prompt was " +
                                      (cancelled ? "cancelled" : "not answered in time")));
        }
        dbus::Reader r(**signal);
        bool dismissed = TRY(from_reply(r.boolean()));
        if (dismissed) return fail(failure_error("the " + std::string(what) + " prompt was dismissed"));
        return from_reply(r.enter());
    }

    // ---- service calls ----

    Result<SearchResult> search(const Attributes& attributes) {
        auto m = dbus::Message::method_call(k_bus_name, k_service_path, k_service_iface, "SearchItems");
        dbus::Writer w(m);
        w.string_dict(attributes);
        auto reply = TRY(call(m, w));
        dbus::Reader r(reply);
        SearchResult out;
        out.unlocked = TRY(from_reply(r.object_path_array()));
        out.locked = TRY(from_reply(r.object_path_array()));
        return out;
    }

    Result<void> unlock(const std::vector<std::string>& objects) {
        auto m = dbus::Message::method_call(k_bus_name, k_service_path, k_service_iface, "Unlock");
        dbus::Writer w(m);
        w.object_path_array(objects);
        auto reply = TRY(call(m, w));
        dbus::Reader r(reply);
        TRY(from_reply(r.object_path_array()));
        std::string prompt = TRY(from_reply(r.object_path()));
        if (prompt == k_no_object) return {};
        auto done = run_prompt(prompt, "unlock");
        if (!done) {
            // A failed unlock prompt leaves the collection locked; say so first.
            std::string_view reason = done.error().message();
            if (!reason.starts_with(k_failure_prefix)) return fail(done.error());
            reason.remove_prefix(k_failure_prefix.size());
            return fail(failure_error("the collection is locked (" + std::string(reason) + ")", done.error()));
        }
        return {};
    }

    // Searches; when only locked items match, unlocks them and searches again.
    Result<SearchResult> search_unlocking(const Attributes& attributes) {
        auto found = TRY(search(attributes));
        if (found.unlocked.empty() && !found.locked.empty()) {
            TRY(unlock(found.locked));
            found = TRY(search(attributes));
            if (found.unlocked.empty() && !found.locked.empty()) return fail(locked_error());
        }
        return found;
    }

    Result<void> write_secret(dbus::Writer& w, std::string_view secret) {
        std::string iv, value;
        if (encrypted) {
            iv.assign(k_iv_bytes, '\0');
            if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), static_cast<int>(iv.size())) != 1)
                return fail(crypto_error("no random IV"));
            value = TRY(aes_cbc(true, key, iv, secret));
        } else {
            value.assign(secret);
        }
        w.open_struct().object_path(session).bytes(iv).bytes(value).string(k_content_type).close();
        wipe(value);
        return {};
    }

    Result<std::string> read_secret(dbus::Reader& r) {
        auto s = TRY(from_reply(r.enter()));
        TRY(from_reply(s.object_path()));
        std::string params = TRY(from_reply(s.bytes()));
        std::string value = TRY(from_reply(s.bytes()));
        if (!encrypted) return value;
        auto plain = aes_cbc(false, key, params, value);
        wipe(value);
        return plain;
    }

    Result<std::string> get_secret(const std::string& item) {
        auto m = dbus::Message::method_call(k_bus_name, item, k_item_iface, "GetSecret");
        dbus::Writer w(m);
        w.object_path(session);
        auto reply = TRY(call(m, w));
        dbus::Reader r(reply);
        return read_secret(r);
    }

    Result<void> set_secret(const std::string& item, std::string_view secret) {
        auto m = dbus::Message::method_call(k_bus_name, item, k_item_iface, "SetSecret");
        dbus::Writer w(m);
        TRY(write_secret(w, secret));
        TRY(call(m, w));
        return {};
    }

    Result<std::string> default_collection() {
        auto m = dbus::Message::method_call(k_bus_name, k_service_path, k_service_iface, "ReadAlias");
        dbus::Writer w(m);
        w.string("default");
        auto reply = TRY(call(m, w));
        dbus::Reader r(reply);
        std::string collection = TRY(from_reply(r.object_path()));
        if (collection != k_no_object) return collection;

        auto create = dbus::Message::method_call(k_bus_name, k_service_path, k_service_iface, "CreateCollection");
        dbus::Writer cw(create);
        cw.open_array("{sv}")
            .open_dict_entry()
            .string("org.freedesktop.Secret.Collection.Label")
            .variant_string("Login")
            .close()
            .close()
            .string("default");
        auto created = TRY(call(create, cw));
        dbus::Reader cr(created);
        collection = TRY(from_reply(cr.object_path()));
        std::string prompt = TRY(from_reply(cr.object_path()));
        if (collection == k_no_object && prompt != k_no_object) {
            auto result = TRY(run_prompt(prompt, "create"));
            collection = TRY(from_reply(result.object_path()));
        }
        if (collection == k_no_object) return fail(failure_error("there is no default collection"));
        return collection;
    }

    Result<void> create_item(const std::string& collection, const Attributes& attributes, std::string_view label,
                             std::string_view secret) {
        auto m = dbus::Message::method_call(k_bus_name, collection, k_collection_iface, "CreateItem");
        dbus::Writer w(m);
        w.open_array("{sv}")
            .open_dict_entry()
            .string("org.freedesktop.Secret.Item.Label")
            .variant_string(label)
            .close()
            .open_dict_entry()
            .string("org.freedesktop.Secret.Item.Attributes")
            .variant_string_dict(attributes)
            .close()
            .close();
        TRY(write_secret(w, secret));
        w.boolean(true);  // replace an item with the same attributes
        auto reply = TRY(call(m, w));
        dbus::Reader r(reply);
        std::string item = TRY(from_reply(r.object_path()));
        std::string prompt = TRY(from_reply(r.object_path()));
        if (item == k_no_object && prompt != k_no_object) {
            auto result = TRY(run_prompt(prompt, "create"));
            item = TRY(from_reply(result.object_path()));
        }
        if (item == k_no_object) return fail(failure_error("the item was not created"));
        return {};
    }

    Result<void> delete_item(const std::string& item) {
        auto m = dbus::Message::method_call(k_bus_name, item, k_item_iface, "Delete");
        dbus::Writer w(m);
        auto reply = TRY(call(m, w));
        dbus::Reader r(reply);
        std::string prompt = TRY(from_reply(r.object_path()));
        if (prompt != k_no_object) TRY(run_prompt(prompt, "delete"));
        return {};
    }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::connect(Options options) {
    auto impl = std::make_unique<Impl>();
    impl->options = std::move(options);
    auto conn = dbus::Connection::open_session();
    if (!conn) {
        std::string_view text = dbus_text(conn.error());
        return fail(no_store_error("the session bus cannot be reached" +
                                       (text.empty() ? std::string() : " (" + std::string(text) + ")"),
                                   conn.error()));
    }
    impl->conn = std::move(*conn);
    TRY(impl->open_session());
    return std::unique_ptr<Client>(new Client(std::move(impl)));
}

const std::string& Client::algorithm() const { return impl_->algorithm; }

bool Client::usable() const {
    std::lock_guard lock(impl_->mutex);
    return !impl_->broken && impl_->conn->is_connected();
}

Result<void> Client::store(const Attributes& attributes, std::string_view label, std::string_view secret,
                           const Attributes& extra_attributes) {
    std::lock_guard lock(impl_->mutex);
    auto found = TRY(impl_->search_unlocking(attributes));
    if (!found.unlocked.empty()) return impl_->set_secret(found.unlocked.front(), secret);

    std::string collection = TRY(impl_->default_collection());
    Attributes all = extra_attributes;
    for (const auto& [k, v] : attributes) all[k] = v;
    auto created = impl_->create_item(collection, all, label, secret);
    if (!created && created.error().cause() && dbus::error_name(*created.error().cause()) == k_error_is_locked) {
        TRY(impl_->unlock({collection}));
        created = impl_->create_item(collection, all, label, secret);
    }
    return created;
}

Result<std::optional<std::string>> Client::lookup(const Attributes& attributes) {
    std::lock_guard lock(impl_->mutex);
    auto found = TRY(impl_->search_unlocking(attributes));
    if (found.unlocked.empty()) return std::optional<std::string>();
    return std::optional<std::string>(TRY(impl_->get_secret(found.unlocked.front())));
}

Result<void> Client::remove(const Attributes& attributes) {
    std::lock_guard lock(impl_->mutex);
    auto found = TRY(impl_->search_unlocking(attributes));
    for (const auto& item : found.unlocked) TRY(impl_->delete_item(item));
    return {};
}

Result<bool> Client::exists(const Attributes& attributes) {
    std::lock_guard lock(impl_->mutex);
    auto found = TRY(impl_->search(attributes));
    if (!found.unlocked.empty()) return true;
    if (!found.locked.empty()) return fail(locked_error());
    return false;
}

// ---- the process-wide client ----

namespace {

struct Shared {
    std::mutex mutex;  // guards options and client; held while a client is being opened
    Options options;
    std::shared_ptr<Client> client;
};

Shared& shared() {
    static Shared* s = new Shared;  // immortal: used from any thread until exit
    return *s;
}

// Runs `op` on the shared client. A cached client whose connection or session turns out to
// be gone is replaced and the operation tried once more on a fresh one.
template <typename T, typename Op>
Result<T> with_shared(Op op) {
    Shared& s = shared();
    for (int attempt = 0;; ++attempt) {
        std::shared_ptr<Client> client;
        bool fresh = false;
        {
            std::lock_guard lock(s.mutex);
            if (s.client && !s.client->usable()) s.client.reset();
            if (!s.client) {
                s.client = std::shared_ptr<Client>(TRY(Client::connect(s.options)));
                fresh = true;
            }
            client = s.client;
        }
        Result<T> r = op(*client);
        if (r || client->usable()) return r;
        {
            std::lock_guard lock(s.mutex);
            if (s.client == client) s.client.reset();
        }
        if (fresh || attempt > 0) return r;
    }
}

}  // namespace

Result<void> store(const Attributes& attributes, std::string_view label, std::string_view secret,
                   const Attributes& extra_attributes) {
    return with_shared<void>([&](Client& c) { return c.store(attributes, label, secret, extra_attributes); });
}

Result<std::optional<std::string>> lookup(const Attributes& attributes) {
    return with_shared<std::optional<std::string>>([&](Client& c) { return c.lookup(attributes); });
}

Result<void> remove(const Attributes& attributes) {
    return with_shared<void>([&](Client& c) { return c.remove(attributes); });
}

Result<bool> exists(const Attributes& attributes) {
    return with_shared<bool>([&](Client& c) { return c.exists(attributes); });
}

void configure_shared(Options options) {
    Shared& s = shared();
    std::shared_ptr<Client> old;
    {
        std::lock_guard lock(s.mutex);
        s.options = std::move(options);
        old = std::move(s.client);
    }
}

}  // namespace brind::secret_store
