// Checked JSON readers and the compact writer shared by every module that
// speaks JSON. Internal header: include it from .cpp files only, so public
// headers stay free of nlohmann/json.
//
// Conventions every record follows:
//   - written compact, keys in declaration order (hence ordered_json);
//   - read with keys in any order, unknown keys ignored;
//   - a missing key, a value of the wrong type or a number outside the
//     field's range makes the whole text unreadable. An unsigned 8-bit field
//     holding 300 is an error, never 44; a negative amount is an error; an
//     integer field holding 2.0 or 2.5 is an error;
//   - floating-point fields accept any JSON number and must be finite.
//
// Nothing here throws: every reader returns std::expected with an error text
// naming the offending key.
#pragma once

#include <fmt/format.h>

#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantor_bet::json_util {

// Keeps insertion order, so objects are written in declaration order.
using Json = nlohmann::ordered_json;

template <class T>
using Result = std::expected<T, std::string>;

// Parses one JSON text. The reader's own message is passed on unchanged.
[[nodiscard]] inline Result<Json> parse(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Parses a text that must be a JSON object.
[[nodiscard]] inline Result<Json> parse_object(std::string_view text) {
    auto json = parse(text);
    if (!json) return json;
    if (!json->is_object()) return std::unexpected(std::string("expected a JSON object"));
    return json;
}

// Compact text with no white space. Fails (instead of throwing) on a string
// that is not valid UTF-8. Non-finite doubles would be written as null, so
// callers that hold doubles check them first (see finite()).
[[nodiscard]] inline Result<std::string> dump(const Json& json) {
    try {
        return json.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// ---- single values ----------------------------------------------------------
// `name` only labels the error text ("key \"amount\": ...").

namespace detail {
inline std::string where(std::string_view name) {
    return fmt::format("key \"{}\"", name);
}
}  // namespace detail

[[nodiscard]] inline Result<std::string> as_string(const Json& v, std::string_view name) {
    if (!v.is_string()) return std::unexpected(detail::where(name) + ": expected a string");
    return v.get_ref<const std::string&>();
}

[[nodiscard]] inline Result<bool> as_bool(const Json& v, std::string_view name) {
    if (!v.is_boolean()) return std::unexpected(detail::where(name) + ": expected true or false");
    return v.get<bool>();
}

// An unsigned integer of type T. Only JSON integers qualify (no 2.0, no "2").
template <std::unsigned_integral T>
[[nodiscard]] Result<T> as_unsigned(const Json& v, std::string_view name) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n > std::numeric_limits<T>::max())
            return std::unexpected(fmt::format("{}: {} is out of range 0..{}", detail::where(name),
                                               n, std::uint64_t{std::numeric_limits<T>::max()}));
        return static_cast<T>(n);
    }
    if (v.is_number_integer())  // a signed value here is always negative
        return std::unexpected(
            fmt::format("{}: {} is negative", detail::where(name), v.get<std::int64_t>()));
    return std::unexpected(detail::where(name) + ": expected an unsigned integer");
}

// A signed integer of type T. Only JSON integers qualify.
template <std::signed_integral T>
[[nodiscard]] Result<T> as_signed(const Json& v, std::string_view name) {
    using Limits = std::numeric_limits<T>;
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(Limits::max()))
            return std::unexpected(fmt::format("{}: {} is out of range {}..{}", detail::where(name),
                                               n, std::int64_t{Limits::min()},
                                               std::int64_t{Limits::max()}));
        return static_cast<T>(n);
    }
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        if (n < Limits::min() || n > Limits::max())
            return std::unexpected(fmt::format("{}: {} is out of range {}..{}", detail::where(name),
                                               n, std::int64_t{Limits::min()},
                                               std::int64_t{Limits::max()}));
        return static_cast<T>(n);
    }
    return std::unexpected(detail::where(name) + ": expected an integer");
}

// Any finite JSON number (integers included) as a double.
[[nodiscard]] inline Result<double> as_double(const Json& v, std::string_view name) {
    if (!v.is_number()) return std::unexpected(detail::where(name) + ": expected a number");
    return v.get<double>();  // the reader never yields NaN or infinity
}

// An array whose every element is a string.
[[nodiscard]] inline Result<std::vector<std::string>> as_string_list(const Json& v,
                                                                     std::string_view name) {
    if (!v.is_array())
        return std::unexpected(detail::where(name) + ": expected an array of strings");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
        if (!item.is_string())
            return std::unexpected(detail::where(name) + ": expected an array of strings");
        out.push_back(item.get<std::string>());
    }
    return out;
}

