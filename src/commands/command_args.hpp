#pragma once
// Typed command arguments: a handler names its arguments in a struct, and the dispatcher
// fills it once from the page's payload.
//
//   struct SetRuntimeKeyArgs {
//       std::string provider;
//       std::optional<std::string> key;
//       static constexpr auto fields = std::tuple{field("provider", &SetRuntimeKeyArgs::provider),
//                                                 field("key", &SetRuntimeKeyArgs::key)};
//   };
//
// The fields list the command row's arguments in the row's order, with these C++ types:
//   String std::string            OptString std::optional<std::string>
//   Bool bool                     OptBool std::optional<bool>
//   U8/U16/U32/U64 std::uintN_t   OptU8/OptU32/OptU64 std::optional<std::uintN_t>
//   I64 std::int64_t              OptI64 std::optional<std::int64_t>
//   F64 double
//   StringList std::vector<std::string>
//   Record / Any nlohmann::json, or a record type R (below) read from the value
//   OptRecord std::optional<nlohmann::json> or std::optional<R>
//   RecordList / OptRecordList std::vector<...> / std::optional<std::vector<...>> of either
// A record type R is read by RecordReader<R>::read, which by default calls
// `static Result<R> R::from_json(const nlohmann::json&)`; a module may specialise
// RecordReader for a type it does not own. A struct without `fields` takes no arguments.

#include "commands/command_table.hpp"
#include "platform/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace brind::commands {

template <class S, class M>
struct Field {
    std::string_view key;
    M S::*member;
};

template <class S, class M>
constexpr Field<S, M> field(std::string_view key, M S::*member) {
    return {key, member};
}

// The arguments of a command that takes none.
struct NoArgs {};

template <class T>
struct RecordReader {
    static Result<T> read(const nlohmann::json& value)
        requires requires { { T::from_json(value) } -> std::same_as<Result<T>>; }
    {
        return T::from_json(value);
    }
};

template <class T>
concept RecordType = requires(const nlohmann::json& value) {
    { RecordReader<T>::read(value) } -> std::same_as<Result<T>>;
};

// How one C++ type reads a value that the dispatcher has already checked against the row's
// ArgType: `accepts` says which ArgTypes it may stand for, `read` converts (only a record
// type's own reader can still fail).
template <class T>
struct ArgTraits;

namespace detail {
template <class T, ArgType... Types>
struct PlainArg {
    static constexpr bool accepts(ArgType t) { return ((t == Types) || ...); }
    static Result<T> read(const nlohmann::json& value) { return value.get<T>(); }
};
}  // namespace detail

template <>
struct ArgTraits<std::string> : detail::PlainArg<std::string, ArgType::string> {};
template <>
struct ArgTraits<bool> : detail::PlainArg<bool, ArgType::bool_> {};
template <>
struct ArgTraits<std::uint8_t> : detail::PlainArg<std::uint8_t, ArgType::u8> {};
template <>
struct ArgTraits<std::uint16_t> : detail::PlainArg<std::uint16_t, ArgType::u16> {};
template <>
struct ArgTraits<std::uint32_t> : detail::PlainArg<std::uint32_t, ArgType::u32> {};
template <>
struct ArgTraits<std::uint64_t> : detail::PlainArg<std::uint64_t, ArgType::u64> {};
template <>
struct ArgTraits<std::int64_t> : detail::PlainArg<std::int64_t, ArgType::i64> {};
template <>
struct ArgTraits<double> : detail::PlainArg<double, ArgType::f64> {};
template <>
struct ArgTraits<std::vector<std::string>> : detail::PlainArg<std::vector<std::string>, ArgType::string_list> {};
template <>
struct ArgTraits<nlohmann::json> {
    static constexpr bool accepts(ArgType t) { return t == ArgType::record || t == ArgType::any; }
    static Result<nlohmann::json> read(const nlohmann::json& value) { return value; }
};

template <RecordType R>
struct ArgTraits<R> {
    static constexpr bool accepts(ArgType t) { return t == ArgType::record || t == ArgType::any; }
    static Result<R> read(const nlohmann::json& value) { return RecordReader<R>::read(value); }
};

// A list of records: JSON values or record types.
template <class E>
    requires(std::is_same_v<E, nlohmann::json> || RecordType<E>)
struct ArgTraits<std::vector<E>> {
    static constexpr bool accepts(ArgType t) { return t == ArgType::record_list; }
    static Result<std::vector<E>> read(const nlohmann::json& value) {
        std::vector<E> out;
        out.reserve(value.size());
        for (const auto& element : value) out.push_back(TRY(ArgTraits<E>::read(element)));
        return out;
    }
};

// The optional form of a type: absent (or null) is nullopt.
template <class T>
struct ArgTraits<std::optional<T>> {
    static constexpr bool accepts(ArgType t) {
        switch (t) {
            case ArgType::opt_string: return std::is_same_v<T, std::string>;
            case ArgType::opt_bool: return std::is_same_v<T, bool>;
            case ArgType::opt_u8: return std::is_same_v<T, std::uint8_t>;
            case ArgType::opt_u32: return std::is_same_v<T, std::uint32_t>;
            case ArgType::opt_u64: return std::is_same_v<T, std::uint64_t>;
            case ArgType::OptI64: return std::is_same_v<T, std::int64_t>;
            case ArgType::opt_record: return ArgTraits<T>::accepts(ArgType::record);
            case ArgType::opt_record_list: return ArgTraits<T>::accepts(ArgType::record_list);
            default: return false;
        }
    }
    static Result<std::optional<T>> read(const nlohmann::json& value) {
        if (value.is_null()) return std::optional<T>();
        return std::optional<T>(TRY(ArgTraits<T>::read(value)));
    }
};

template <class A>
constexpr auto fields_of() {
    if constexpr (requires { A::fields; })
        return A::fields;
    else
        return std::tuple<>{};
}

}  // namespace brind::commands
