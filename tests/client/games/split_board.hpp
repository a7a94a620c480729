// Board text as lines, for comparing against the expected screen.
#pragma once

#include <string>
#include <vector>

namespace vantor_bet::client::games::test_support {

inline std::vector<std::string> split_board(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find("\r\n"); end != std::string::npos; end = text.find("\r\n", start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    lines.push_back(text.substr(start));
    return lines;
}

}  // namespace vantor_bet::client::games::test_support
