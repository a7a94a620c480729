/*
 * Looks up the shared slot tables by key and formats the paytable text. Each lookup is a linear
 * scan that returns the first match, or nullopt when nothing matches.
 */
#include "slots.hpp"

#include <fmt/format.h>

namespace vantor_bet::slots {

std::optional<std::uint64_t> symbol_multiplier(char symbol) {
    for (const SymbolPay& pay : SYMBOLS)
        if (pay.symbol == symbol) return pay.multiplier;
    return std::nullopt;
}

std::optional<std::uint64_t> shape_multiplier(std::size_t count) {
    for (const ShapePay& pay : SHAPES)
        if (pay.count == count) return pay.multiplier;
    return std::nullopt;
}

std::optional<std::string_view> payline_name(std::uint64_t number) {
    for (const Payline& line : PAYLINES)
        if (line.number == number) return line.name;
    return std::nullopt;
}

std::vector<std::string> paytable_lines() {
    std::string symbols;
    for (const SymbolPay& pay : SYMBOLS) {
        if (!symbols.empty()) symbols += ' ';
        // Symbol letter and multiplier run together, as in C1. Shapes use count:multiplier, as in
        // 5:14, and entries are separated by single spaces.
        symbols += fmt::format("{}{}", pay.symbol, pay.multiplier);
    }
    std::string shapes;
    for (const ShapePay& pay : SHAPES) {
        if (!shapes.empty()) shapes += ' ';
        shapes += fmt::format("{}:{}", pay.count, pay.multiplier);
    }
    return {"Pays bet x symbol x shape", fmt::format("Symbol {}   Shape {}", symbols, shapes)};
}

}  // namespace vantor_bet::slots