// ---- keys of an object -------------------------------------------------------

// The value of a key that must be present (null counts as present).
[[nodiscard]] inline Result<const Json*> required(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return std::unexpected(std::string("expected a JSON object"));
    const auto it = obj.find(std::string(key));
    if (it == obj.end()) return std::unexpected(fmt::format("missing key \"{}\"", key));
    return &*it;
}

// The value of an optional key: nullptr when missing or null.
[[nodiscard]] inline const Json* optional(const Json& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    const auto it = obj.find(std::string(key));
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

[[nodiscard]] inline Result<std::string> get_string(const Json& obj, std::string_view key) {
    const auto v = required(obj, key);
    if (!v) return std::unexpected(v.error());
    return as_string(**v, key);
}

[[nodiscard]] inline Result<bool> get_bool(const Json& obj, std::string_view key) {
    const auto v = required(obj, key);
    if (!v) return std::unexpected(v.error());
    return as_bool(**v, key);
}

template <std::unsigned_integral T>
[[nodiscard]] Result<T> get_unsigned(const Json& obj, std::string_view key) {
    const auto v = required(obj, key);
    if (!v) return std::unexpected(v.error());
    return as_unsigned<T>(**v, key);
}

template <std::signed_integral T>
[[nodiscard]] Result<T> get_signed(const Json& obj, std::string_view key) {
    const auto v = required(obj, key);
    if (!v) return std::unexpected(v.error());
    return as_signed<T>(**v, key);
}

[[nodiscard]] inline Result<double> get_double(const Json& obj, std::string_view key) {
    const auto v = required(obj, key);
    if (!v) return std::unexpected(v.error());
    return as_double(**v, key);
}

[[nodiscard]] inline Result<std::vector<std::string>> get_string_list(const Json& obj,
                                                                      std::string_view key) {
    const auto v = required(obj, key);
    if (!v) return std::unexpected(v.error());
    return as_string_list(**v, key);
}

// A key that must hold an object.
[[nodiscard]] inline Result<const Json*> get_object(const Json& obj, std::string_view key) {
    const auto v = required(obj, key);
    if (v && !(*v)->is_object())
        return std::unexpected(detail::where(key) + ": expected an object");
    return v;
}

// A key that must hold an array.
[[nodiscard]] inline Result<const Json*> get_array(const Json& obj, std::string_view key) {
    const auto v = required(obj, key);
    if (v && !(*v)->is_array()) return std::unexpected(detail::where(key) + ": expected an array");
    return v;
}

// Missing or null reads as absent; anything else must be a number.
[[nodiscard]] inline Result<std::optional<double>> get_optional_double(const Json& obj,
                                                                       std::string_view key) {
    const Json* v = optional(obj, key);
    if (v == nullptr) return std::optional<double>{};
    const auto d = as_double(*v, key);
    if (!d) return std::unexpected(d.error());
    return std::optional<double>{*d};
}

// Missing or null reads as absent; anything else must be a string.
[[nodiscard]] inline Result<std::optional<std::string>> get_optional_string(const Json& obj,
                                                                            std::string_view key) {
    const Json* v = optional(obj, key);
    if (v == nullptr) return std::optional<std::string>{};
    auto s = as_string(*v, key);
    if (!s) return std::unexpected(std::move(s).error());
    return std::optional<std::string>{std::move(*s)};
}

// Missing or null reads as absent; anything else must fit T.
template <std::unsigned_integral T>
[[nodiscard]] Result<std::optional<T>> get_optional_unsigned(const Json& obj,
                                                             std::string_view key) {
    const Json* v = optional(obj, key);
    if (v == nullptr) return std::optional<T>{};
    const auto n = as_unsigned<T>(*v, key);
    if (!n) return std::unexpected(n.error());
    return std::optional<T>{*n};
}

// ---- writing -----------------------------------------------------------------

// A double that is about to be written: JSON has no NaN or infinity, and the
// writer would silently put null in their place.
[[nodiscard]] inline Result<double> finite(double d, std::string_view name) {
    if (!std::isfinite(d)) return std::unexpected(detail::where(name) + ": not a finite number");
    return d;
}

}  // namespace vantor_bet::json_util
